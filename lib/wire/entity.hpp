#pragma once
// An entity's description: its name, model, a tree of named nodes (each with
// a pose, a parent and an optional joint), cameras with their effects, the
// inputs it accepts, whether it outlives its owner, its solid (kept as
// received) and its physics.
//
// read_entity checks everything against the session limits and raises
// ProtocolError ("limit" for too many joints or cameras, "bad_message" for
// everything else); the first fault ends the read and nothing is kept.
// write_entity raises nothing. No shared state: any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/entity_model.hpp"
#include "wire/entity_physics.hpp"
#include "wire/motion.hpp"
#include "wire/protocol.hpp"

namespace kvo::wp {

// A jointed node takes one joint value in every pose of its entity; a fixed
// joint takes none.
enum class JointType : std::uint32_t { fixed = 0, hinge = 1, slider = 2, spin = 3 };

// One node of an entity.
struct EntityPart {
    std::string name;    // unique among the nodes, never empty
    std::string parent;  // empty, or a node earlier in the list
    Pose pose;
    JointType joint_type = JointType::fixed;
    Vec3 joint_axis{0.0, 0.0, 1.0};  // not normalised; non-zero unless fixed
    Model model;

    bool operator==(const EntityPart&) const = default;
};

struct Effect {
    std::string type;
    nlohmann::json params = nlohmann::json::object();  // the effect object without "type"

    bool operator==(const Effect&) const = default;
};

struct Camera {
    std::string name;  // unique among the cameras, never empty
    std::string node;  // empty, or one of the entity's nodes
    Pose pose;
    double fov_deg = 60.0;  // 1…179
    double near = 0.05;     // > 0
    double far = 0.0;       // 0, or above near
    std::vector<Effect> effects;
    bool capture_mouse = false;

    bool operator==(const Camera&) const = default;
};

// One input the entity accepts: exactly one of key and axis is set.
struct EntityItem {
    std::string action;  // unique among the inputs, never empty
    std::string label;   // the action when not given
    std::string key;
    std::string axis;

    bool operator==(const EntityItem&) const = default;
};

struct Entity {
    std::string name;  // never empty
    std::string kind;  // the sender's own word
    std::optional<std::string> label;
    Model model;  // kind none: no model
    std::vector<EntityPart> nodes;
    std::vector<Camera> cameras;
    std::vector<EntityItem> inputs;
    nlohmann::json solid;  // null or an object, kept as received
    std::optional<Pose> pose;
    bool persist = false;
    std::optional<Physics> physics;

    Entity();
    Entity(const Entity&);
    Entity(Entity&&) noexcept;
    Entity& operator=(const Entity&);
    Entity& operator=(Entity&&) noexcept;
    ~Entity();

    bool operator==(const Entity&) const = default;
};

// Reads a description; only max_joints and max_cameras of the limits count.
Entity read_entity(const nlohmann::json& value, const Limits& limits);

// Writes what is set: a fixed joint's object and empty lists are left out,
// physics always in its object form.
nlohmann::json write_entity(const Entity& entity);

// The number of nodes whose joint is not fixed.
std::size_t joint_count(const Entity& entity);

}  // namespace kvo::wp
