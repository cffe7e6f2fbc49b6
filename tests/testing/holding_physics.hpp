#pragma once
// Physics stand-ins for host tests, benchmarks and fuzzing that need a body
// world but not its simulation.
#include <cstdint>
#include <map>
#include <vector>

#include "service/body_physics.hpp"

namespace zwtest {

// Takes every command and does nothing with it.
class IdlePhysics : public kvo::world_host::IBodyPhysics {
public:
    void add(std::uint64_t, const Body&) override {}
    void remove(std::uint64_t) override {}
    void owner_pose(std::uint64_t, const kvo::wp::Pose&) override {}
    void teleport(std::uint64_t, const kvo::wp::Pose&) override {}
    void force(const kvo::wp::Force&) override {}
    void impulse(const kvo::wp::Impulse&) override {}
    void velocity(const kvo::wp::Velocity&) override {}
    void drive(const kvo::wp::Drive&) override {}
    std::vector<BodyState> states() override { return {}; }
    std::vector<ContactEvent> take_events() override { return {}; }
};

// Holds each body as the physics service's queue does until it is built:
// a copy of what the host handed over, dropped on remove.
class HoldingPhysics : public IdlePhysics {
public:
    std::map<std::uint64_t, Body> bodies;
    void add(std::uint64_t id, const Body& body) override { bodies.insert_or_assign(id, body); }
    void remove(std::uint64_t id) override { bodies.erase(id); }
};

}  // namespace zwtest
