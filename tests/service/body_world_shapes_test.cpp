// Body shapes: corner points, hulls, mass properties, world solids and terrain tiles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "model/footprint.hpp"
#include "service/body_world_fixture.hpp"
#include "structures/solid_source.hpp"

namespace {

using namespace bwt;
using kvo::world_physics::make_convex_hull;
using kvo::world_physics::vertices_of_planes;
using P4 = kvo::Plane;

TEST(BodyShapes, VerticesOfPlanes) {
    const std::vector<P4> cube = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}};
    struct Case {
        const char* name;
        std::vector<P4> planes;
        std::size_t points;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"cube", cube, 8},
        {"three planes", {{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}}, 1},
        {"parallel pair in every triple", {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}}, 0},
        {"cube with a plane twice", [&] { auto p = cube; p.push_back(cube[0]); return p; }(), 8},
        {"not finite", {{1, 0, 0, 1}, {0, 1, 0, nan}, {0, 0, 1, 1}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pts = vertices_of_planes(c.planes);
        ASSERT_EQ(pts.size(), c.points);
        for (const auto& p : pts)
            for (const auto& pl : c.planes) EXPECT_LE(pl.nx * p[0] + pl.ny * p[1] + pl.nz * p[2], pl.d + 1e-9);
    }
    const auto three = vertices_of_planes(cases[1].planes);
    EXPECT_EQ(three[0], (V3{1, 2, 3}));
    const auto corners = vertices_of_planes(cube);
    for (const auto& p : corners)
        for (double v : p) EXPECT_EQ(std::fabs(v), 1.0);
}

TEST(BodyShapes, HullsAndEntityShapes) {
    EXPECT_FALSE(make_convex_hull({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 0, 0}));
    EXPECT_FALSE(make_convex_hull({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {0, 0, 0}));  // flat
    EXPECT_FALSE(make_convex_hull({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, std::nan("")}}, {0, 0, 0}));
    EXPECT_TRUE(make_convex_hull(box_points(1, 1, 1, {100, 100, 100}), {100, 100, 100}));

    BodyWorld w;
    BodyWorld::EntitySpec s;
    s.position = {0, 0, -10};
    s.hulls = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
    EXPECT_FALSE(w.add_entity(1, s));
    EXPECT_FALSE(w.has(1));
    // With a good hull beside it, the body is that hull alone.
    s.hulls.push_back(box_points(0.5, 0.5, 0.5, {3, 0, 0}));
    ASSERT_TRUE(w.add_entity(1, s));
    const auto top = BodyWorldProbe::cast_ray(w, {3, 0, -20}, {3, 0, 0});
    ASSERT_TRUE(top);
    EXPECT_NEAR(top->point[2], -10.5, 1e-3);
    EXPECT_TRUE(top->entity);
    EXPECT_EQ(top->id, 1u);
    EXPECT_FALSE(BodyWorldProbe::cast_ray(w, {0.3, 0.3, -20}, {0.3, 0.3, 0}));
    EXPECT_NEAR(BodyWorldProbe::mass(w, 1)->centre[0], 3.0, 1e-12);
}

// Planes of convex pieces for the hull tables below.
std::vector<P4> box_planes(V3 half, V3 c) {
    std::vector<P4> out;
    for (int k = 0; k < 3; ++k)
        for (const double s : {1.0, -1.0}) {
            P4 p{0, 0, 0, 0};
            (k == 0 ? p.nx : k == 1 ? p.ny : p.nz) = s;
            p.d = half[k] + s * c[k];
            out.push_back(p);
        }
    return out;
}
// An upright prism of `sides` sides about c, radius r, half height h.
std::vector<P4> prism_planes(int sides, double r, double h, V3 c) {
    std::vector<P4> out;
    for (int i = 0; i < sides; ++i) {
        const double a = 2 * M_PI * i / sides;
        out.push_back({std::cos(a), std::sin(a), 0, r + std::cos(a) * c[0] + std::sin(a) * c[1]});
    }
    out.push_back({0, 0, 1, h + c[2]});
    out.push_back({0, 0, -1, h - c[2]});
    return out;
}
// Planes touching the ball of radius r about c.
std::vector<P4> ball_planes(int count, double r, V3 c) {
    std::vector<P4> out;
    for (int i = 0; i < count; ++i) {
        const double z = 1.0 - 2.0 * (i + 0.5) / count, s = std::sqrt(1.0 - z * z), a = 2.399963229728653 * i;
        const double n[3] = {s * std::cos(a), s * std::sin(a), z};
        out.push_back({n[0], n[1], n[2], r + n[0] * c[0] + n[1] * c[1] + n[2] * c[2]});
    }
    return out;
}

// A hull made from a piece's planes is the hull the hull computer makes of
// its corners, but exact: the hull computer rounds its points to a grid of
// about 1/65536 of the piece's size, so its hulls stand up to 0.5 mm off
// the faces of a 4 m piece and their volumes 4e-4 off. So: the same rounding
// (and its clamp) and, within that grid, the same mass properties and
// surface as the hull computer's; exactly on every face; exact mass
// properties where they are known in closed form.
TEST(BodyShapes, PlaneHullsMatchTheHullOfTheirCorners) {
    struct Case {
        const char* name;
        std::vector<P4> planes;
        V3 origin;
        double margin;  // expected rounding
        double volume;  // exact, 0: not known in closed form
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> scale(-3, 3);
    auto scaled = ball_planes(200, 0.8, {0.3, -0.2, 0.1});
    for (P4& p : scaled) {  // normals of lengths 1e-3 to 1e3
        const double f = std::pow(10.0, scale(rng));
        p = {p.nx * f, p.ny * f, p.nz * f, p.d * f};
    }
    std::vector<P4> cone;
    for (int i = 0; i < 64; ++i) {  // 64 sides through the apex (0, 0, -1), closed at d = 1
        const double a = 2 * M_PI * i / 64;
        cone.push_back({std::cos(a), std::sin(a), -0.5, 0.5});
    }
    cone.push_back({0, 0, 1, 1});
    auto repeated = prism_planes(30, 1, 0.5, {0, 0, 0});
    for (int i = 0; i < 10; ++i) repeated.push_back(repeated[i % 3]);
    // A prism of n sides of apothem r and half height h.
    const auto prism_volume = [](int n, double r, double h) { return n * r * r * std::tan(M_PI / n) * 2 * h; };
    // The slabs' inner radius is half their thickness: 0.015 clamps the
    // rounding to a quarter of it.
    const Case cases[] = {
        {"box", box_planes({1, 0.5, 0.25}, {0.2, 0.1, -0.3}), {0, 0, 0}, 0.01, 1.0},
        {"prism", prism_planes(40, 1, 1, {0, 0, 0}), {0, 0, 0}, 0.01, prism_volume(40, 1, 1)},
        {"ball of 1024 planes", ball_planes(1024, 1, {0, 0, 0}), {0, 0, 0}, 0.01, 0},
        {"ball far out", ball_planes(1024, 2, {1e4, -2e4, -50}), {1e4, -2e4, -50}, 0.01, 0},
        {"planes of many scales", scaled, {0, 0, 0}, 0.01, 0},
        {"thin slab", prism_planes(18, 2, 0.05, {0, 0, 0}), {0, 0, 0}, 0.01, prism_volume(18, 2, 0.05)},
        {"slab whose rounding is clamped", prism_planes(18, 2, 0.015, {1, 1, 1}), {0, 0, 0}, 0.00375,
         prism_volume(18, 2, 0.015)},
        {"cone", cone, {0, 0, 0}, 0.01, prism_volume(64, 1, 1) / 3},
        {"prism with repeated planes", repeated, {0, 0, 0}, 0.01, prism_volume(30, 1, 0.5)},
    };
    // Directions all round, the axes among them.
    std::vector<V3> dirs = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (const P4& p : ball_planes(500, 1, {0, 0, 0})) dirs.push_back({p.nx, p.ny, p.nz});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ours = kvo::world_physics::make_plane_hull(c.planes, c.origin);
        const auto ref = make_convex_hull(vertices_of_planes(c.planes), c.origin);
        ASSERT_TRUE(ours && ref);
        const auto a = BodyWorldProbe::hull(*ours), b = BodyWorldProbe::hull(*ref);
        EXPECT_NEAR(a.margin, c.margin, 1e-9);
        EXPECT_NEAR(a.margin, b.margin, 1e-3 * b.margin);
        if (c.volume > 0) {
            EXPECT_NEAR(a.volume, c.volume, 1e-12 * c.volume);
        }
        EXPECT_NEAR(a.volume, b.volume, 1e-3 * b.volume);
        double size = 0;
        for (int k = 0; k < 3; ++k) size = std::max(size, std::sqrt(b.second[k][k] / b.volume));
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(a.centroid[i], b.centroid[i], 1e-4 * size);
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(a.second[i][j], b.second[i][j], 1e-3 * b.volume * size * size);
        }
        // The exact corners, relative to the origin: the rounded surface
        // lies on every face and nowhere outside the piece.
        std::vector<V3> corners = vertices_of_planes(c.planes);
        double lo = INFINITY, hi = -INFINITY;
        for (V3& p : corners)
            for (int k = 0; k < 3; ++k) {
                p[k] -= c.origin[k];
                lo = std::min(lo, p[k]);
                hi = std::max(hi, p[k]);
            }
        double off_face = 0, outside = 0, from_ref = 0;
        for (const P4& p : c.planes) {
            const double l = std::sqrt(p.nx * p.nx + p.ny * p.ny + p.nz * p.nz);
            const V3 u{p.nx / l, p.ny / l, p.nz / l};
            const double d = p.d / l - (u[0] * c.origin[0] + u[1] * c.origin[1] + u[2] * c.origin[2]);
            off_face = std::max(off_face, std::fabs(BodyWorldProbe::support(*ours, u) - d));
        }
        for (const V3& u : dirs) {
            double far = -INFINITY;
            for (const V3& p : corners) far = std::max(far, p[0] * u[0] + p[1] * u[1] + p[2] * u[2]);
            outside = std::max(outside, BodyWorldProbe::support(*ours, u) - far);
            from_ref = std::max(from_ref, std::fabs(BodyWorldProbe::support(*ours, u) - BodyWorldProbe::support(*ref, u)));
        }
        EXPECT_LE(off_face, 1e-9 * std::max(1.0, hi - lo));
        EXPECT_LE(outside, 1e-9 * std::max(1.0, hi - lo));
        EXPECT_LE(from_ref, 2.5e-4 * (hi - lo));
    }
    // An open prism (no cap at one end) takes the hull of its corners.
    auto open = prism_planes(24, 1, 1, {0, 0, 0});
    open.pop_back();
    const auto a = kvo::world_physics::make_plane_hull(open, {0, 0, 0});
    const auto b = make_convex_hull(vertices_of_planes(open), {0, 0, 0});
    ASSERT_EQ(a != nullptr, b != nullptr);
    if (a) {
        EXPECT_NEAR(BodyWorldProbe::hull(*a).volume, BodyWorldProbe::hull(*b).volume, 1e-9);
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct None {
        const char* name;
        std::vector<P4> planes;
    };
    const None none[] = {
        {"three planes", {{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}}},
        {"flat", [] { auto p = prism_planes(20, 1, 0, {0, 0, 0}); return p; }()},
        {"empty", {{1, 0, 0, -1}, {-1, 0, 0, -1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}}},
        {"not finite", [&] { auto p = ball_planes(64, 1, {0, 0, 0}); p[5].d = nan; return p; }()},
        {"zero normal leaving no room", [] { auto p = box_planes({1, 1, 1}, {0, 0, 0}); p.push_back({0, 0, 0, -1}); return p; }()},
    };
    for (const None& c : none) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(kvo::world_physics::make_plane_hull(c.planes, {0, 0, 0}));
    }
}

// Hulls of many corners find their support by climbing along their edges:
// the same corner distance as a walk over every corner, in every direction
// (the cube map's cell edges and corners, and directions of length 0 among
// them), for hulls made from planes and from points.
TEST(BodyShapes, ClimbingSupportIsTheFarthestCorner) {
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0, 1);
    std::vector<V3> cloud;
    for (int i = 0; i < 600; ++i) {
        const V3 p{g(rng), g(rng), 0.3 * g(rng)};
        const double l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        cloud.push_back({p[0] / l + 5, p[1] / l, p[2] / l});
    }
    std::vector<P4> cone;
    for (int i = 0; i < 64; ++i) {
        const double a = 2 * M_PI * i / 64;
        cone.push_back({std::cos(a), std::sin(a), -0.5, 0.5});
    }
    cone.push_back({0, 0, 1, 1});
    struct Case {
        const char* name;
        std::shared_ptr<const kvo::world_physics::ConvexHull> hull;
        bool climbs;
    };
    const Case cases[] = {
        {"ball of 1024 planes", kvo::world_physics::make_plane_hull(ball_planes(1024, 1, {0, 0, 0}), {0, 0, 0}), true},
        {"ball far out", kvo::world_physics::make_plane_hull(ball_planes(1024, 2, {1e4, 0, 0}), {1e4, 0, 0}), true},
        {"prism", kvo::world_physics::make_plane_hull(prism_planes(40, 1, 1, {0, 0, 0}), {0, 0, 0}), true},
        {"thin slab", kvo::world_physics::make_plane_hull(prism_planes(64, 2, 0.015, {0, 0, 0}), {0, 0, 0}), true},
        {"cone", kvo::world_physics::make_plane_hull(cone, {0, 0, 0}), true},
        {"flattened cloud of points", make_convex_hull(cloud, {5, 0, 0}), true},
        {"box", kvo::world_physics::make_plane_hull(box_planes({1, 1, 1}, {0, 0, 0}), {0, 0, 0}), false},
    };
    std::vector<V3> dirs = {{0, 0, 0}, {1, 1, 0}, {1, 1, 1}, {-1, 1, -1}, {1, 0.75, 0.25}, {0, 0, -1}};
    for (int i = 0; i < 3000; ++i) dirs.push_back({g(rng), g(rng), g(rng)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.hull);
        EXPECT_EQ(BodyWorldProbe::climbs(*c.hull), c.climbs);
        const auto info = BodyWorldProbe::hull(*c.hull);
        double worst = 0;
        for (V3 u : dirs) {
            const double l = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
            if (l == 0) {
                BodyWorldProbe::support(*c.hull, u);  // answers without a fault
                continue;
            }
            for (double& v : u) v /= l;
            double far = -INFINITY;
            for (const V3& p : info.points) far = std::max(far, p[0] * u[0] + p[1] * u[1] + p[2] * u[2]);
            worst = std::max(worst, std::fabs(BodyWorldProbe::support(*c.hull, u) - info.margin - far));
        }
        EXPECT_LE(worst, 1e-12);
    }
    // Such hulls collide as Bullet's own do: a ball of 1024 planes comes to
    // rest on a terrain tile, and another on a 64-sided prism (held still),
    // each at its radius; a ray meets the top one's top.
    BodyWorld w;
    w.add_terrain_tile(1, plane_tile(0, 0, 2, 33, 0));
    BodyWorld::EntitySpec base, ball;
    base.pieces = {prism_planes(64, 3, 0.5, {0, 0, 0})};
    base.position = {0, 0, -1.5};
    base.mode = 1;  // kinematic: held where it is put
    ball.pieces = {ball_planes(1024, 1, {0, 0, 0})};
    ball.position = {0, 0, -4};
    ASSERT_TRUE(w.add_entity(1, base));
    ASSERT_TRUE(w.add_entity(2, ball));
    ball.position = {10, 0, -3};
    ASSERT_TRUE(w.add_entity(3, ball));
    run(w, 4);
    EXPECT_NEAR(w.pose(3)->position[2], -1.0, 0.02);
    EXPECT_NEAR(w.pose(2)->position[2], -3.0, 0.02);
    const auto top = BodyWorldProbe::cast_ray(w, {w.pose(2)->position[0], w.pose(2)->position[1], -20},
                                              {w.pose(2)->position[0], w.pose(2)->position[1], 0});
    ASSERT_TRUE(top);
    EXPECT_EQ(top->id, 2u);
    EXPECT_NEAR(top->point[2], -4.0, 0.02);
}

// Mass, centre of mass and inertia of a union of disjoint boxes of one
// density, worked out independently of the body world.
struct Box {
    V3 lo, hi;
};
BodyWorldProbe::MassInfo boxes_mass(const std::vector<Box>& boxes, double mass) {
    double volume = 0;
    for (const Box& b : boxes) volume += (b.hi[0] - b.lo[0]) * (b.hi[1] - b.lo[1]) * (b.hi[2] - b.lo[2]);
    BodyWorldProbe::MassInfo m;
    m.mass = mass;
    for (const Box& b : boxes) {
        const double f = (b.hi[0] - b.lo[0]) * (b.hi[1] - b.lo[1]) * (b.hi[2] - b.lo[2]) / volume;
        for (int k = 0; k < 3; ++k) m.centre[k] += f * (b.lo[k] + b.hi[k]) / 2;
    }
    for (const Box& b : boxes) {
        const double mi = mass * (b.hi[0] - b.lo[0]) * (b.hi[1] - b.lo[1]) * (b.hi[2] - b.lo[2]) / volume;
        V3 size, d;
        for (int k = 0; k < 3; ++k) {
            size[k] = b.hi[k] - b.lo[k];
            d[k] = (b.lo[k] + b.hi[k]) / 2 - m.centre[k];
        }
        const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                double own = 0;
                if (i == j) own = mi / 12 * (size[(i + 1) % 3] * size[(i + 1) % 3] + size[(i + 2) % 3] * size[(i + 2) % 3]);
                m.inertia[i][j] += own + mi * ((i == j ? d2 : 0) - d[i] * d[j]);
            }
    }
    return m;
}

std::vector<V3> box_corners(const Box& b) {
    V3 c, h;
    for (int k = 0; k < 3; ++k) {
        c[k] = (b.lo[k] + b.hi[k]) / 2;
        h[k] = (b.hi[k] - b.lo[k]) / 2;
    }
    return box_points(h[0], h[1], h[2], c);
}

TEST(BodyShapes, TrueMassProperties) {
    struct Case {
        const char* name;
        std::vector<Box> boxes;
        double mass;
    };
    const Case cases[] = {
        {"box", {{{-0.7, -0.7, -0.15}, {1.3, 0.3, 0.35}}}, 12},
        {"L of two boxes", {{{0, 0, 0}, {2, 1, 1}}, {{0, 1, 0}, {1, 3, 1}}}, 50},
        {"tiny mass", {{{-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyWorld w;
        BodyWorld::EntitySpec s;
        s.mass_kg = c.mass;
        for (const Box& b : c.boxes) s.hulls.push_back(box_corners(b));
        ASSERT_TRUE(w.add_entity(1, s));
        const auto got = BodyWorldProbe::mass(w, 1);
        const auto want = boxes_mass(c.boxes, std::max(c.mass, 0.01));
        EXPECT_NEAR(got->mass, want.mass, 1e-6 * want.mass);
        double scale = 0;
        for (int i = 0; i < 3; ++i) scale = std::max(scale, want.inertia[i][i]);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(got->centre[i], want.centre[i], 1e-6);
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(got->inertia[i][j], want.inertia[i][j], 1e-6 * scale) << i << j;
        }
    }
    // A turned body whose centre of mass lies off its origin reports its origin.
    BodyWorld w;
    const double h = std::sqrt(0.5);
    BodyWorld::EntitySpec s;
    s.hulls = {box_corners({{0.5, -0.5, -0.5}, {1.5, 0.5, 0.5}})};
    s.position = {0, 0, -10};
    s.rotation = {h, 0, 0, h};  // a quarter turn from north to east
    ASSERT_TRUE(w.add_entity(1, s));
    const auto p = w.pose(1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p->position[k], s.position[k], 1e-12);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p->rotation[k], s.rotation[k], 1e-12);
    const auto hit = BodyWorldProbe::cast_ray(w, {0, 1, -20}, {0, 1, 0});  // the box lies east of the origin
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->point[2], -10.5, 1e-3);
    w.teleport(1, {5, 6, -30}, {0.5, 0.5, 0.5, 0.5});
    const auto t = w.pose(1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(t->position[k], (V3{5, 6, -30})[k], 1e-12);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(t->rotation[k], 0.5, 1e-12);
}

kvo::SolidObject solid_at(V3 pos) {
    kvo::SolidObject s;
    s.x = pos[0];
    s.y = pos[1];
    s.z = pos[2];
    return s;
}

kvo::SolidCapsule part(V3 a, V3 b, double ra, double rb) {
    kvo::SolidCapsule c;
    c.a = kvo::vec3(a[0], a[1], a[2]);
    c.b = kvo::vec3(b[0], b[1], b[2]);
    c.ra = ra;
    c.rb = rb;
    return c;
}

std::shared_ptr<const kvo::Footprint> outline(std::vector<float> ring) {
    auto f = std::make_shared<kvo::Footprint>();
    f->rings.push_back(std::move(ring));
    f->update_bounds();
    return f;
}

// Where a ray from the west at (east, down) meets the world, in north.
std::optional<double> from_west(const BodyWorld& w, double e, double d, double n0 = -20) {
    const auto hit = BodyWorldProbe::cast_ray(w, {n0, e, d}, {n0 + 40, e, d});
    return hit ? std::optional<double>(hit->point[0]) : std::nullopt;
}
std::optional<double> from_above(const BodyWorld& w, double n, double e) {
    const auto hit = BodyWorldProbe::cast_ray(w, {n, e, -50}, {n, e, 50});
    return hit ? std::optional<double>(hit->point[2]) : std::nullopt;
}

TEST(BodyShapes, WorldSolidParts) {
    // Parts along d from A (d = -1) to B (d = -3), around (5, 5); the solid's
    // position is elsewhere, so a misplaced part shows.
    struct Case {
        const char* name;
        double ra, rb, len;
        bool body;
        double width_a, width_b;  // radius seen at A's and B's level
    };
    const Case cases[] = {
        {"capsule", 0.3, 0.3, 2, true, 0.3, 0.3},
        {"near-equal radii", 0.3, 0.302, 2, true, 0.302, 0.302},
        {"tapered", 0.3, 0.2, 2, true, 0.3, 0.2},
        {"too thin", 0.04, 0.04, 2, false, 0, 0},
        {"too short", 0.3, 0.3, 0.04, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyWorld w;
        auto s = solid_at({4, 4, 0});
        s.capsules.push_back(part({5, 5, -1}, {5, 5, -1 - c.len}, c.ra, c.rb));
        w.add_static_solids(1, s, "tree");
        ASSERT_EQ(w.has_static_solids(1), c.body);
        if (!c.body) continue;
        const auto at_a = from_west(w, 5, -1);
        const auto at_b = from_west(w, 5, -3);
        ASSERT_TRUE(at_a && at_b);
        EXPECT_NEAR(5 - *at_a, c.width_a, 1e-3);
        EXPECT_NEAR(5 - *at_b, c.width_b, 1e-3);
        EXPECT_NEAR(*from_above(w, 5, 5), -1 - c.len - c.width_b, 1e-3);
        EXPECT_EQ(BodyWorldProbe::cast_ray(w, {5, 5, -50}, {5, 5, 50})->kind, "tree");
    }
    // A part pointing west (-e, against the shape's own axis) takes the half turn.
    BodyWorld w;
    auto s = solid_at({0, 0, 0});
    s.capsules.push_back(part({0, 0, -2}, {0, -2, -2}, 0.2, 0.4));
    w.add_static_solids(1, s, "pylon");
    EXPECT_NEAR(-*from_west(w, 0, -2), 0.2, 3e-3);
    EXPECT_NEAR(-*from_west(w, -2, -2), 0.4, 3e-3);
}

TEST(BodyShapes, WorldSolidFootprints) {
    // A 4 m square with a spike of two 0.14 m edges in its east side.
    const std::vector<float> spiked = {0, 0, 4, 0, 4, 4, 2.1f, 4, 2.0f, 4.1f, 1.9f, 4, 0, 4};
    {
        BodyWorld w;
        auto s = solid_at({2, 2, 0});
        s.shape = outline(spiked);
        s.base = 0;
        s.top = -3;
        w.add_static_solids(1, s, "building");
        ASSERT_TRUE(w.has_static_solids(1));
        EXPECT_NEAR(*from_above(w, 3, 4.15), -3, 1e-3);    // a wall, 0.4 m thick on the outline
        EXPECT_NEAR(*from_above(w, 2, 4.05), -3, 1e-3);    // the roof slab reaches the spike
        EXPECT_FALSE(from_above(w, 2, 4.15));              // no wall on the short edges
        EXPECT_NEAR(*from_west(w, 2, -1.5), -0.2, 1e-3);   // the west wall's outer face
        EXPECT_NEAR(*from_above(w, 2, 2), -3, 1e-3);
        // A held key keeps its body, whatever comes with it.
        w.add_static_solids(1, solid_at({50, 50, 0}), "rock");
        EXPECT_NEAR(*from_above(w, 2, 2), -3, 1e-3);
        EXPECT_EQ(BodyWorldProbe::cast_ray(w, {2, 2, -50}, {2, 2, 50})->kind, "building");
        EXPECT_EQ(w.static_solid_keys(), (std::vector<std::uint64_t>{1}));
        w.remove_static_solids(1);
        EXPECT_FALSE(from_above(w, 2, 2));
        EXPECT_TRUE(w.static_solid_keys().empty());
    }
    {
        // Top equal to base: no walls, only the roof slab below the top.
        BodyWorld w;
        auto s = solid_at({0, 0, 0});
        s.shape = outline({0, 0, 4, 0, 4, 4, 0, 4});
        s.base = s.top = -1;
        w.add_static_solids(1, s, "prop");
        EXPECT_NEAR(*from_above(w, 2, 2), -1, 1e-3);
        EXPECT_FALSE(from_above(w, 2, 4.1));
        EXPECT_NEAR(*from_west(w, 2, -0.85), 0, 1e-3);
        EXPECT_FALSE(from_west(w, 2, -0.65));
    }
}

TEST(BodyShapes, LowFootprintSolidIsSolidAllRound) {
    // 4 cm tall: its walls are thinner than the usual rounding.
    auto low = [](double base) {
        auto s = solid_at({0, 0, base});
        s.shape = outline({-2, -2, 2, -2, 2, 2, -2, 2});
        s.base = base;
        s.top = base - 0.04;
        return s;
    };
    {
        BodyWorld w;
        w.add_static_solids(1, low(0), "house");
        auto box = cube(0.5, {0, 0, -1.5});
        box.restitution = 0;
        ASSERT_TRUE(w.add_entity(1, box));
        run(w, 3);
        EXPECT_NEAR(w.pose(1)->position[2], -0.54, 0.002);
    }
    {
        // A hovering box pushed west against the east side stops at the
        // wall's outer face, 0.2 m outside the outline.
        BodyWorld w;
        w.add_static_solids(1, low(-2), "house");
        auto box = cube(0.5, {0, 3.5, -2.02});
        box.restitution = 0;
        ASSERT_TRUE(w.add_entity(1, box));
        w.add_force(1, {0, -20, -98.1}, {0, 0, 0}, std::nullopt, 10);
        run(w, 3);
        EXPECT_NEAR(w.pose(1)->position[1], 2.7, 0.002);
    }
}

TEST(BodyShapes, TerrainTilesUseEverySample) {
    const int size = 641;
    const double step = 15, n0 = 2880, e0 = -1920, half = (size - 1) / 2.0 * step;
    std::vector<double> down(static_cast<std::size_t>(size) * size);
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j)
            down[i * size + j] = 30 * std::sin(i / 37.0) * std::cos(j / 53.0) + 0.01 * i - 0.02 * j - 100;
    const kvo::Terrain hills(n0, e0, step, size, down);
    BodyWorld w;
    w.add_terrain_tile(3, hills);
    ASSERT_TRUE(w.has_terrain_tile(3));
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> node(0, size - 1);
    for (int k = 0; k < 1000; ++k) {
        int i = node(rng), j = node(rng);
        if (k < 20) i = size - 1;
        if (k >= 20 && k < 40) j = size - 1;
        // A ray right on the field's outer edge can slip past it: nudge those inwards.
        const double n = n0 - half + i * step - (i == size - 1 ? 1e-5 : 0);
        const double e = e0 - half + j * step - (j == size - 1 ? 1e-5 : 0);
        const auto hit = BodyWorldProbe::cast_ray(w, {n, e, -1000}, {n, e, 1000});
        ASSERT_TRUE(hit) << i << " " << j;
        EXPECT_NEAR(hit->point[2], down[i * size + j], 1e-3) << i << " " << j;
        EXPECT_EQ(hit->kind, "");
    }
    // A flat tile: a body dropped into the north-east strip rests on it.
    w.add_terrain_tile(3, plane_tile(n0, e0, step, size, -3));
    auto box = cube(0.5, {n0 + half - 5, e0 + half - 5, -5});
    box.restitution = 0;
    ASSERT_TRUE(w.add_entity(1, box));
    run(w, 3);
    EXPECT_NEAR(w.pose(1)->position[2], -3.5, 0.002);
    // Too small to build: the key's tile still goes.
    w.add_terrain_tile(3, plane_tile(0, 0, 1, 3, 0));
    EXPECT_FALSE(w.has_terrain_tile(3));
    w.add_terrain_tile(4, plane_tile(0, 0, 1, 5, -2));
    for (const auto& [n, e] : {std::pair{1.99999, 1.99999}, std::pair{-2.0, -2.0}, std::pair{0.5, -1.5}}) {
        const auto hit = BodyWorldProbe::cast_ray(w, {n, e, -50}, {n, e, 50});
        ASSERT_TRUE(hit) << n << " " << e;
        EXPECT_NEAR(hit->point[2], -2, 1e-6) << n << " " << e << " " << hit->entity << hit->kind;
    }
}

}  // namespace
