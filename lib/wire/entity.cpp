/*
 * Reads an entity's JSON into checked structs and writes such structs back as JSON. Full
 * descriptions and update items share one reader, read_members, which fills an EntityChange.
 * read_entity puts that change into a default Entity, while EntityChangeReader::read hands it to
 * the caller, to be put in later with apply_entity_change. Sets of names grow as each list is
 * read; they enforce unique names and let cameras and child nodes refer only to nodes already
 * known. Reading order matters: nodes come before cameras and the solid before the physics, since
 * the later member is checked against the earlier one.
 */
#include "wire/entity.hpp"

#include <cmath>
#include <string_view>
#include <unordered_set>

namespace kvo::wp {

using nlohmann::json;

// Defaulted here and only declared in the header, so the member-wise copies are generated in this
// file alone.
Entity::Entity() = default;
Entity::Entity(const Entity&) = default;
Entity::Entity(Entity&&) noexcept = default;
Entity& Entity::operator=(const Entity&) = default;
Entity& Entity::operator=(Entity&&) noexcept = default;
Entity::~Entity() = default;

namespace {

// Names seen so far, as views into the JSON being read (it outlives the read).
using NameSet = std::unordered_set<std::string_view>;

// Indexed by the JointType value: read_joint casts the index found here to the enum and node_json
// looks the name up by it, so the order must stay that of the enum.
constexpr std::string_view kJointNames[] = {"fixed", "hinge", "slider", "spin"};

// Fills the joint fields of a node that still holds its defaults, so an axis that is not given
// stays (0, 0, 1).
void read_joint(const json& value, EntityPart& node) {
    const std::string& type = need_string(value, "type");
    int index = -1;
    for (int i = 0; i < 4; ++i)
        if (type == kJointNames[i]) index = i;
    if (index < 0) fail(ErrorCode::bad_message, "joint type is fixed, hinge, slider or spin");
    node.joint_type = static_cast<JointType>(index);
    node.joint_axis = vec3_or(value, "axis", node.joint_axis);
    const Vec3& a = node.joint_axis;
    // The axis is stored as sent, not normalised: (0, 0, 2) passes and keeps length 2, while (0,
    // 0, 1e-10) fails. Writing the test as a negated >= also rejects a NaN length. A fixed joint
    // skips the test.
    if (node.joint_type != JointType::fixed && !(std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z) >= 1e-9))
        fail(ErrorCode::bad_message, "joint axis is zero");
}

// Reads one node and adds its name to `names`. Because a parent must already be in that set, the
// list order puts parents before children and a cycle cannot be formed.
EntityPart read_node(const json& value, NameSet& names) {
    EntityPart node;
    const std::string& name = need_string(value, "name");
    if (name.empty() || names.count(name)) fail(ErrorCode::bad_message, "node names must be unique and not empty");
    node.name = name;
    node.parent = string_or(value, "parent", "");
    // Only earlier nodes are in the set yet, and this node's own name is not.
    if (!node.parent.empty() && !names.count(node.parent))
        fail(ErrorCode::bad_message, "node " + node.name + ": parent " + node.parent + " is not an earlier node");
    node.pose.pos = vec3_or(value, "pos", node.pose.pos);
    node.pose.quat = read_quat(value);
    if (const json& joint = member(value, "joint"); !joint.is_null()) read_joint(joint, node);
    if (const json& model = member(value, "model"); !model.is_null())
        node.model = read_model(model, "node " + node.name + " model");
    // Added last, so that a node naming itself as parent has been refused above. The view is of
    // the JSON's string, not of node.name, whose characters can move with the node when it goes
    // into the list.
    names.insert(name);
    return node;
}

// Splits an effect into its type and the rest of its object; camera_json joins the two again.
Effect read_effect(const json& value) {
    Effect e;
    e.type = need_string(value, "type");
    e.params = value;
    e.params.erase("type");
    // Other effects are the participants' own and are carried unchecked.
    if (e.type == "interference") read_interference(e.params, Interference{});
    return e;
}

// Reads one camera. `nodes` must already hold the entity's whole node list, since a camera may sit
// on any of them.
Camera read_camera(const json& value, NameSet& cameras, const NameSet& nodes) {
    Camera c;
    const std::string& name = need_string(value, "name");
    if (name.empty() || cameras.count(name)) fail(ErrorCode::bad_message, "camera names must be unique and not empty");
    cameras.insert(name);
    c.name = name;
    c.node = string_or(value, "node", "");
    if (!c.node.empty() && !nodes.count(c.node)) fail(ErrorCode::bad_message, "camera " + c.name + ": no node " + c.node);
    c.pose.pos = vec3_or(value, "pos", c.pose.pos);
    c.pose.quat = read_quat(value);
    c.fov_deg = number_or(value, "fov_deg", c.fov_deg);
    // Both ends are allowed, and the negated form makes a NaN fail too.
    if (!(c.fov_deg >= 1.0 && c.fov_deg <= 179.0)) fail(ErrorCode::bad_message, "camera fov_deg is 1..179");
    c.near = number_or(value, "near", c.near);
    c.far = number_or(value, "far", c.far);
    // A far of 0 is exempt from the comparison with near. With the default near of 0.05, a far of
    // 0 or 10 passes and 0.05 fails.
    if (!(c.near > 0.0) || (c.far != 0.0 && !(c.far > c.near)))
        fail(ErrorCode::bad_message, "camera near > 0, far > near or 0");
    if (const json& capture = member(value, "capture_mouse"); !capture.is_null()) {
        if (!capture.is_boolean()) fail(ErrorCode::bad_message, "camera capture_mouse is true or false");
        c.capture_mouse = capture.get<bool>();
    }
    for (const json& effect : list_of(value, "effects")) c.effects.push_back(read_effect(effect));
    return c;
}

EntityItem read_input_item(const json& value, NameSet& actions) {
    EntityItem item;
    const std::string& action = need_string(value, "action");
    if (action.empty() || actions.count(action)) fail(ErrorCode::bad_message, "input actions must be unique and not empty");
    actions.insert(action);
    item.action = action;
    item.label = string_or(value, "label", action);
    item.key = string_or(value, "key", "");
    item.axis = string_or(value, "axis", "");
    // Equal emptiness means both are given or neither is. With key "w" and no axis the test
    // compares false with true and passes; an empty string counts as not given.
    if (item.key.empty() == item.axis.empty())
        fail(ErrorCode::bad_message, "input " + item.action + " needs exactly one of key, axis");
    return item;
}

json node_json(const EntityPart& n) {
    json out = {{"name", n.name}, {"pos", vec3_json(n.pose.pos)}, {"quat", quat_json(n.pose.quat)}};
    if (!n.parent.empty()) out["parent"] = n.parent;
    if (n.model.kind != ModelKind::none) out["model"] = write_model(n.model);
    // The mask keeps the index within the four names whatever value the enum holds.
    if (n.joint_type != JointType::fixed)
        out["joint"] = {{"type", kJointNames[static_cast<int>(n.joint_type) & 3]}, {"axis", vec3_json(n.joint_axis)}};
    return out;
}

json camera_json(const Camera& c) {
    json out = {{"name", c.name},       {"pos", vec3_json(c.pose.pos)}, {"quat", quat_json(c.pose.quat)},
                {"fov_deg", c.fov_deg}, {"near", c.near},               {"far", c.far}};
    if (!c.node.empty()) out["node"] = c.node;
    if (c.capture_mouse) out["capture_mouse"] = true;
    if (!c.effects.empty()) {
        json effects = json::array();
        for (const Effect& e : c.effects) {
            // Params that are not an object are replaced by an empty one, because setting a string
            // key on a list or a number would throw.
            json item = e.params.is_object() ? e.params : json::object();
            // Set after the copy, so e.type wins over a "type" that the params might hold.
            item["type"] = e.type;
            effects.push_back(std::move(item));
        }
        out["effects"] = std::move(effects);
    }
    return out;
}

json input_json(const EntityItem& i) {
    json out = {{"action", i.action}, {"label", i.label}};
    if (!i.key.empty()) out["key"] = i.key;
    if (!i.axis.empty()) out["axis"] = i.axis;
    return out;
}

}  // namespace

