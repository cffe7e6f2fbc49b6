// The physics service's turn on one thread, as the physics thread runs it:
// 1,000 dynamic hull bodies dropped over a 500 m square of a synthetic region
// (forest in the west half, built-up land with houses, buildings, street
// props and a power line in the east half, a bare rocky slope in one
// corner), with the terrain tile and the world's solids around every body.
// The turns run on a clock of their own, one tick apart, for 10 s of
// simulated time (the landings, resting and sleep).
//
// Reported: the step time of a turn (mean and 99th percentile, the service's
// own `step_ms`, wall time), the processor time of the turns without a sync
// (steps, states, contacts and publishing), the static sync time (the first one, the later ones with
// the bodies at rest, and one after every body was moved 3 m), and the
// bodies, world objects and grounds of `stats`.
//
// Then an update storm: 100 bodies of 1,024 planes each remade on every
// turn (20 participants updating five solids each at 60 a second), the
// turns on the steady clock back to back: the wall time of a turn, the
// bodies it makes within its time slice, the most commands waiting, and the
// turns until removals of every body apply. And the host's side of the
// queue: one owner pose for each of 1,000 bodies, per pose.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "model/building.hpp"
#include "model/cover_class.hpp"
#include "model/footprint.hpp"
#include "model/world_patch.hpp"
#include "testing/forest_fixture.hpp"
#include "nature/street_props.hpp"
#include "service/body_world_probe.hpp"
#include "service/patch_query.hpp"
#include "service/physics_impl.hpp"
#include "service/physics_service.hpp"
#include "structures/power_set.hpp"
#include "structures/solid_source.hpp"

namespace {

using kvo::world_service::PatchQuery;
using kvo::world_physics::BodyWorldProbe;
using kvo::world_service::PhysicsService;

constexpr int kNodes = 321;  // 4.8 km, 15 m apart: held without chunk sets
constexpr double kStep = 15.0;
constexpr int kBodies = 1000;
constexpr double kSquare = 500.0;
constexpr int kTurns = 600;
constexpr std::int64_t kTick = 16'666'667;

double ground(double n, double e) {
    double d = -6 * std::sin(n / 230) * std::cos(e / 310);
    // A steep bare hill in the south-east corner of the square, for rocks.
    const double r = std::hypot(n + 200, e - 200);
    if (r < 120) d -= 40 * (1 - r / 120);
    return d;
}

std::uint8_t cover(double n, double e) {
    if (std::hypot(n + 200, e - 200) < 110) return 60;  // bare
    return e < 0 ? 10 : 50;                              // forest, built-up
}

std::shared_ptr<kvo::Footprint> rectangle(double n, double e, double hn, double he) {
    auto fp = std::make_shared<kvo::Footprint>();
    const auto f = [](double v) { return static_cast<float>(v); };
    fp->rings.push_back({f(n - hn), f(e - he), f(n + hn), f(e - he), f(n + hn), f(e + he), f(n - hn), f(e + he)});
    fp->update_bounds();
    return fp;
}

std::shared_ptr<const kvo::WorldPatch> region() {
    auto p = zwnature::region(kvo::cover_class::grass, 0, kNodes, kStep);
    const double h = (kNodes - 1) * kStep / 2;
    for (int r = 0; r < kNodes; ++r)
        for (int c = 0; c < kNodes; ++c) {
            const std::size_t at = static_cast<std::size_t>(r) * kNodes + c;
            p->down[at] = ground(r * kStep - h, c * kStep - h);
            p->cover[at] = cover(r * kStep - h, c * kStep - h);
        }

    // Office blocks every 60 m over the built-up half, parked cars and street
    // lights along the streets between them.
    std::vector<kvo::Building> buildings;
    std::vector<kvo::StreetProp> props;
    for (double n = -270; n <= 270; n += 60)
        for (double e = 30; e <= 270; e += 60) {
            if (cover(n, e) != 50) continue;
            kvo::Building b;
            b.outline = rectangle(n, e, 9, 12);
            b.height = 14.0f;
            buildings.push_back(std::move(b));
            for (int k = 0; k < 5; ++k) {
                kvo::StreetProp car;
                car.type = 0;
                car.north = static_cast<float>(n + 24);
                car.east = static_cast<float>(e - 20 + 10 * k);
                car.down = static_cast<float>(ground(car.north, car.east));
                car.size = 1.0f;
                props.push_back(car);
                kvo::StreetProp light = car;
                light.type = 1;
                light.north = static_cast<float>(n + 28);
                light.down = static_cast<float>(ground(light.north, light.east));
                light.size = 8.0f;
                props.push_back(light);
            }
        }
    p->props = std::make_shared<const kvo::StreetPropSet>(std::move(props));

    // A power line along east 120.
    std::vector<kvo::PowerItem> power;
    for (int k = 0; k <= 12; ++k) {
        const double n = -300 + 50.0 * k, e = 120;
        kvo::PowerItem it;
        it.id = kvo::pylon_solid_id(9, static_cast<std::uint32_t>(k));
        const double d = ground(n, e);
        for (int leg = 0; leg < 4; ++leg)
            it.segments.push_back({1, {n + (leg & 1 ? 3 : -3), e + (leg & 2 ? 3 : -3), d}, {n, e, d - 30}, 0.2});
        it.fit_bounds();
        power.push_back(std::move(it));
    }
    std::sort(power.begin(), power.end(), kvo::PowerItem::less);
    p->power = std::make_shared<const kvo::PowerSet>(std::move(power));
    p->set_buildings(std::move(buildings));
    return p;
}

// A slightly irregular block of about a metre, as six planes with two corners cut.
PhysicsService::Body rock(int k, double n, double e, double d) {
    const double a = 0.4 + 0.1 * (k % 3), b = 0.5, c = 0.3 + 0.05 * (k % 4);
    PhysicsService::Body body;
    body.mode = kvo::world_host::BodyMode::simulated;
    body.convexes.push_back({{1, 0, 0, a}, {-1, 0, 0, a}, {0, 1, 0, b}, {0, -1, 0, b}, {0, 0, 1, c}, {0, 0, -1, c},
                             {0.577, 0.577, 0.577, 0.8 * (a + b + c) * 0.577}});
    body.mass_kg = 50;
    body.pose.pos = {n, e, d};
    return body;
}

// The calling thread's own processor time, which a busy machine does not inflate.
double thread_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

struct Percentiles {
    double mean = 0;
    double p99 = 0;
};

Percentiles summary(std::vector<double> ms) {
    Percentiles out;
    if (ms.empty()) return out;
    std::sort(ms.begin(), ms.end());
    for (double v : ms) out.mean += v;
    out.mean /= static_cast<double>(ms.size());
    out.p99 = ms[std::min(ms.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(ms.size())))];
    return out;
}

