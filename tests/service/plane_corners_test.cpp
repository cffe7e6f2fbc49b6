// Corner points of plane lists by the hull route, checked against every
// triple of planes, the work they take, and the box of a region.
#include "geometry/plane_corners.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "service/body_world.hpp"

namespace {

using kvo::world_physics::make_convex_hull;
using kvo::world_physics::PlaneRegion;
using P4 = std::array<double, 4>;
using V3 = std::array<double, 3>;

// The planes here are written as their four numbers, so that a case can
// change one of them by its index.
std::vector<kvo::Plane> as_planes(const std::vector<P4>& given) {
    std::vector<kvo::Plane> out;
    out.reserve(given.size());
    for (const P4& p : given) out.push_back({p[0], p[1], p[2], p[3]});
    return out;
}

std::vector<V3> vertices_of_planes(const std::vector<P4>& planes, std::uint64_t* work = nullptr) {
    return kvo::world_physics::vertices_of_planes(as_planes(planes), work);
}

PlaneRegion region_of_planes(const std::vector<P4>& planes, std::uint64_t* work = nullptr) {
    return kvo::world_physics::region_of_planes(as_planes(planes), work);
}

// Every intersection of three planes that lies inside all of them, as the
// few-planes route finds them (the reference: P^4 work), on the planes
// scaled to unit normals so that its 1e-9 and 1e-6 are sizes in metres.
std::vector<V3> by_triples(const std::vector<P4>& given) {
    std::vector<P4> planes;
    for (const P4& p : given) {
        const double m = std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
        if (m == 0.0) {
            planes.push_back(p);
            continue;
        }
        const double len = m * std::hypot(p[0] / m, p[1] / m, p[2] / m);
        planes.push_back({p[0] / len, p[1] / len, p[2] / len, p[3] / len});
    }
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

// How far the point lies outside the planes, in metres (0 inside).
double outside_by(const V3& x, const std::vector<P4>& planes) {
    double most = 0.0;
    for (const P4& p : planes) {
        const double len = std::hypot(p[0], p[1], p[2]);
        if (len > 0.0) most = std::max(most, (p[0] * x[0] + p[1] * x[1] + p[2] * x[2] - p[3]) / len);
    }
    return most;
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

// The planes with normal (and d) of plane i multiplied by scale(i).
template <class Scale>
std::vector<P4> scaled(std::vector<P4> planes, Scale scale) {
    for (std::size_t i = 0; i < planes.size(); ++i) {
        const double s = scale(static_cast<int>(i));
        for (double& v : planes[i]) v *= s;
    }
    return planes;
}

// The planes moved by `by`.
std::vector<P4> moved(std::vector<P4> planes, const V3& by) {
    for (P4& p : planes) p[3] += p[0] * by[0] + p[1] * by[1] + p[2] * by[2];
    return planes;
}

// The planes, then plane `which` again until there are `count`.
std::vector<P4> repeating(std::vector<P4> planes, std::size_t which, std::size_t count) {
    const P4 again = planes[which];
    while (planes.size() < count) planes.push_back(again);
    return planes;
}

// Two corner sets are the same within `tol` metres, plus the rounding of
// far-off points.
void expect_same_corners(const std::vector<V3>& got, const std::vector<V3>& want, double tol = 1e-9) {
    double reach = 0.0;
    for (const V3& x : want) reach = std::max({reach, std::fabs(x[0]), std::fabs(x[1]), std::fabs(x[2])});
    const double near = tol + 1e-13 * reach;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(covered(got, want, near));
    EXPECT_TRUE(covered(want, got, near));
}

TEST(PlaneCorners, SameCornersWhateverThePlanesScaleRepeatsAndRoute) {
    const std::vector<P4> cube = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}};
    // A trough that widens without end: four corners on its floor.
    const std::vector<P4> trough = {{0, 0, -1, 0}, {1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, -0.5, 3}, {0, -1, -0.5, 3}};
    const std::vector<P4> slab = {{0, 0, 1, 0.001}, {0, 0, -1, 0.001}, {1, 0, 0, 1}, {0, 1, 0, 1}, {-0.6, -0.8, 0, 2}};
    struct Case {
        const char* name;
        std::vector<P4> planes;  // unit normals, at most 16
        std::size_t corners;
    };
    const Case cases[] = {
        {"unit cube", cube, 8},
        {"2 m cube 1e6 m out", moved(cube, {1e6, -1e6, 1e6}), 8},
        {"unbounded trough", trough, 4},
        {"2 mm thick unbounded slab", slab, 6},
    };
    const auto tiny = [](int) { return 1e-4; };
    const auto large = [](int) { return 1e6; };
    const auto mixed = [](int i) { return std::pow(10.0, i % 9 - 4); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto want = vertices_of_planes(c.planes);
        EXPECT_EQ(want.size(), c.corners);
        expect_same_corners(want, by_triples(c.planes));
        {
            SCOPED_TRACE("normals of length 1e-4");
            expect_same_corners(vertices_of_planes(scaled(c.planes, tiny)), want);
        }
        {
            SCOPED_TRACE("normals of length 1e6");
            expect_same_corners(vertices_of_planes(scaled(c.planes, large)), want);
        }
        {
            SCOPED_TRACE("normals of lengths 1e-4 to 1e4");
            expect_same_corners(vertices_of_planes(scaled(c.planes, mixed)), want);
        }
        // Past 16 planes the hull route answers.
        for (const std::size_t count : {std::size_t{17}, std::size_t{c.planes.size() + 12}, std::size_t{c.planes.size() + 41}}) {
            SCOPED_TRACE("plane 0 repeated up to " + std::to_string(count));
            const auto planes = repeating(c.planes, 0, count);
            expect_same_corners(vertices_of_planes(planes), want);
            expect_same_corners(vertices_of_planes(scaled(planes, mixed)), want);
        }
    }
}

TEST(PlaneCorners, HardSetsAgreeWithEveryTriple) {
    // Sets the hull route used to answer wrongly, each past 16 planes:
    // unbounded regions with one plane repeated (exactly or scaled), narrow
    // unbounded prisms whose ball lies far off, thin slabs, far-off cubes,
    // normals of every length. Both ways every corner of one is a corner of
    // the other, and none lies outside a plane.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0), pick(0.0, 1.0);
    const auto unit = [&](double down) {
        V3 n{u(rng), u(rng), u(rng) - down};
        const double len = std::hypot(n[0], n[1], n[2]);
        for (double& v : n) v /= len;
        return n;
    };
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const double far = std::pow(10.0, 6.0 * pick(rng));
        const V3 at{far * u(rng), far * u(rng), far * u(rng)};
        std::vector<P4> planes;
        switch (round % 5) {
        case 0:  // planes that mostly face up: unbounded below
            for (int k = 3 + round % 13; k > 0; --k) {
                const V3 n = unit(1.0 + 2.0 * pick(rng));
                planes.push_back({n[0], n[1], n[2], pick(rng) < 0.3 ? 0.0 : std::pow(10.0, 2.0 * u(rng))});
            }
            break;
        case 1: {  // a prism of radius 0.5 to 5, closed above by tilted planes, open below
            const int sides = 3 + round % 9;
            const double radius = 0.5 + 4.5 * pick(rng);
            for (int k = 0; k < sides; ++k) {
                const double a = 2.0 * M_PI * (k + 0.3 * pick(rng)) / sides;
                planes.push_back({std::cos(a), std::sin(a), 0.0, radius});
            }
            for (int k = 0; k < 2; ++k) {
                const V3 n = unit(3.0);
                planes.push_back({n[0], n[1], n[2], 1.0});
            }
            break;
        }
        case 2: {  // a slab 2 mm thick, unbounded on one side
            planes = {{0, 0, 1, 0.001}, {0, 0, -1, 0.001}};
            for (int k = 0; k < 2 + round % 7; ++k) {
                const double a = M_PI * pick(rng);
                planes.push_back({std::cos(a), std::sin(a), 0.0, 1.0 + pick(rng)});
            }
            break;
        }
        case 3:  // a 2 m cube with planes cutting its corners
            planes = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}};
            for (int k = 0; k < round % 9; ++k) {
                const V3 n = unit(0.0);
                planes.push_back({n[0], n[1], n[2], 0.9 + 0.6 * pick(rng)});
            }
            break;
        default:  // a ball of a few planes
            planes = ball(4 + round % 12, 1.0 + pick(rng), {0, 0, 0});
            break;
        }
        planes = moved(planes, at);
        // One plane again and again, exactly or scaled, among the others.
        const P4 again = planes[static_cast<std::size_t>(pick(rng) * planes.size())];
        const bool exact = round % 2 == 0;
        for (int k = 14 + round % 28; k > 0; --k) {
            P4 p = again;
            const double s = exact ? 1.0 : std::pow(10.0, 2.0 * u(rng));
            for (double& v : p) v *= s;
            planes.insert(planes.begin() + static_cast<std::ptrdiff_t>(pick(rng) * planes.size()), p);
        }
        if (round % 3 == 0) planes = scaled(planes, [&](int) { return std::pow(10.0, 4.0 * u(rng)); });
        ASSERT_GT(planes.size(), 16u);
        const auto fast = vertices_of_planes(planes);
        const auto slow = by_triples(planes);
        ASSERT_FALSE(slow.empty());
        expect_same_corners(fast, slow, 1e-6);
        for (const V3& x : fast) EXPECT_LE(outside_by(x, planes), 1e-6 + 1e-13 * far) << far << " " << x[0] << " " << x[1] << " " << x[2];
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
    const std::vector<P4> thin_plate = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 0.001}, {0, 0, -1, 0.001}};
    const Case cases[] = {
        {"box", cube, PlaneRegion::Extent::bounded},
        {"a plane of zero normal", with_zero, PlaneRegion::Extent::bounded},
        {"a plane of zero normal below zero", with_impossible, PlaneRegion::Extent::none},
        {"octant", {{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}}, PlaneRegion::Extent::unbounded},
        {"slab", {{0, 0, 1, 1}, {0, 0, -1, 1}}, PlaneRegion::Extent::unbounded},
        {"a slab 2 mm thick", {{0, 0, 1, 0.001}, {0, 0, -1, 0.001}}, PlaneRegion::Extent::unbounded},
        {"a plate 2 mm thick", thin_plate, PlaneRegion::Extent::bounded},
        {"the plate 1e6 m out, normals of length 1e6",
         scaled(moved(thin_plate, {1e6, 1e6, -1e6}), [](int) { return 1e6; }), PlaneRegion::Extent::bounded},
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

// The triples that name each corner: each of their planes passes through it,
// every corner is named, and on a piece whose planes are all faces each plane
// names the corners of its face (at least three), so that faces can be
// walked from them. Both routes, a plane given twice and a zero normal.
TEST(PlaneCorners, EveryCornerIsNamedByPlanesThroughIt) {
    const std::vector<P4> cube = {{1, 0, 0, 1}, {-1, 0, 0, 2}, {0, 1, 0, 3}, {0, -1, 0, 4}, {0, 0, 1, 5}, {0, 0, -1, 6}};
    auto twice = ball(300, 2.0, {5, -5, 1});
    twice.push_back(twice[17]);
    auto zero = cube;
    zero.insert(zero.begin(), P4{0, 0, 0, 1});
    struct Case {
        const char* name;
        std::vector<P4> planes;
        bool all_faces;
    };
    const Case cases[] = {
        {"cube", cube, true},
        {"cube after a zero normal", zero, false},
        {"ball of 1000 planes", ball(1000, 1.0, {0, 0, 0}), true},
        {"ball with a plane twice", twice, false},
        {"cone", cone(40, {1, 2, 3}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<kvo::world_physics::CornerPlanes> meets;
        const auto corners = kvo::world_physics::vertices_of_planes(as_planes(c.planes), meets);
        EXPECT_EQ(corners, vertices_of_planes(c.planes));
        std::vector<bool> named(corners.size(), false);
        std::vector<std::vector<std::uint32_t>> faces(c.planes.size());
        for (const auto& m : meets) {
            ASSERT_LT(m.corner, corners.size());
            named[m.corner] = true;
            for (const std::uint32_t p : m.planes) {
                ASSERT_LT(p, c.planes.size());
                const P4& pl = c.planes[p];
                const V3& x = corners[m.corner];
                EXPECT_NEAR((pl[0] * x[0] + pl[1] * x[1] + pl[2] * x[2] - pl[3]) / std::hypot(pl[0], pl[1], pl[2]), 0,
                            2e-6);
                faces[p].push_back(m.corner);
            }
        }
        EXPECT_TRUE(std::all_of(named.begin(), named.end(), [](bool b) { return b; }));
        if (!c.all_faces) continue;
        for (auto& f : faces) {
            std::sort(f.begin(), f.end());
            EXPECT_GE(std::unique(f.begin(), f.end()) - f.begin(), 3);
        }
    }
}

}  // namespace