namespace {

// Fills the cache on first use and returns it unchanged afterwards. The views point into the names
// in e.nodes, so the cache is valid only while that list is neither changed nor destroyed.
const NameSet& node_names_of(const Entity& e, std::optional<NameSet>& cache) {
    if (!cache) {
        cache.emplace();
        cache->reserve(e.nodes.size());
        for (const EntityPart& n : e.nodes) cache->insert(n.name);
    }
    return *cache;
}

// The members of `value` read over `base`: with `whole` every member (a full
// description, so absent ones read as absent), otherwise only those `value`
// names. The order of the reads, and so of the faults, is the description's.
EntityChange read_members(const Entity& base, const json& value, const Limits& limits, bool whole,
                          std::optional<NameSet>& base_nodes) {
    // For a full description each member counts as named, so one that is left out still goes
    // through its reader and gets its fallback or its fault.
    const auto named = [&](std::string_view key) { return whole || value.contains(key); };
    EntityChange c;
    if (named("name")) {
        c.name = need_string(value, "name");
        if (c.name->empty()) fail(ErrorCode::bad_message, "entity name is empty");
    }
    if (named("kind")) c.kind = string_or(value, "kind", "");
    // Asks for the key itself even in a full description, so that a missing label stays unset
    // instead of being a fault.
    if (value.contains("label")) c.label = need_string(value, "label");
    // The change is set before the value is looked at: a null model thus becomes a change to kind
    // none, which clears the old model, whereas a missing key in an update item leaves it alone.
    if (named("model")) {
        c.model.emplace();
        if (const json& model = member(value, "model"); !model.is_null()) *c.model = read_model(model, "model");
    }

    // Lists are sized from elements that are already in memory, so reserving
    // for them costs nothing a sender did not pay for in bytes.
    NameSet new_nodes;
    if (named("nodes")) {
        const json& nodes = list_of(value, "nodes");
        new_nodes.reserve(nodes.size());
        std::vector<EntityPart>& list = c.nodes.emplace();
        list.reserve(nodes.size());
        for (const json& n : nodes) list.push_back(read_node(n, new_nodes));
        // Counted after the whole list is read, so a malformed node is reported before the limit.
        // Nodes with hinge, fixed and spin joints count as 2, and a count equal to the limit
        // passes.
        std::size_t joints = 0;
        for (const EntityPart& p : list) joints += p.joint_type != JointType::fixed;
        if (joints > limits.max_joints)
            fail(ErrorCode::limit, "entity has " + std::to_string(joints) + " joints, limit " + std::to_string(limits.max_joints));
    }

    if (named("cameras")) {
        // Cameras are checked against the nodes the entity will have after the change: the new
        // list if the item brings one, otherwise the current one.
        const NameSet& nodes = c.nodes ? new_nodes : node_names_of(base, base_nodes);
        const json& cameras = list_of(value, "cameras");
        NameSet camera_names;
        std::vector<Camera>& list = c.cameras.emplace();
        list.reserve(cameras.size());
        for (const json& cam : cameras) list.push_back(read_camera(cam, camera_names, nodes));
        if (list.size() > limits.max_cameras)
            fail(ErrorCode::limit, "entity has " + std::to_string(list.size()) + " cameras, limit " +
                              std::to_string(limits.max_cameras));
    } else if (c.nodes) {
        // The cameras kept must still find their nodes among the new ones.
        for (const Camera& cam : base.cameras)
            if (!cam.node.empty() && !new_nodes.count(cam.node))
                fail(ErrorCode::bad_message, "camera " + cam.name + ": no node " + cam.node);
    }

    if (named("inputs")) {
        const json& inputs = list_of(value, "inputs");
        NameSet actions;
        std::vector<EntityItem>& list = c.inputs.emplace();
        list.reserve(inputs.size());
        for (const json& i : inputs) list.push_back(read_input_item(i, actions));
    }

    if (named("solid")) {
        // Null leaves the default Solid in the change, which removes the solid the entity had.
        Solid& solid = c.solid.emplace();
        if (const json& given = member(value, "solid"); !given.is_null()) {
            if (!given.is_object()) fail(ErrorCode::bad_message, "solid is an object");
            solid = Solid(given);
        }
    }
    if (named("pose")) {
        // Two levels of optional: the outer one says the item names the pose, the inner one
        // whether there is a pose. Null sets the outer one only, and so clears the pose.
        c.pose.emplace();
        if (const json& pose = member(value, "pose"); !pose.is_null()) *c.pose = read_pose(pose);
    }
    if (named("persist")) c.persist = bool_or(value, "persist", false);
    // The solid that will be in force after the change. An item that brings both a solid and
    // server physics is therefore checked new against new, and one with physics alone against the
    // current solid.
    const Solid& solid = c.solid ? *c.solid : base.solid;
    if (named("physics")) {
        c.physics.emplace();
        if (const json& physics = member(value, "physics"); !physics.is_null())
            *c.physics = detail::read_physics(physics, solid);
    } else if (c.solid && base.physics) {
        // The physics kept must suit the new solid.
        detail::check_physics_solid(*base.physics, solid);
    }
    return c;
}

}  // namespace