std::shared_ptr<const PatchQuery> store() {
    auto q = std::make_shared<PatchQuery>();
    q->set_origin(0, 0);
    q->set_data_origin(0, 0);
    q->add_region(region());
    return q;
}

// Each body is lifted to 1.5 to 2.5 m above the first roof, wall top or
// street prop over its spot (inside the crown where a tree stands), so that
// none starts inside a solid or falls far.
void place_bodies(PhysicsService& service, const std::vector<std::array<double, 2>>& spots) {
    std::vector<kvo::wp::Pose> poses(spots.size());
    service.enqueue([&](PhysicsService::Impl& im) {
        for (std::size_t k = 0; k < spots.size(); ++k) {
            const double n = spots[k][0], e = spots[k][1], d = ground(n, e);
            double top = d;
            const auto hit = BodyWorldProbe::cast_ray(im.world, {n, e, d - 80}, {n, e, d + 1});
            if (hit && !hit->entity && hit->kind != "tree") top = std::min(d, hit->point[2]);
            poses[k].pos = {n, e, top - 1.5 - 0.5 * static_cast<double>(k % 3)};
        }
    });
    service.run_turn();
    for (std::size_t k = 0; k < spots.size(); ++k) service.teleport(k + 1, poses[k]);
}

void BM_PhysicsServiceTurn(benchmark::State& state) {
    const auto query = store();
    for (auto _ : state) {
        std::int64_t clock = 0;
        kvo::SessionEnv env;
        env.clock = [&clock] { return clock; };
        PhysicsService::Loop loop;
        loop.thread = false;
        PhysicsService service(query, env, loop);
        const int side = static_cast<int>(std::ceil(std::sqrt(kBodies)));
        const double gap = kSquare / side;
        std::vector<std::array<double, 2>> spots;
        for (int k = 0; k < kBodies; ++k) {
            const double n = (k / side + 0.5) * gap - kSquare / 2, e = (k % side + 0.5) * gap - kSquare / 2;
            spots.push_back({n, e});
            service.add(static_cast<std::uint64_t>(k + 1), rock(k, n, e, ground(n, e) - 2));
        }
        // The first turn makes the terrain tile and every solid around the bodies.
        const double first_sync = service.run_turn().sync_ms;
        place_bodies(service, spots);

        std::vector<double> step_ms, sync_ms, turn_cpu;
        for (int turn = 0; turn < kTurns; ++turn) {
            clock += kTick;
            const double c0 = thread_ms();
            const PhysicsService::Turn t = service.run_turn();
            if (t.synced) sync_ms.push_back(t.sync_ms);
            else turn_cpu.push_back(thread_ms() - c0);
            if (t.steps > 0) step_ms.push_back(service.stats().step_ms);
            benchmark::DoNotOptimize(service.states());
            benchmark::DoNotOptimize(service.take_events());
        }
        // The syncs of the last 2 s, when the bodies lie still.
        const std::vector<double> resting(sync_ms.end() - std::min<std::ptrdiff_t>(4, std::ssize(sync_ms)),
                                          sync_ms.end());
        // Every body 3 m east of where it lies, as a publisher's teleport puts it.
        std::vector<std::array<double, 3>> rest(kBodies);
        std::size_t awake = 0;
        service.enqueue([&](PhysicsService::Impl& im) {
            for (int k = 0; k < kBodies; ++k)
                if (const auto p = im.world.pose(static_cast<std::uint64_t>(k + 1))) {
                    rest[static_cast<std::size_t>(k)] = p->position;
                    awake += p->sleeping ? 0 : 1;
                }
        });
        clock += kTick;
        service.run_turn();
        for (int k = 0; k < kBodies; ++k) {
            kvo::wp::Pose p;
            const auto& r = rest[static_cast<std::size_t>(k)];
            p.pos = {r[0], r[1] + 3, r[2] - 0.5};
            service.teleport(static_cast<std::uint64_t>(k + 1), p);
        }
        clock += 500'000'000;
        const PhysicsService::Turn moved = service.run_turn();

        const Percentiles s = summary(step_ms);
        const PhysicsService::Stats st = service.stats();
        state.counters["step_mean_ms"] = s.mean;
        state.counters["step_p99_ms"] = s.p99;
        const Percentiles cpu = summary(turn_cpu);
        state.counters["turn_cpu_mean_ms"] = cpu.mean;
        state.counters["turn_cpu_p99_ms"] = cpu.p99;
        state.counters["sync_first_ms"] = first_sync;
        state.counters["sync_rest_ms"] = summary(resting).mean;
        state.counters["sync_moved3m_ms"] = moved.synced ? moved.sync_ms : -1;
        state.counters["awake_at_end"] = static_cast<double>(awake);
        state.counters["bodies"] = static_cast<double>(st.bodies);
        state.counters["world_objects"] = static_cast<double>(st.world_objects);
        state.counters["grounds"] = static_cast<double>(st.grounds);
    }
}

