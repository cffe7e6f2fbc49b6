// Wheeled vehicles: axle pairing, driving, steering, braking, the handbrake
// on a slope and the wheel states the poses report.
#include <gtest/gtest.h>

#include <cmath>

#include "service/body_world_fixture.hpp"
#include "service/body_world_vehicle.hpp"

namespace {

using namespace bwt;
using kvo::world_physics::vehicle_axles;

BodyWorld::WheelSpec wheel(double n, double e, bool drive = true) {
    BodyWorld::WheelSpec w;
    w.position = {n, e, 0.3};
    w.drive = drive;
    return w;
}

// Expected entries are indices into the wheel list, with -1 for a missing partner, and the axles
// run from south to north. In the second case the wheels at 1.0 and 1.1 pair up, the one at east
// -0.5 being the left, which gives {2, 1}; the wheel at 2.0 is too far off and stands alone as {0,
// -1}.
TEST(VehicleAxles, PairingTable) {
    struct Case {
        const char* name;
        std::vector<BodyWorld::WheelSpec> wheels;
        std::vector<std::array<int, 2>> axles;  // left, right
    };
    const Case cases[] = {
        {"four at +-1.2, +-0.8",
         {wheel(1.2, -0.8), wheel(1.2, 0.8), wheel(-1.2, -0.8), wheel(-1.2, 0.8)},
         {{2, 3}, {0, 1}}},
        {"1.0, 1.1 and 2.0", {wheel(2.0, 0), wheel(1.1, 0.5), wheel(1.0, -0.5)}, {{2, 1}, {0, -1}}},
        {"equal easts: the later is left", {wheel(0, 0), wheel(0.1, 0)}, {{1, 0}}},
        {"undriven wheels stay out", {wheel(0, 0, false), wheel(3, 0), wheel(3, 1, false)}, {{1, -1}}},
        {"none driven", {wheel(0, 0, false)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto axles = vehicle_axles(c.wheels);
        ASSERT_EQ(axles.size(), c.axles.size());
        for (std::size_t i = 0; i < axles.size(); ++i) {
            EXPECT_EQ(axles[i].left, c.axles[i][0]) << i;
            EXPECT_EQ(axles[i].right, c.axles[i][1]) << i;
            // The torque is shared evenly: two axles get 0.5 each. With no driven wheel there are
            // no axles, so the loop and its division are not reached.
            EXPECT_DOUBLE_EQ(axles[i].torque_ratio, 1.0 / static_cast<double>(axles.size()));
        }
    }
}

double speed(const BodyWorld::BodyPose& p) { return std::hypot(p.velocity[0], p.velocity[1]); }

TEST(Vehicle, DrivesSteersAndBrakes) {
    BodyWorld w;
    ASSERT_TRUE(w.add_entity(1, car({0, 0, -0.8})));
    // Two seconds let the car settle before its wheels are read. In each wheel state, [1] is the
    // steering angle in radians and [2] the rolling rate, positive when driving forward.
    run(w, 2);
    auto p = *w.pose(1);
    ASSERT_EQ(p.wheels.size(), 4u);
    for (const auto& wh : p.wheels) {
        EXPECT_GE(wh[0], 0.02f);
        EXPECT_LE(wh[0], 0.25f);
        EXPECT_EQ(wh[1], 0.0f);
    }
    // Throttle: north past 10 m/s within 10 s, wheels rolling forward.
    w.drive(1, 1, 0, 0, 0);
    double reached = -1;
    for (int i = 1; i <= 600 && reached < 0; ++i) {
        w.step(kDt);
        if (w.pose(1)->velocity[0] > 10) reached = i * kDt;
    }
    EXPECT_GT(reached, 0.0) << "not at 10 m/s within 10 s";
    p = *w.pose(1);
    EXPECT_NEAR(heading(p.rotation), 0.0, 0.02);
    EXPECT_LT(std::fabs(p.velocity[1]), 0.2);
    for (const auto& wh : p.wheels) EXPECT_GT(wh[2], 0.0f);
    // Coasting, the wheels roll with the ground.
    w.drive(1, 0, 0, 0, 0);
    // The throttle has to be off here, since a driven wheel may slip. Rolling without slip on a
    // 0.33 m radius, 10 m/s gives about 30.3 rad/s, with 2 % or 0.6 rad/s allowed.
    run(w, 1);
    p = *w.pose(1);
    for (const auto& wh : p.wheels) EXPECT_NEAR(wh[2], p.velocity[0] / 0.33, 0.02 * p.velocity[0] / 0.33);
    // Steering right: the heading turns from north towards east.
    w.drive(1, 0.2, 1, 0, 0);
    run(w, 1);
    p = *w.pose(1);
    EXPECT_GT(heading(p.rotation), 0.2);
    // Full steering input means 35 degrees, about 0.611 rad, and only the first two wheels of the
    // car take it.
    const float steer = static_cast<float>(35 * 3.14159265358979 / 180);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p.wheels[k][1], k < 2 ? steer : 0.0f, 1e-6) << k;
    // Braking stops it.
    w.drive(1, 0, 0, 1, 0);
    run(w, 4);
    EXPECT_LT(speed(*w.pose(1)), 0.05);
}

TEST(Vehicle, HandbrakeOnASlope) {
    // A 10 % slope rising to the north; the car faces uphill.
    struct Case {
        const char* name;
        bool handbrake_wheels;
        double handbrake;
        bool holds;
    };
    for (const Case& c : {Case{"held", true, 1, true}, Case{"released", true, 0, false},
                          Case{"no handbrake wheels", false, 1, false}}) {
        SCOPED_TRACE(c.name);
        BodyWorld w;
        w.add_terrain_tile(1, plane_tile(0, 0, 2, 101, 0, -0.1));
        auto spec = car({0, 0, -0.8});
        if (!c.handbrake_wheels)
            for (auto& wh : spec.wheels) wh.handbrake = false;
        ASSERT_TRUE(w.add_entity(1, spec));
        w.drive(1, 0, 0, 0, c.handbrake);
        run(w, 2);
        // Taken after 2 s so that settling onto the slope is not counted. North is uphill, so a
        // positive difference is a roll downhill.
        const double start = w.pose(1)->position[0];
        run(w, 5);
        const double moved = start - w.pose(1)->position[0];
        if (c.holds) {
            EXPECT_LT(std::fabs(moved), 0.01);
        } else {
            // Rolling freely at about 0.98 m/s^2, a car would cover some 12 m in 5 s from rest, so
            // 2 m leaves room for losses.
            EXPECT_GT(moved, 2.0);
        }
    }
}

TEST(Vehicle, InputsSleepModesAndRemoval) {
    BodyWorld w;
    ASSERT_TRUE(w.add_entity(1, car({0, 0, -0.8})));
    ASSERT_TRUE(w.add_entity(2, cube(0.5, {10, 0, -0.5})));
    w.drive(2, 1, 1, 1, 1);  // no vehicle: nothing
    EXPECT_FALSE(BodyWorldProbe::driver_input(w, 2));
    double slept = -1;
    for (int i = 1; i <= 600 && slept < 0; ++i) {
        w.step(kDt);
        if (w.pose(1)->sleeping) slept = i * kDt;
    }
    ASSERT_GT(slept, 0.0) << "a parked car falls asleep";
    // An all-zero input must leave a sleeping car asleep, while the nonzero one after it wakes the
    // car.
    w.drive(1, 0, 0, 0, 0);
    EXPECT_TRUE(w.pose(1)->sleeping);
    w.drive(1, 2, -3, 5, -1);
    // Throttle and steering are limited to -1..1, brake and handbrake to 0..1, so 2, -3, 5, -1 is
    // stored as 1, -1, 1, 0.
    EXPECT_EQ(*BodyWorldProbe::driver_input(w, 1), (std::array<double, 4>{1, -1, 1, 0}));
    EXPECT_FALSE(w.pose(1)->sleeping);
    w.step(kDt);
    EXPECT_NEAR(w.pose(1)->wheels[0][1], -35 * 3.14159265358979 / 180, 1e-6);  // turned left
    // Removing the entity takes its vehicle with it.
    w.remove(1);
    EXPECT_FALSE(w.has(1));
    run(w, 0.5);
    // A vehicle in owner-driven mode is a kinematic body without a vehicle.
    auto spec = car({0, 0, -0.8});
    spec.mode = 1;
    ASSERT_TRUE(w.add_entity(1, spec));
    EXPECT_FALSE(BodyWorldProbe::driver_input(w, 1));
    EXPECT_TRUE(w.pose(1)->wheels.empty());
    // The kinematic body reports a mass of 0 and gravity does not move it: half a second later it
    // still stands at -0.8.
    EXPECT_EQ(BodyWorldProbe::mass(w, 1)->mass, 0.0);
    run(w, 0.5);
    EXPECT_NEAR(w.pose(1)->position[2], -0.8, 1e-12);
}

}  // namespace
