// The corner search of a convex piece given by P planes, on one thread:
// planes touching a ball (every plane a face, 2P - 4 corners), planes that
// all pass through one point (one corner), and an unbounded prism 100 km
// out (P - 1 sides closed by one plane at one end: P - 1 corners), for P
// from 16 to 100,000;
// one hull of a ball piece by its planes and by Bullet's hull computer; and
// the whole body of one such piece as the physics thread makes it (corners,
// then the hull and the body). Reports the time per piece and the
// work per plane (plane and orientation tests). The search runs on the
// caller's thread; there is no multi-threaded variant.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "service/body_world.hpp"
#include "service/physics_impl.hpp"

namespace {

using P4 = kvo::Plane;

enum Kind { kBall = 0, kThroughAPoint = 1, kOpenPrism = 2 };

// Planes touching the ball of radius 2 about the origin, through the point
// (1, 2, 3) with normals 45 degrees from -d, or the sides of radius 3 of a
// prism along d at (1e5, 1e5), closed at d = 1e5 and open towards -d.
std::vector<P4> planes(int count, int kind) {
    std::vector<P4> out;
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < count; ++i) {
        if (kind == kOpenPrism) {
            if (i + 1 == count) {
                out.push_back({0, 0, 1, 1e5});
            } else {
                const double a = 2.0 * M_PI * i / (count - 1);
                out.push_back({std::cos(a), std::sin(a), 0.0, 3.0 + 1e5 * (std::cos(a) + std::sin(a))});
            }
        } else if (kind == kThroughAPoint) {
            const double a = 2.0 * M_PI * i / count;
            const double n[3] = {std::cos(a) * M_SQRT1_2, std::sin(a) * M_SQRT1_2, -M_SQRT1_2};
            out.push_back({n[0], n[1], n[2], n[0] + 2 * n[1] + 3 * n[2]});
        } else {
            const double z = 1.0 - 2.0 * (i + 0.5) / count;
            const double r = std::sqrt(1.0 - z * z);
            out.push_back({r * std::cos(golden * i), r * std::sin(golden * i), z, 2.0});
        }
    }
    return out;
}

void BM_CornersOfPlanes(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const auto list = planes(count, static_cast<int>(state.range(1)));
    std::uint64_t work = 0;
    std::size_t corners = 0;
    for (auto _ : state) {
        work = 0;
        corners = kvo::world_physics::vertices_of_planes(list, &work).size();
        benchmark::DoNotOptimize(corners);
    }
    state.counters["corners"] = static_cast<double>(corners);
    state.counters["work_per_plane"] = static_cast<double>(work) / count;
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CornersOfPlanes)
    ->ArgsProduct({{16, 100, 1000, 10000, 100000}, {kBall, kThroughAPoint, kOpenPrism}})
    ->Unit(benchmark::kMillisecond);

// One body of one piece of P planes, as the physics service's add makes it.
void BM_BodyOfPlanes(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    kvo::world_host::IBodyPhysics::Body body;
    body.convexes.push_back(planes(count, static_cast<int>(state.range(1))));
    if (state.range(1) == kThroughAPoint) body.convexes[0].push_back({0, 0, 1, 10});  // a closed cone
    kvo::world_physics::BodyWorld world;
    for (auto _ : state) {
        const bool made = world.add_entity(1, kvo::world_service::entity_spec(body));
        benchmark::DoNotOptimize(made);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BodyOfPlanes)->ArgsProduct({{100, 1000, 10000}, {kBall, kThroughAPoint}})->Unit(benchmark::kMillisecond);

// One hull of a closed piece of P planes, from its planes (the route bodies
// take) or from its corners through Bullet's hull computer (the route of
// pieces given as points); both include the corner search.
void BM_HullOfPlanes(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto list = planes(count, kBall);
    const bool by_points = state.range(1) != 0;
    for (auto _ : state) {
        auto hull = by_points ? kvo::world_physics::make_convex_hull(kvo::world_physics::vertices_of_planes(list), {0, 0, 0})
                              : kvo::world_physics::make_plane_hull(list, {0, 0, 0});
        benchmark::DoNotOptimize(hull);
    }
    state.SetLabel(by_points ? "hull computer" : "planes");
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_HullOfPlanes)->ArgsProduct({{100, 1024, 10000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