// The empty entity serves as the base and then as the target. read_members returns before anything
// is applied, and a fault leaves no partly filled entity behind. As nodes are always read here,
// the cache for the base's names is never filled.
Entity read_entity(const json& value, const Limits& limits) {
    if (!value.is_object()) fail(ErrorCode::bad_message, "an entity is a JSON object");
    Entity e;
    std::optional<NameSet> unused;
    apply_entity_change(e, read_members(e, value, limits, true, unused));
    return e;
}

EntityChangeReader::EntityChangeReader(const Entity& current, const Limits& limits)
    : current_(&current), limits_(limits) {}

// Each item is judged against the current description, not against items read before it; the name
// cache is carried from one call to the next.
EntityChange EntityChangeReader::read(const json& item) {
    if (!item.is_object()) fail(ErrorCode::bad_message, "an entity is a JSON object");
    return read_members(*current_, item, limits_, false, node_names_);
}

// Moves in the members that are set and checks nothing. The change must have been read against
// this same state of the entity, or links such as camera to node may no longer hold.
void apply_entity_change(Entity& e, EntityChange c) {
    if (c.name) e.name = std::move(*c.name);
    if (c.kind) e.kind = std::move(*c.kind);
    if (c.label) e.label = std::move(*c.label);
    if (c.model) e.model = std::move(*c.model);
    if (c.nodes) e.nodes = std::move(*c.nodes);
    if (c.cameras) e.cameras = std::move(*c.cameras);
    if (c.inputs) e.inputs = std::move(*c.inputs);
    if (c.solid) e.solid = std::move(*c.solid);
    // Copies the inner optional, so a change that holds an empty pose removes the entity's pose.
    if (c.pose) e.pose = *c.pose;
    if (c.persist) e.persist = *c.persist;
    if (c.physics) e.physics = std::move(*c.physics);
}

