// One 1/60 s step of the body world on one thread: 1, 100 and 1,000 dynamic
// hull bodies dropped over a 641-node terrain tile (15 m apart, gentle
// hills), plus one truck driving in circles. Each run steps the same world
// for 4 s of simulated time (the fall, the landings, resting and sleep) and
// reports the mean and the 99th percentile of the step time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "model/terrain.hpp"
#include "service/body_world.hpp"

namespace {

using kvo::world_physics::BodyWorld;
using V3 = std::array<double, 3>;

constexpr int kNodes = 641;
constexpr double kStep = 15.0;
constexpr int kSteps = 240;

double ground(double n, double e) { return -8 * std::sin(n / 300) * std::cos(e / 400); }

const kvo::Terrain& hills() {
    static const kvo::Terrain t = [] {
        std::vector<double> down(static_cast<std::size_t>(kNodes) * kNodes);
        const double h = (kNodes - 1) * kStep / 2;
        for (int i = 0; i < kNodes; ++i)
            for (int j = 0; j < kNodes; ++j) down[i * kNodes + j] = ground(i * kStep - h, j * kStep - h);
        return kvo::Terrain(0, 0, kStep, kNodes, std::move(down));
    }();
    return t;
}

// A slightly irregular hull of about a metre: a box with two corners cut.
std::vector<V3> rock(int k) {
    const double a = 0.4 + 0.1 * (k % 3), b = 0.5, c = 0.3 + 0.05 * (k % 4);
    std::vector<V3> p;
    for (int i = 0; i < 8; ++i) p.push_back({(i & 1) ? a : -a, (i & 2) ? b : -b, (i & 4) ? c : -c});
    p[7] = {a * 0.5, b * 0.5, c};
    p[0] = {-a * 0.6, -b, -c * 0.4};
    return p;
}

// A six-wheeled truck of 8 t: steering front axle, two driven rear axles.
BodyWorld::EntitySpec truck() {
    BodyWorld::EntitySpec s;
    std::vector<V3> box;
    for (int i = 0; i < 8; ++i) box.push_back({(i & 1) ? 3.5 : -3.5, (i & 2) ? 1.2 : -1.2, (i & 4) ? 0.8 : -0.8});
    s.hulls = {box};
    s.mass_kg = 8000;
    s.position = {-40, -40, ground(-40, -40) - 1.3};
    s.has_vehicle = true;
    s.travel_m = 0.3;
    s.engine_nm = 1500;
    for (const double n : {2.5, -1.5, -2.8}) {
        for (const double e : {-1.0, 1.0}) {
            BodyWorld::WheelSpec w;
            w.position = {n, e, 0.5};
            w.radius = 0.5;
            w.width = 0.35;
            w.steer = n > 0;
            w.drive = n < 0;
            w.handbrake = n < 0;
            s.wheels.push_back(w);
        }
    }
    return s;
}

double thread_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

void report(benchmark::State& state, const std::string& prefix, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double mean = 0;
    for (double v : ms) mean += v;
    state.counters[prefix + "mean_ms"] = mean / static_cast<double>(ms.size());
    state.counters[prefix + "p99_ms"] = ms[std::min(ms.size() - 1, static_cast<std::size_t>(0.99 * ms.size()))];
}

void BM_BodyWorldStep(benchmark::State& state) {
    const int bodies = static_cast<int>(state.range(0));
    BodyWorld w;
    w.add_terrain_tile(1, hills());
    // A grid 3 m apart around the centre, 0.5 to 3 m above the ground.
    const int side = static_cast<int>(std::ceil(std::sqrt(bodies)));
    for (int k = 0; k < bodies; ++k) {
        BodyWorld::EntitySpec s;
        s.hulls = {rock(k)};
        s.mass_kg = 50;
        const double n = (k / side - side / 2.0) * 3, e = (k % side - side / 2.0) * 3;
        s.position = {n, e, ground(n, e) - 1.5 - 0.5 * (k % 6)};
        w.add_entity(static_cast<std::uint64_t>(k + 1), s);
    }
    w.add_entity(1000000, truck());
    w.drive(1000000, 0.5, 0.5, 0, 0);
    // Wall time, and the thread's own processor time (which a busy machine
    // does not inflate).
    std::vector<double> wall, cpu;
    wall.reserve(kSteps);
    cpu.reserve(kSteps);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_ms();
        w.step(1.0 / 60.0);
        cpu.push_back(thread_ms() - c0);
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(w.take_contacts());
    }
    report(state, "", wall);
    report(state, "cpu_", cpu);
    std::size_t awake = 0;
    for (const auto& p : w.poses()) awake += p.sleeping ? 0 : 1;
    state.counters["awake_at_end"] = static_cast<double>(awake);
}

BENCHMARK(BM_BodyWorldStep)->Arg(1)->Arg(100)->Arg(1000)->Iterations(kSteps)->Unit(benchmark::kMillisecond);

}  // namespace
