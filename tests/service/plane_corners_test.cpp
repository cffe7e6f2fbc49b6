// Corner points of plane lists by the hull route, checked against every
// triple of planes, the work they take, and the box of a region.
#include "model/plane_corners.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "service/body_world.hpp"

namespace {

using kvo::world_physics::make_convex_hull;
using kvo::world_physics::PlaneRegion;
using kvo::world_physics::region_of_planes;
using kvo::world_physics::vertices_of_planes;
using P4 = std::array<double, 4>;
using V3 = std::array<double, 3>;

// Every intersection of three planes that lies inside all of them, as the
// few-planes route finds them (the reference: P^4 work).
std::vector<V3> by_triples(const std::vector<P4>& planes) {
    std::vector<V3> out;
    const std::size_t p = planes.size();
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = i + 1; j < p; ++j)
            for (std::size_t k = j + 1; k < p; ++k) {
                const P4 &a = planes[i], &b = planes[j], &c = planes[k];
                const V3 jk{b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
                const V3 ki{c[1] * a[2] - c[2] * a[1], c[2] * a[0] - c[0] * a[2], c[0] * a[1] - c[1] * a[0]};
                const V3 ij{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
                const double det = a[0] * jk[0] + a[1] * jk[1] + a[2] * jk[2];
                if (!(std::fabs(det) >= 1e-9)) continue;
                V3 x;
                for (int m = 0; m < 3; ++m) x[m] = (jk[m] * a[3] + ki[m] * b[3] + ij[m] * c[3]) / det;
                bool inside = true;
                for (const P4& pl : planes) inside = inside && pl[0] * x[0] + pl[1] * x[1] + pl[2] * x[2] <= pl[3] + 1e-6;
                bool known = false;
                for (const V3& q : out) known = known || std::hypot(q[0] - x[0], q[1] - x[1], q[2] - x[2]) < 1e-6;
                if (inside && !known) out.push_back(x);
            }
    return out;
}

// Every point of `a` lies within `tol` of a point of `b`.
bool covered(const std::vector<V3>& a, const std::vector<V3>& b, double tol) {
    for (const V3& p : a) {
        bool near = false;
        for (const V3& q : b) near = near || std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]) <= tol;
        if (!near) return false;
    }
    return true;
}

// `count` unit directions spread over the sphere (a Fibonacci lattice).
std::vector<V3> directions(int count) {
    std::vector<V3> out;
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < count; ++i) {
        const double z = 1.0 - 2.0 * (i + 0.5) / count;
        const double r = std::sqrt(1.0 - z * z);
        out.push_back({r * std::cos(golden * i), r * std::sin(golden * i), z});
    }
    return out;
}

// Planes touching the sphere of `radius` about `centre`, their normals
// scaled by `scale(i)`.
template <class Scale>
std::vector<P4> ball(int count, double radius, const V3& centre, Scale scale) {
    std::vector<P4> out;
    int i = 0;
    for (const V3& n : directions(count)) {
        const double s = scale(i++);
        out.push_back({s * n[0], s * n[1], s * n[2], s * (radius + n[0] * centre[0] + n[1] * centre[1] + n[2] * centre[2])});
    }
    return out;
}
std::vector<P4> ball(int count, double radius, const V3& centre) {
    return ball(count, radius, centre, [](int) { return 1.0; });
}

// `count` planes through `apex` whose outward normals lean 45 degrees from
// -d and turn about it: a cone that opens towards +d.
std::vector<P4> cone(int count, const V3& apex) {
    std::vector<P4> out;
    for (int i = 0; i < count; ++i) {
        const double a = 2.0 * M_PI * i / count;
        const V3 n{std::cos(a) * M_SQRT1_2, std::sin(a) * M_SQRT1_2, -M_SQRT1_2};
        out.push_back({n[0], n[1], n[2], n[0] * apex[0] + n[1] * apex[1] + n[2] * apex[2]});
    }
    return out;
}

TEST(PlaneCorners, TheHullRouteFindsTheCornersOfEveryTriple) {
    const std::vector<P4> cube = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}};
    std::vector<P4> cubes;
    for (int k = 0; k < 4; ++k) cubes.insert(cubes.end(), cube.begin(), cube.end());
    for (const V3& n : directions(4)) cubes.push_back({n[0], n[1], n[2], 50.0});  // far away: bounds nothing
    std::vector<P4> prism;
    for (int k = 0; k < 24; ++k)
        prism.push_back({std::cos(2 * M_PI * k / 24), std::sin(2 * M_PI * k / 24), 0.0, 3.0});
    prism.push_back({0, 0, 1, 0.5});
    prism.push_back({0, 0, -1, 2.0});
    // Twenty planes meet in the apex, which is found once.
    std::vector<P4> pyramid = cone(20, {4, 5, -6});
    pyramid.push_back({0, 0, 1, -2.0});
    std::vector<P4> octant = {{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}};
    for (int k = 1; k <= 14; ++k) octant.push_back({1.0, 0.1 * k, 0.5, 100.0 + k});

    struct Case {
        const char* name;
        std::vector<P4> planes;
        std::size_t corners;
    };
    const Case cases[] = {
        {"ball", ball(60, 2.0, {0, 0, 0}), 0},
        {"ball far from the origin", ball(60, 1.5, {1200.0, -3400.0, 25.0}), 0},
        {"normals of many lengths", ball(40, 2.0, {3, 2, 1}, [](int i) { return i % 2 ? 3.7 : 0.2; }), 0},
        {"cube four times and far planes", cubes, 8},
        {"prism", prism, 48},
        {"pyramid", pyramid, 21},
        {"unbounded", octant, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.planes.size(), 16u);
        const auto fast = vertices_of_planes(c.planes);
        const auto slow = by_triples(c.planes);
        if (c.corners) {
            EXPECT_EQ(fast.size(), c.corners);
        }
        EXPECT_EQ(fast.size(), slow.size());
        EXPECT_TRUE(covered(fast, slow, 1e-9));
        EXPECT_TRUE(covered(slow, fast, 1e-9));
    }
    EXPECT_EQ(vertices_of_planes(octant)[0], (V3{1, 2, 3}));

    // Regions without an inside give no corners; every triple gives a flat
    // or empty set, which makes no hull either.
    std::vector<P4> flat = prism;
    flat.back() = {0, 0, -1, -0.5};  // bottom and top on one plane
    std::vector<P4> empty = prism;
    empty.back() = {0, 0, -1, -0.6};
    for (const auto& planes : {flat, empty}) {
        EXPECT_TRUE(vertices_of_planes(planes).empty());
        EXPECT_FALSE(make_convex_hull(by_triples(planes), {0, 0, 0}));
    }
    std::vector<P4> bad = prism;
    bad[3][1] = std::nan("");
    EXPECT_TRUE(vertices_of_planes(bad).empty());
}

TEST(PlaneCorners, RandomPiecesAgreeWithEveryTriple) {
    // Random bounded pieces of 17 to 40 planes, some repeated exactly or
    // within rounding, some scaled, some far away: the hull route's corners
    // and those of every triple are the same set (within the 1e-6 that the
    // triples allow a corner outside a plane).
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0), off(1.0, 1.5), pick(0.0, 1.0);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const int count = 17 + round % 24;
        const V3 centre{100 * u(rng), 100 * u(rng), 100 * u(rng)};
        std::vector<P4> planes;
        while (static_cast<int>(planes.size()) < count) {
            const double r = pick(rng);
            if (r < 0.1 && !planes.empty()) {
                planes.push_back(planes[static_cast<std::size_t>(pick(rng) * planes.size())]);
                continue;
            }
            if (r < 0.2 && !planes.empty()) {
                P4 p = planes[static_cast<std::size_t>(pick(rng) * planes.size())];
                p[3] += 1e-12 * u(rng);
                planes.push_back(p);
                continue;
            }
            V3 n{u(rng), u(rng), u(rng)};
            const double len = std::hypot(n[0], n[1], n[2]);
            if (len < 0.1) continue;
            const double scale = r < 0.3 ? 5.0 : r < 0.4 ? 0.1 : 1.0;
            const double d = r > 0.95 ? 40.0 : off(rng);  // now and then a plane that bounds nothing
            for (double& v : n) v /= len;
            planes.push_back({scale * n[0], scale * n[1], scale * n[2],
                              scale * (d + n[0] * centre[0] + n[1] * centre[1] + n[2] * centre[2])});
        }
        // A bounded piece: six more planes keep it within 3 of the centre.
        for (int k = 0; k < 3; ++k)
            for (const double sgn : {1.0, -1.0}) {
                P4 b{0, 0, 0, 3.0 + sgn * centre[k]};
                b[k] = sgn;
                planes.push_back(b);
            }
        const auto fast = vertices_of_planes(planes);
        const auto slow = by_triples(planes);
        ASSERT_GE(slow.size(), 4u);
        EXPECT_TRUE(covered(fast, slow, 1e-5));
        EXPECT_TRUE(covered(slow, fast, 1e-5));
        for (const V3& x : fast)
            for (const P4& pl : planes) EXPECT_LE(pl[0] * x[0] + pl[1] * x[1] + pl[2] * x[2], pl[3] + 1e-9);
        // The region's box is the box of its corners.
        const PlaneRegion box = region_of_planes(planes);
        ASSERT_EQ(box.extent, PlaneRegion::Extent::bounded);
        for (int k = 0; k < 3; ++k) {
            double lo = INFINITY, hi = -INFINITY;
            for (const V3& x : slow) {
                lo = std::min(lo, x[k]);
                hi = std::max(hi, x[k]);
            }
            EXPECT_NEAR(box.lo[k], lo, 1e-5);
            EXPECT_NEAR(box.hi[k], hi, 1e-5);
        }
    }
}

TEST(PlaneCorners, HostileNumbersEndInBoundedWork) {
    // Planes of every size, zero and tiny normals, nearly parallel sets and
    // unbounded or empty regions: any answer, in work that grows with the
    // planes.
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-1.0, 1.0), e(-300.0, 300.0);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const int count = 17 + round % 60;
        std::vector<P4> planes;
        for (int k = 0; k < count; ++k) {
            switch (round % 6) {
            case 0: planes.push_back({u(rng), u(rng), u(rng), u(rng)}); break;
            case 1: planes.push_back({std::pow(10.0, e(rng)), u(rng), u(rng) * 1e-300, std::pow(10.0, e(rng)) * u(rng)}); break;
            case 2: planes.push_back({1.0, 1e-9 * u(rng), 1e-9 * u(rng), u(rng)}); break;  // all nearly parallel
            case 3: planes.push_back({0.0, 0.0, k % 7 ? 0.0 : 1e-320, u(rng)}); break;  // zero and subnormal normals
            case 4: planes.push_back({u(rng), u(rng), u(rng), 1e199 * u(rng)}); break;
            default: planes.push_back({std::round(u(rng) * 2), std::round(u(rng) * 2), std::round(u(rng) * 2), std::round(u(rng))}); break;
            }
        }
        std::uint64_t work = 0;
        const auto pts = vertices_of_planes(planes, &work);
        for (const V3& x : pts) EXPECT_TRUE(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]));
        (void)region_of_planes(planes, &work);
        EXPECT_LT(work, 20000u * static_cast<std::uint64_t>(count));
    }
}