// Leaves out members that are empty or unset, which read_entity would fill with the same values.
json write_entity(const Entity& e) {
    json out = {{"name", e.name}};
    if (!e.kind.empty()) out["kind"] = e.kind;
    // Written whenever it is set, even if empty, since an unset label and an empty one are
    // different values.
    if (e.label) out["label"] = *e.label;
    if (e.model.kind != ModelKind::none) out["model"] = write_model(e.model);
    if (!e.nodes.empty()) {
        json nodes = json::array();
        for (const EntityPart& n : e.nodes) nodes.push_back(node_json(n));
        out["nodes"] = std::move(nodes);
    }
    if (!e.cameras.empty()) {
        json cameras = json::array();
        for (const Camera& c : e.cameras) cameras.push_back(camera_json(c));
        out["cameras"] = std::move(cameras);
    }
    if (!e.inputs.empty()) {
        json inputs = json::array();
        for (const EntityItem& i : e.inputs) inputs.push_back(input_json(i));
        out["inputs"] = std::move(inputs);
    }
    if (!e.solid.is_null()) out["solid"] = e.solid.to_json();
    if (e.pose) out["pose"] = write_pose(*e.pose);
    if (e.persist) out["persist"] = true;
    if (e.physics) out["physics"] = detail::write_physics(*e.physics);
    return out;
}

// Counts by the same rule as the limit check in read_members, anew on each call.
std::size_t joint_count(const Entity& e) {
    std::size_t n = 0;
    for (const EntityPart& p : e.nodes) n += p.joint_type != JointType::fixed;
    return n;
}

}  // namespace kvo::wp
