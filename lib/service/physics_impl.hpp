#pragma once
// The physics thread's state: the body world and what the service keeps
// about its bodies and the regions under them. Only the physics thread
// touches it (commands reach it through PhysicsService::enqueue).
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>

#include "service/body_world.hpp"
#include "service/physics_builds.hpp"
#include "service/physics_service.hpp"
#include "service/static_bodies.hpp"

namespace kvo::world_service {

struct PhysicsService::Impl {
    // Where an owner-driven body is moved to on every step.
    struct Target {
        std::array<double, 3> position{};
        std::array<double, 4> rotation{1.0, 0.0, 0.0, 0.0};  // [w, x, y, z]
    };

    world_physics::BodyWorld world;
    std::map<std::uint64_t, std::int32_t> modes;  // every body made, with its Body's mode as given
    std::map<std::uint64_t, Target> targets;      // owner-driven bodies
    std::map<std::uint64_t, bool> recorded_asleep;  // the asleep flag of the last state recorded
    std::map<std::uint64_t, std::unique_ptr<RegionSolids>> regions;  // by region key
    StaticGathers gathers;
    // Bodies whose shapes the crew is making, with the add they are for
    // (a newer add of the body may wait for it in the queue).
    struct Build {
        std::uint64_t ticket = 0;
        world_host::BodyMode mode{};  // the add's Body's mode as given
        std::shared_ptr<ShapeBuild> job;
    };
    std::map<std::uint64_t, Build> builds;
    // Set by an add command whose shapes are not ready yet: the turn keeps
    // it, and the body's later commands, for the next turn.
    bool waiting = false;
    std::uint64_t made = 0;  // bodies made, counted for the turn's rebuilds
    int crew_threads = 1;
    std::function<void()> crew_probe;
    std::unique_ptr<ShapeCrew> crew;  // made with the first build
    // The physics thread's stop (never asked for without a thread): long
    // work looks at it and ends early, so a stop joins promptly.
    std::stop_token stop;
};

// The body world's description of a Body: the planes of each convex piece,
// the motion (0 simulated, 1 owner-driven, 2 static) and the vehicle. Once
// `stop` is asked for, the pieces are left out.
world_physics::BodyWorld::EntitySpec entity_spec(const world_host::IBodyPhysics::Body& body,
                                                 const std::stop_token& stop = {});

}  // namespace kvo::world_service