BENCHMARK(BM_PhysicsServiceTurn)->Iterations(1)->Unit(benchmark::kMillisecond);

// A round piece of `planes` planes about the body's origin, radius about r.
PhysicsService::Body ball(int planes, double r, double n, double e) {
    PhysicsService::Body body;
    body.mode = kvo::world_host::BodyMode::simulated;
    body.convexes.emplace_back();
    for (int k = 0; k < planes; ++k) {
        const double z = 1.0 - 2.0 * (k + 0.5) / planes, s = std::sqrt(std::max(0.0, 1.0 - z * z));
        const double a = 2.399963 * k;
        body.convexes.back().push_back({s * std::cos(a), s * std::sin(a), z, r});
    }
    body.mass_kg = 20;
    body.pose.pos = {n, e, -3};
    return body;
}

void BM_PhysicsUpdateStorm(benchmark::State& state) {
    constexpr int kStormBodies = 100;
    constexpr int kStormTurns = 120;
    for (auto _ : state) {
        kvo::SessionEnv env;  // the steady clock: the time slice is real
        env.threads = static_cast<int>(state.range(0));  // the shape workers
        // Each update a new add, or a removal and an add as the host sends
        // it (the add takes the removal's place): the old body simulates
        // until the new one is made.
        const bool with_removal = state.range(1) != 0;
        PhysicsService::Loop loop;
        loop.thread = false;
        PhysicsService service(nullptr, env, loop);
        const auto at = [](int id) { return std::array<double, 2>{3.0 * (id % 10), 3.0 * (id / 10)}; };
        std::vector<double> turn_ms;
        std::int64_t rebuilds = 0;
        std::size_t most = 0;
        // Turns 60 a second as the physics thread runs them, so that the
        // workers have a tick's time for each.
        const auto start = std::chrono::steady_clock::now();
        for (int turn = 0; turn < kStormTurns; ++turn) {
            std::this_thread::sleep_until(start + turn * std::chrono::nanoseconds(16'666'667));
            for (int id = 1; id <= kStormBodies; ++id) {
                const auto p = at(id);
                if (with_removal) service.remove(static_cast<std::uint64_t>(id));
                service.add(static_cast<std::uint64_t>(id), ball(1024, 1.0 + 0.001 * (turn % 7), p[0], p[1]));
            }
            most = std::max(most, service.queued());
            const std::int64_t t0 = kvo::SessionEnv::steady_ns();
            rebuilds += service.run_turn().rebuilds;
            turn_ms.push_back(static_cast<double>(kvo::SessionEnv::steady_ns() - t0) / 1e6);
        }
        // The storm stops with every body removed: turns until none is left.
        for (int id = 1; id <= kStormBodies; ++id) service.remove(static_cast<std::uint64_t>(id));
        int turns = 0;
        while (service.queued() > 0 && turns < 1000) {
            service.run_turn();
            ++turns;
        }
        const Percentiles t = summary(turn_ms);
        state.counters["turn_mean_ms"] = t.mean;
        state.counters["turn_p99_ms"] = t.p99;
        state.counters["turn_max_ms"] = *std::max_element(turn_ms.begin(), turn_ms.end());
        state.counters["rebuilds_per_turn"] = static_cast<double>(rebuilds) / kStormTurns;
        state.counters["queued_most"] = static_cast<double>(most);
        state.counters["turns_to_remove_all"] = turns;
        state.counters["bodies_after"] = static_cast<double>(service.stats().bodies);
    }
}
BENCHMARK(BM_PhysicsUpdateStorm)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->ArgNames({"workers", "removal"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A heap of 100 balls of 1024 planes (radius 1 m, some 2000 hull corners
// each), dropped in a 5 x 5 x 4 stack onto the ground box so that they roll
// into each other: the wall time until the shape workers (the argument: the
// env's thread budget) have made every body, then the milliseconds of
// Bullet's steps (one thread) over 2 s, and the mean for the first and
// second second.
void BM_PhysicsHeavyHeap(benchmark::State& state) {
    for (auto _ : state) {
        std::int64_t clock = 0;
        kvo::SessionEnv env;
        env.clock = [&clock] { return clock; };
        env.threads = static_cast<int>(state.range(0));
        PhysicsService::Loop loop;
        loop.thread = false;
        PhysicsService service(nullptr, env, loop);
        for (int k = 0; k < 100; ++k) {
            const double n = 2.05 * (k % 5) + 0.1 * (k / 25), e = 2.05 * ((k / 5) % 5), d = -1.2 - 2.1 * (k / 25);
            PhysicsService::Body body = ball(1024, 1.0, n, e);
            body.pose.pos.z = d;
            service.add(static_cast<std::uint64_t>(k + 1), body);
        }
        // Paused until the workers have made every body.
        service.set_rate(0);
        const std::int64_t made0 = kvo::SessionEnv::steady_ns();
        for (int waited = 0; waited < 100000; ++waited) {
            clock += kTick;
            const PhysicsService::Turn t = service.run_turn();
            if (t.building == 0 && service.queued() == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double made_ms = static_cast<double>(kvo::SessionEnv::steady_ns() - made0) / 1e6;
        service.set_rate(1);
        std::vector<double> step_ms;
        for (int turn = 0; turn < 120; ++turn) {
            clock += kTick;
            if (service.run_turn().steps > 0) step_ms.push_back(service.stats().step_ms);
            benchmark::DoNotOptimize(service.states());
            benchmark::DoNotOptimize(service.take_events());
        }
        const Percentiles all = summary(step_ms);
        const std::size_t half = step_ms.size() / 2;
        state.counters["step_mean_ms"] = all.mean;
        state.counters["step_p99_ms"] = all.p99;
        state.counters["first_s_mean_ms"] = summary({step_ms.begin(), step_ms.begin() + half}).mean;
        state.counters["second_s_mean_ms"] = summary({step_ms.begin() + half, step_ms.end()}).mean;
        state.counters["bodies"] = static_cast<double>(service.stats().bodies);
        state.counters["make_all_ms"] = made_ms;
    }
}
BENCHMARK(BM_PhysicsHeavyHeap)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

// The host thread's side: one owner pose for each of 1,000 bodies queued
// (each replacing the last one waiting), then a turn takes them.
void BM_PhysicsQueueOwnerPoses(benchmark::State& state) {
    std::int64_t clock = 0;
    kvo::SessionEnv env;
    env.clock = [&clock] { return clock; };
    PhysicsService::Loop loop;
    loop.thread = false;
    PhysicsService service(nullptr, env, loop);
    const int rounds = static_cast<int>(state.range(0));
    kvo::wp::Pose pose;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r)
            for (std::uint64_t id = 1; id <= 1000; ++id) {
                pose.pos.x = static_cast<double>(r);
                service.owner_pose(id, pose);
            }
        state.PauseTiming();
        clock += kTick;
        service.run_turn();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rounds * 1000);
}
// 1: one pose per body per turn; 4: four (three replaced while waiting).
BENCHMARK(BM_PhysicsQueueOwnerPoses)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace
