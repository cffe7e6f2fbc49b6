// The body world: ground box and tiles, resting, commands and contact reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "service/body_world_fixture.hpp"
#include "structures/solid_source.hpp"

namespace {

using namespace bwt;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::optional<BodyWorldProbe::RayHit> down_ray(const BodyWorld& w, double n, double e) {
    return BodyWorldProbe::cast_ray(w, {n, e, -50}, {n, e, 50});
}

// A world solid of one box-shaped convex piece.
kvo::SolidObject box_solid(V3 centre, V3 half) {
    kvo::SolidObject s;
    s.x = centre[0];
    s.y = centre[1];
    s.z = centre[2];
    std::vector<kvo::HullPlane> planes;
    for (int a = 0; a < 3; ++a)
        for (double sgn : {1.0, -1.0}) {
            kvo::HullPlane p;
            (a == 0 ? p.nx : a == 1 ? p.ny : p.nz) = sgn;
            p.d = sgn * centre[a] + half[a];
            planes.push_back(p);
        }
    s.convexes.push_back(planes);
    return s;
}

TEST(BodyWorldGround, GroundBoxComesAndGoesWithTiles) {
    BodyWorld w;
    EXPECT_EQ(BodyWorldProbe::library_bodies(w), 0u);
    w.step(kDt);
    EXPECT_EQ(BodyWorldProbe::library_bodies(w), 1u);
    EXPECT_TRUE(BodyWorldProbe::ground_box(w));
    EXPECT_EQ(w.body_count(), 0u);
    for (const auto& [n, e] : {std::pair{0.0, 0.0}, std::pair{19000.0, -19000.0}}) {
        const auto hit = down_ray(w, n, e);
        ASSERT_TRUE(hit);
        EXPECT_NEAR(hit->point[2], 0.0, 1e-9);
        EXPECT_FALSE(hit->entity);
        EXPECT_EQ(hit->kind, "");
    }
    // A box resting on the ground box sleeps; a new tile wakes it.
    ASSERT_TRUE(w.add_entity(1, cube(0.5, {0, 0, -0.5})));
    run(w, 2.0);
    ASSERT_TRUE(w.pose(1)->sleeping);
    w.add_terrain_tile(7, plane_tile(0, 0, 2, 33, 0));
    EXPECT_FALSE(BodyWorldProbe::ground_box(w));
    EXPECT_TRUE(w.has_terrain_tile(7));
    EXPECT_FALSE(w.pose(1)->sleeping);
    EXPECT_EQ(BodyWorldProbe::library_bodies(w), 2u);  // the tile and the box
    w.step(kDt);
    EXPECT_FALSE(BodyWorldProbe::ground_box(w));
    w.remove_terrain_tile(7);
    EXPECT_FALSE(w.has_terrain_tile(7));
    EXPECT_FALSE(BodyWorldProbe::ground_box(w));  // back only with the next step
    w.step(kDt);
    EXPECT_TRUE(BodyWorldProbe::ground_box(w));
}

TEST(BodyWorldGround, DroppedBoxRestsSleepsAndReportsOnce) {
    struct Case {
        const char* name;
        bool tile;
        double ground;  // d of the ground
    };
    for (const Case& c : {Case{"ground box", false, 0.0}, Case{"terrain tile", true, -5.0}}) {
        SCOPED_TRACE(c.name);
        BodyWorld w;
        if (c.tile) w.add_terrain_tile(1, plane_tile(10, -20, 2, 65, c.ground));
        // Without restitution: a bouncing box would land twice, two contacts.
        auto box = cube(0.5, {10, -20, c.ground - 1.5});
        box.restitution = 0;
        ASSERT_TRUE(w.add_entity(42, box));
        double slept = -1;
        for (int i = 1; i <= 180 && slept < 0; ++i) {
            w.step(kDt);
            if (w.pose(42)->sleeping) slept = i * kDt;
        }
        EXPECT_GT(slept, 0.0) << "not asleep within 3 s";
        const auto p = w.pose(42);
        EXPECT_NEAR(p->position[2] + 0.5, c.ground, 0.002);
        const auto contacts = w.take_contacts();
        ASSERT_EQ(contacts.size(), 1u);
        EXPECT_EQ(contacts[0].entity_id, 42u);
        EXPECT_EQ(contacts[0].other, 0u);
        EXPECT_EQ(contacts[0].kind, "ground");
        EXPECT_LT(contacts[0].impulse[2], 0.0);
        EXPECT_LT(std::hypot(contacts[0].impulse[0], contacts[0].impulse[1]), 1e-6 * -contacts[0].impulse[2]);
        EXPECT_NEAR(contacts[0].at[2], c.ground, 0.2);
        EXPECT_TRUE(w.take_contacts().empty());
    }
}

TEST(BodyWorldGround, FastFallingBoxesDoNotTunnelThroughATile) {
    // A drop of 30 m lands at about 24 m/s, 0.4 m per step: more than a small
    // box's own size, so a discrete step alone lets it pass through the tile.
    for (const double half : {0.5, 0.25, 0.1}) {
        SCOPED_TRACE(half);
        BodyWorld w;
        w.add_terrain_tile(1, plane_tile(0, 0, 15, 65, 0.0));
        for (int k = 0; k < 64; ++k) {
            auto box = cube(half, {-40.0 + 10.0 * (k % 8) + 0.37 * k, -40.0 + 10.0 * (k / 8) + 0.21 * k, -30.0});
            box.restitution = 0;
            ASSERT_TRUE(w.add_entity(100 + k, box));
        }
        run(w, 5.0);
        int through = 0;
        for (int k = 0; k < 64; ++k) {
            const auto p = w.pose(100 + k);
            ASSERT_TRUE(p.has_value());
            if (!(std::abs(p->position[2] + half) < 0.05)) ++through;
        }
        EXPECT_EQ(through, 0);
    }
}

TEST(BodyWorldContacts, TwoEntitiesGiveOppositeImpulsesWithTheLargerRestitution) {
    BodyWorld w;
    auto a = cube(0.5, {0, -1.5, -50});
    a.restitution = 0.2;
    a.mass_kg = 10;
    auto b = cube(0.5, {0, 1.5, -50});
    b.restitution = 0.5;
    b.mass_kg = 30;
    ASSERT_TRUE(w.add_entity(1, a));
    ASSERT_TRUE(w.add_entity(2, b));
    w.set_velocity(1, V3{0, 3, 0}, std::nullopt);
    w.set_velocity(2, V3{0, -3, 0}, std::nullopt);
    std::vector<BodyWorld::Contact> got;
    double approach = 0;
    for (int i = 0; i < 60 && got.empty(); ++i) {
        approach = w.pose(1)->velocity[1] - w.pose(2)->velocity[1];
        w.step(kDt);
        got = w.take_contacts();
    }
    ASSERT_EQ(got.size(), 2u);
    // The step damps the velocities once before the bodies meet.
    const double s = approach * std::pow(1 - 0.05, kDt);
    const double expected = 1.5 * s / (1.0 / 10 + 1.0 / 30);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[0].impulse[k] + got[1].impulse[k], 0.0, 1e-9);
    for (const auto& c : got) {
        EXPECT_EQ(c.kind, "entity");
        EXPECT_EQ(c.other, c.entity_id == 1 ? 2u : 1u);
        EXPECT_NEAR(norm(c.impulse), expected, 1e-3 * expected);
        // Body 1 is pushed west (negative east), body 2 east.
        EXPECT_EQ(c.impulse[1] < 0, c.entity_id == 1);
    }
}

TEST(BodyWorldContacts, KinematicAndStaticCases) {
    // A kinematic body driven through the ground and a static solid reports nothing.
    {
        BodyWorld w;
        w.add_static_solids(5, box_solid({0, 3, -1}, {0.5, 0.5, 0.5}), "house");
        ASSERT_TRUE(w.add_entity(1, cube(0.5, {0, 0, -0.3}, 1)));
        for (int i = 1; i <= 300; ++i) {
            w.move_kinematic(1, {0, i * kDt, -0.3}, {1, 0, 0, 0}, kDt);
            w.step(kDt);
        }
        EXPECT_NEAR(w.pose(1)->position[1], 5.0, 1e-9);
        EXPECT_TRUE(w.take_contacts().empty());
    }
    // Striking a dynamic body: one record for each entity.
    {
        BodyWorld w;
        ASSERT_TRUE(w.add_entity(2, cube(0.5, {0, 3, -0.5})));
        run(w, 1.0);
        w.take_contacts();
        ASSERT_TRUE(w.add_entity(1, cube(0.5, {0, 0, -0.6}, 1)));
        std::vector<BodyWorld::Contact> got;
        for (int i = 1; i <= 120 && got.empty(); ++i) {
            w.move_kinematic(1, {0, 2 * i * kDt, -0.6}, {1, 0, 0, 0}, kDt);
            w.step(kDt);
            got = w.take_contacts();
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].entity_id + got[1].entity_id, 3u);
        for (const auto& c : got) {
            EXPECT_EQ(c.kind, "entity");
            // Only the dynamic body's mass counts: (1 + 0.2) * 2 m/s * 10 kg.
            EXPECT_NEAR(norm(c.impulse), 24.0, 0.5);
        }
    }
}

TEST(BodyWorldContacts, KindsAndQuietPairs) {
    // A body landing on a static solid of kind "tree".
    {
        BodyWorld w;
        w.add_static_solids(9, box_solid({0, 0, -0.5}, {1, 1, 0.5}), "tree");
        auto box = cube(0.25, {0, 0, -2});
        box.restitution = 0;
        ASSERT_TRUE(w.add_entity(3, box));
        run(w, 2.0);
        const auto got = w.take_contacts();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, "tree");
        EXPECT_EQ(got[0].other, 0u);
        EXPECT_NEAR(w.pose(3)->position[2], -1.25, 0.002);
    }
    // Static bodies overlapping each other never meet.
    {
        BodyWorld w;
        w.add_static_solids(9, box_solid({0, 0, 0}, {1, 1, 1}), "rock");
        ASSERT_TRUE(w.add_entity(3, cube(0.5, {0.5, 0, 0}, 2)));
        w.add_terrain_tile(1, plane_tile(0, 0, 1, 9, -0.2));
        w.add_terrain_tile(2, plane_tile(1, 0, 1, 9, -0.1));
        run(w, 1.0);
        EXPECT_TRUE(w.take_contacts().empty());
    }
    // Bodies touching while they move apart report nothing.
    {
        BodyWorld w;
        w.step(kDt);
        ASSERT_TRUE(w.add_entity(4, cube(0.5, {0, 0, -0.5})));
        w.set_velocity(4, V3{0, 0, -5}, std::nullopt);
        run(w, 0.3);
        EXPECT_TRUE(w.take_contacts().empty());
    }
}

TEST(BodyWorldCommands, HeldForces) {
    const V3 up_hover{0, 0, -98.1};  // carries the 10 kg cube
    // Held for 5 s at most, then the body falls.
    {
        BodyWorld w;
        ASSERT_TRUE(w.add_entity(1, cube(0.5, {0, 0, -20})));
        w.add_force(1, up_hover, {0, 0, 0}, std::nullopt, 10);
        run(w, 4.9);
        EXPECT_NEAR(w.pose(1)->position[2], -20, 1e-6);
        EXPECT_FALSE(w.pose(1)->sleeping);
        run(w, 1.0);
        EXPECT_GT(w.pose(1)->position[2], -19.5);
    }
    // hold -1 acts for one step; a second force replaces the first; a force
    // for an id without a body never acts, even once the body exists.
    struct Case {
        const char* name;
        bool replace;
        bool before_body;
        double first_dv;  // change of the down velocity over the first step
    };
    for (const Case& c : {Case{"one step", false, false, (9.81 - 60) * kDt}, Case{"replaced", true, false, 9.81 * kDt},
                          Case{"no body yet", false, true, 9.81 * kDt}}) {
        SCOPED_TRACE(c.name);
        BodyWorld w;
        if (c.before_body) w.add_force(1, {0, 0, -600}, {0, 0, 0}, std::nullopt, -1);
        ASSERT_TRUE(w.add_entity(1, cube(0.5, {0, 0, -20})));
        if (!c.before_body) w.add_force(1, {0, 0, -600}, {0, 0, 0}, std::nullopt, -1);
        if (c.replace) w.add_force(1, {0, 0, 0}, {0, 0, 0}, std::nullopt, 10);
        w.step(kDt);
        const double v1 = w.pose(1)->velocity[2];
        EXPECT_NEAR(v1, c.first_dv, 2e-3);
        w.step(kDt);
        EXPECT_NEAR(w.pose(1)->velocity[2] - v1, 9.81 * kDt, 2e-3);
    }
}

TEST(BodyWorldCommands, VelocityRateKinematicMoveAndTeleport) {
    BodyWorld w;
    // A rate about the body's axes turns into world axes: +d of a body rolled
    // 90 degrees about north is world -e.
    const double h = std::sqrt(0.5);
    auto s = cube(0.5, {0, 0, -100});
    s.rotation = {h, h, 0, 0};
    ASSERT_TRUE(w.add_entity(1, s));
    w.set_velocity(1, std::nullopt, V3{0, 0, 1});
    const auto before = w.pose(1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(before->rate[k], k == 2 ? 1.0 : 0.0, 1e-9);
    w.step(kDt);
    const auto after = w.pose(1);
    // Rotation between the two poses: q1 * q0^-1, axis times angle over dt.
    const Q4 a = after->rotation, b = {before->rotation[0], -before->rotation[1], -before->rotation[2],
                                       -before->rotation[3]};
    const Q4 d = {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
                  a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
                  a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
                  a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
    const double scale = 2 * std::acos(std::min(1.0, std::fabs(d[0]))) / std::sqrt(1 - d[0] * d[0]) / kDt *
                         (d[0] < 0 ? -1 : 1);
    EXPECT_NEAR(d[1] * scale, 0.0, 1e-3);
    EXPECT_NEAR(d[2] * scale, -1.0, 1e-3);
    EXPECT_NEAR(d[3] * scale, 0.0, 1e-3);

    // Kinematic moves: the body stands at the target, moving at the speed
    // of the move over max(dt, 0.001) s.
    for (const auto& [dt, speed] : {std::pair{0.0, 10.0}, std::pair{kDt, 0.6}}) {
        ASSERT_TRUE(w.add_entity(2, cube(0.5, {0, 50, -100}, 1)));
        w.move_kinematic(2, {0.01, 50, -100}, {1, 0, 0, 0}, dt);
        w.step(kDt);
        EXPECT_NEAR(w.pose(2)->position[0], 0.01, 1e-12);
        EXPECT_NEAR(w.pose(2)->velocity[0], speed, 1e-9);
    }

    // Teleport leaves a moving body at rest at the new pose.
    w.set_velocity(1, V3{3, 2, 1}, V3{1, 1, 1});
    w.step(kDt);
    const Q4 q{0.5, 0.5, 0.5, 0.5};
    w.teleport(1, {7, 8, -90}, q);
    const auto t = w.pose(1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(t->position[k], (V3{7, 8, -90})[k], 1e-9);
        EXPECT_EQ(t->velocity[k], 0.0);
        EXPECT_EQ(t->rate[k], 0.0);
    }
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(t->rotation[k], q[k], 1e-9);
}

TEST(BodyWorldCommands, PosesListDynamicBodiesOnly) {
    BodyWorld w;
    ASSERT_TRUE(w.add_entity(3, cube(0.5, {0, 0, -5}, 2)));
    ASSERT_TRUE(w.add_entity(2, cube(0.5, {0, 3, -5}, 1)));
    ASSERT_TRUE(w.add_entity(1, cube(0.5, {0, 6, -5}, 0)));
    ASSERT_TRUE(w.add_entity(4, cube(0.5, {0, 9, -5}, 0)));
    EXPECT_EQ(w.body_count(), 4u);
    const auto all = w.poses();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, 1u);
    EXPECT_EQ(all[1].id, 4u);
    EXPECT_TRUE(w.pose(2));
    EXPECT_TRUE(w.pose(3));
    EXPECT_FALSE(w.pose(5));
    w.remove(1);
    EXPECT_FALSE(w.has(1));
    EXPECT_EQ(w.poses().size(), 1u);
}

TEST(BodyWorldCommands, NonFiniteInputIsIgnored) {
    BodyWorld w;
    auto bad_pos = cube(0.5, {kNaN, 0, -5});
    auto bad_rot = cube(0.5, {0, 0, -5});
    bad_rot.rotation = {1, kNaN, 0, 0};
    auto bad_point = cube(0.5, {0, 0, -5});
    bad_point.hulls[0][3][1] = std::numeric_limits<double>::infinity();
    auto bad_mass = cube(0.5, {0, 0, -5});
    bad_mass.mass_kg = kNaN;
    for (const auto* s : {&bad_pos, &bad_rot, &bad_point, &bad_mass}) EXPECT_FALSE(w.add_entity(1, *s));
    EXPECT_FALSE(w.has(1));
    ASSERT_TRUE(w.add_entity(1, cube(0.5, {0, 0, -5})));
    w.teleport(1, {kNaN, 0, 0}, {1, 0, 0, 0});
    w.add_force(1, {kNaN, 0, 0}, {0, 0, 0}, std::nullopt, 1);
    w.add_impulse(1, {0, kNaN, 0}, std::nullopt);
    w.set_velocity(1, V3{0, 0, kNaN}, std::nullopt);
    w.step(kNaN);
    w.step(-1);
    const auto p = w.pose(1);
    EXPECT_EQ(p->position[0], 0.0);
    EXPECT_EQ(p->position[2], -5.0);
    EXPECT_EQ(norm(p->velocity), 0.0);
    // A rotation of length 0 counts as the identity.
    w.teleport(1, {1, 2, -5}, {0, 0, 0, 0});
    EXPECT_EQ(w.pose(1)->rotation, (Q4{1, 0, 0, 0}));
}

TEST(BodyWorldCommands, BodyLimit) {
    BodyWorld w;
    // Spread over a grid: bodies piled on one spot would make every insertion
    // meet all the others in the broad phase.
    auto spec = cube(0.5, {0, 0, -5}, 2);
    for (std::uint64_t id = 1; id <= 65536; ++id) {
        spec.position = {2.0 * static_cast<double>(id % 256), 2.0 * static_cast<double>(id / 256), -5};
        ASSERT_TRUE(w.add_entity(id, spec)) << id;
    }
    EXPECT_FALSE(w.add_entity(65537, spec));
    EXPECT_FALSE(w.has(65537));
    w.add_static_solids(1, box_solid({0, 0, 0}, {1, 1, 1}), "rock");
    EXPECT_FALSE(w.has_static_solids(1));
    w.step(kDt);  // no room for the ground box either
    EXPECT_FALSE(BodyWorldProbe::ground_box(w));
    EXPECT_EQ(w.body_count(), 65536u);
}

}  // namespace