TEST(PlaneCorners, WorkGrowsWithThePlanesNotTheirCube) {
    // Planes that all pass through one point: every triple meets there and
    // is inside every plane, so trying triples takes P^4 tests.
    {
        std::uint64_t work = 0;
        const auto pts = vertices_of_planes(cone(300, {1, 2, 3}), &work);
        ASSERT_EQ(pts.size(), 1u);
        EXPECT_NEAR(pts[0][0], 1.0, 1e-9);
        EXPECT_NEAR(pts[0][1], 2.0, 1e-9);
        EXPECT_NEAR(pts[0][2], 3.0, 1e-9);
        EXPECT_LT(work, 1000u * 300u);  // every triple: 1.3e9
    }
    for (const int count : {2000, 20000}) {
        SCOPED_TRACE(count);
        std::uint64_t work = 0;
        const auto pts = vertices_of_planes(cone(count, {1, 2, 3}), &work);
        EXPECT_EQ(pts.size(), 1u);
        EXPECT_LT(work, 1000u * static_cast<std::uint64_t>(count));
    }
    // A ball of 20,000 planes has twice as many corners, each on three of them.
    const int count = 20000;
    const auto planes = ball(count, 10.0, {5, 6, 7});
    std::uint64_t work = 0;
    const auto pts = vertices_of_planes(planes, &work);
    EXPECT_LT(work, 1000u * static_cast<std::uint64_t>(count));
    EXPECT_NEAR(static_cast<double>(pts.size()), 2.0 * count, 0.02 * count);
    for (std::size_t i = 0; i < pts.size(); i += pts.size() / 40) {
        int on = 0;
        for (const P4& pl : planes) {
            const double side = pl[0] * pts[i][0] + pl[1] * pts[i][1] + pl[2] * pts[i][2] - pl[3];
            EXPECT_LE(side, 1e-9);
            on += side > -1e-9;
        }
        EXPECT_GE(on, 3);
    }
}

TEST(PlaneCorners, RegionBox) {
    const std::vector<P4> cube = {{1, 0, 0, 1}, {-1, 0, 0, 2}, {0, 1, 0, 3}, {0, -1, 0, 4}, {0, 0, 2, 10}, {0, 0, -1, 6}};
    struct Case {
        const char* name;
        std::vector<P4> planes;
        PlaneRegion::Extent extent;
    };
    std::vector<P4> with_zero = cube;
    with_zero.push_back({0, 0, 0, 0});  // bounds nothing
    std::vector<P4> with_impossible = cube;
    with_impossible.push_back({0, 0, 0, -1});
    const Case cases[] = {
        {"box", cube, PlaneRegion::Extent::bounded},
        {"a plane of zero normal", with_zero, PlaneRegion::Extent::bounded},
        {"a plane of zero normal below zero", with_impossible, PlaneRegion::Extent::none},
        {"octant", {{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}}, PlaneRegion::Extent::unbounded},
        {"slab", {{0, 0, 1, 1}, {0, 0, -1, 1}}, PlaneRegion::Extent::unbounded},
        {"no planes", {}, PlaneRegion::Extent::unbounded},
        {"apart", {{0, 0, 1, -1}, {0, 0, -1, -1}}, PlaneRegion::Extent::none},
        {"a cone", cone(50, {0, 0, 0}), PlaneRegion::Extent::unbounded},
        {"not finite", {{0, 0, 1, INFINITY}}, PlaneRegion::Extent::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(region_of_planes(c.planes).extent, c.extent);
    }
    const PlaneRegion box = region_of_planes(cube);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(box.lo[k], (V3{-2, -4, -6})[k], 1e-12);
        EXPECT_NEAR(box.hi[k], (V3{1, 3, 5})[k], 1e-12);
    }
    const PlaneRegion round = region_of_planes(ball(500, 2.0, {100, 200, 300}));
    ASSERT_EQ(round.extent, PlaneRegion::Extent::bounded);
    EXPECT_GT(round.hi[0], 102.0);
    EXPECT_LT(round.hi[0], 102.1);
    EXPECT_LT(round.lo[2], 298.0);
}

}  // namespace
