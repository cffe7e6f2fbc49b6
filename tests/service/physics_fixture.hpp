#pragma once
// Builders shared by the physics service's tests: box bodies, a region store
// over synthetic regions, a service whose turns the test runs on a clock of
// its own, and fresh solid sources asked directly.
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/cover_class.hpp"
#include "model/world_patch.hpp"
#include "nature/solid_feed_fixture.hpp"
#include "service/patch_query.hpp"
#include "service/physics_impl.hpp"
#include "service/physics_service.hpp"
#include "service/static_bodies.hpp"

namespace physt {

using kvo::world_host::BodyMode;
using kvo::world_service::PatchQuery;
using kvo::world_service::PhysicsService;
using Body = PhysicsService::Body;
using Impl = PhysicsService::Impl;
using V3 = kvo::Vec3;

inline constexpr std::int64_t kTick = 16'666'666;

// A box of half extents (hn, he, hd) around the body's origin at `pos`.
inline Body box(V3 pos, double half = 0.5, BodyMode mode = BodyMode::simulated, double hd = -1) {
    if (hd < 0) hd = half;
    Body b;
    b.mode = mode;
    b.convexes.push_back(
        {{1, 0, 0, half}, {-1, 0, 0, half}, {0, 1, 0, half}, {0, -1, 0, half}, {0, 0, 1, hd}, {0, 0, -1, hd}});
    b.pose.pos = pos;
    return b;
}

// A body of `pieces` balls of `planes` planes each, radius 0.4 m, in a row
// along north from the body's origin at `pos`: a heavy body to make.
inline Body balls(V3 pos, int pieces = 16, int planes = 1024) {
    Body b;
    b.mode = BodyMode::simulated;
    for (int p = 0; p < pieces; ++p) {
        b.convexes.emplace_back();
        for (int k = 0; k < planes; ++k) {
            const double z = 1.0 - 2.0 * (k + 0.5) / planes, s = std::sqrt(1.0 - z * z), a = 2.399963229728653 * k;
            const double n[3] = {s * std::cos(a), s * std::sin(a), z};
            b.convexes.back().push_back({n[0], n[1], n[2], 0.4 + n[0] * (p * 1.0)});
        }
    }
    b.mass_kg = 50;
    b.pose.pos = pos;
    return b;
}

// A region of 81 x 81 nodes 15 m apart centred at (n0, e0), its ground at
// d0 rising eastwards by `slope_deg`: grass, with tree cover west of east
// e0 - 40 and one flat-roofed building of half side 4 m, 12 m high, at
// (n0 + 25, e0).
inline std::shared_ptr<kvo::WorldPatch> built_region(double n0 = 0, double e0 = 0, double d0 = 0,
                                                     double slope_deg = 2) {
    auto p = zwnature::region(kvo::cover_class::grass, slope_deg, 81, 15);
    p->n0 = n0;
    p->e0 = e0;
    for (double& d : p->down) d += d0;
    for (int r = 0; r < 81; ++r)
        for (int c = 0; c < 81; ++c)
            if (c * 15.0 - 600.0 < -40) p->cover[static_cast<std::size_t>(r) * 81 + c] = kvo::cover_class::trees;
    p->set_buildings({zwfeed::square_building(n0 + 25, e0, 4, 12)});
    return p;
}

// A store holding the regions, its origins agreed.
inline std::shared_ptr<PatchQuery> store(const std::vector<std::shared_ptr<kvo::WorldPatch>>& regions) {
    auto q = std::make_shared<PatchQuery>();
    q->set_origin(0, 0);
    q->set_data_origin(0, 0);
    for (const auto& r : regions) q->add_region(r);
    return q;
}

// A service without a thread: the test runs each turn and moves the clock.
struct Manual {
    std::int64_t now = 0;
    // How far the clock moves on each time it is read: the work of a turn
    // seen as taking time, without the test ever looking at a real clock.
    std::int64_t read_cost = 0;
    std::vector<std::string> reports;
    int syncs = 0;
    std::unique_ptr<PhysicsService> service;

    explicit Manual(std::shared_ptr<const PatchQuery> query = nullptr,
                    std::function<void(Impl&, const PatchQuery*)> sync = {},
                    std::function<void()> shape_build = {}) {
        kvo::SessionEnv env;
        env.clock = [this] {
            const std::int64_t t = now;
            now += read_cost;
            return t;
        };
        env.report = [this](const std::string& line) { reports.push_back(line); };
        PhysicsService::Loop loop;
        loop.thread = false;
        loop.shape_build = std::move(shape_build);
        loop.sync = [this, sync](Impl& im, const PatchQuery* q) {
            ++syncs;
            if (sync) sync(im, q);
            else kvo::world_service::sync_static_regions(im, q);
        };
        service = std::make_unique<PhysicsService>(std::move(query), env, loop);
    }

    PhysicsService* operator->() { return service.get(); }

    // One turn at its due time; the clock then moves on by a tick.
    PhysicsService::Turn tick() {
        const PhysicsService::Turn t = service->run_turn();
        now += kTick;
        return t;
    }
    void run(double seconds) {
        for (int k = 0, n = static_cast<int>(std::lround(seconds * 60)); k < n; ++k) tick();
    }
    // Runs `look` on the physics side in a turn that does not advance time.
    void inspect(const std::function<void(Impl&)>& look) {
        service->enqueue(look);
        service->set_rate(0);
        tick();
        service->set_rate(rate);
    }
    void set_rate(double r) {
        rate = r;
        service->set_rate(r);
    }
    double rate = 1.0;
};

// The static solid keys that the seven sources, made fresh over the region
// and asked directly, give around the point; `per_kind` counts the solids of
// each kind.
inline std::set<std::uint64_t> fresh_keys(const std::shared_ptr<const kvo::WorldPatch>& p, double n, double e,
                                          std::array<std::size_t, 7>* per_kind = nullptr) {
    const kvo::Terrain terrain(p->n0, p->e0, p->step, p->size, p->down);
    kvo::Forest forest;
    forest.set_data(p);
    forest.set_detail(1);
    kvo::Houses houses;
    houses.set_data(p);
    kvo::BuildingSolids buildings;
    buildings.set_data(p);
    kvo::PowerSolids power;
    power.set_data(p->power);
    kvo::StructureSolids structures;
    structures.set_data(p->structures);
    kvo::PropSolids props;
    props.set_data(p->props);
    kvo::RockSolids rocks;
    rocks.set_data(p);
    kvo::ISolidSource* sources[] = {&forest, &houses, &buildings, &power, &structures, &props, &rocks};
    std::set<std::uint64_t> out;
    for (int k = 1; k <= 7; ++k) {
        kvo::ISolidSource& s = *sources[k - 1];
        s.update({n, e, 0}, terrain, 40.0);
        if (per_kind) (*per_kind)[static_cast<std::size_t>(k - 1)] = s.solids().size();
        for (const kvo::SolidObject& o : s.solids()) out.insert(kvo::world_service::static_solid_key(k, o.id));
    }
    return out;
}

inline std::set<std::uint64_t> held_keys(const Impl& im) {
    const auto keys = im.world.static_solid_keys();
    return {keys.begin(), keys.end()};
}

}  // namespace physt
