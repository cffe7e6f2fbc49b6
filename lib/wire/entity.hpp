#pragma once
// An entity's description: its name, model, a tree of named nodes (each with
// a pose, a parent and an optional joint), cameras with their effects, the
// inputs it accepts, whether it outlives its owner, its solid (the object
// received, held compactly: entity_solid.hpp) and its physics.
//
// read_entity checks everything against the session limits and raises
// ProtocolError ("limit" for too many joints or cameras, "bad_message" for
// everything else); the first fault ends the read and nothing is kept.
// EntityChangeReader reads the members of one update item the same way.
// write_entity raises nothing. No shared state: any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/entity_model.hpp"
#include "wire/entity_physics.hpp"
#include "wire/entity_solid.hpp"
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
    Solid solid;  // null or an object, written back as received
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

// The members one update item names, each read and checked; the members it
// leaves out are unset.
struct EntityChange {
    std::optional<std::string> name;
    std::optional<std::string> kind;
    std::optional<std::string> label;
    std::optional<Model> model;
    std::optional<std::vector<EntityPart>> nodes;
    std::optional<std::vector<Camera>> cameras;
    std::optional<std::vector<EntityItem>> inputs;
    std::optional<Solid> solid;  // null: no solid
    std::optional<std::optional<Pose>> pose;
    std::optional<bool> persist;
    std::optional<std::optional<Physics>> physics;
};

// Reads update items against one description. An item's change is what
// read_entity would make of the description with the item's top-level
// members put in whole (the same faults, in the same order), without
// writing or copying the description: the members the item leaves out are
// looked at again only where a named one bears on them (the cameras' nodes
// against new nodes, a server physics against a new solid). The reader
// keeps an index of the description's node names once an item needs it, so
// each item costs about its own size. `current` must outlive the reader and
// stay unchanged while it is used; not for use by two threads at once.
class EntityChangeReader {
public:
    EntityChangeReader(const Entity& current, const Limits& limits);
    // The change an item (a JSON object) asks for.
    EntityChange read(const nlohmann::json& item);

private:
    const Entity* current_;
    Limits limits_;
    std::optional<std::unordered_set<std::string_view>> node_names_;  // of *current_
};

// Puts the change's members into the description, replacing them whole.
void apply_entity_change(Entity& entity, EntityChange change);

}  // namespace kvo::wp
