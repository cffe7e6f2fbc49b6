// Poses and the physics relay: received pose frames (checked, stored,
// handed to the bodies, relayed byte for byte), body states as one frame
// per turn, contacts to owners, body commands and pushes.
#include <algorithm>
#include <cmath>
#include <span>

#include "host/world_host.hpp"

namespace kvo::world_host {

namespace {

using nlohmann::json;

template <std::size_t N, typename T>
bool all_finite(const std::array<T, N>& a) {
    return std::all_of(a.begin(), a.end(), [](T x) { return std::isfinite(x); });
}
bool all_finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A state that would make every participant's reader refuse the whole frame.
bool state_finite(const IBodyPhysics::BodyState& s) {
    return all_finite(s.pos) && all_finite(s.quat) && all_finite(s.vel) && all_finite(s.rate) &&
           std::all_of(s.wheel_joints.begin(), s.wheel_joints.end(), [](const auto& w) { return all_finite(w); });
}

// The key under which a pose frame may supersede an older one: the same
// sender (`who`, its participant number; 0 for the physics) and the same
// entities in the same order as its last frame keep the key, any change of
// the set makes a new one.
std::uint64_t supersede_key(std::uint64_t who, const wp::PoseFrame& frame, std::vector<std::uint32_t>* last,
                            std::uint32_t* generation) {
    // Order counts: after a frame for entities 4, 9 a frame for 9, 4 differs, and so does one for
    // 4 alone. The ids are compared only when the sizes match, so the walk over the frame stays in
    // bounds.
    const bool same = last->size() == frame.entities.size() &&
                      std::equal(last->begin(), last->end(), frame.entities.begin(),
                                 [](std::uint32_t id, const wp::EntityPose& p) { return id == p.id; });
    if (!same) {
        last->clear();
        for (const wp::EntityPose& p : frame.entities) last->push_back(p.id);
        ++*generation;
    }
    // Sender in the bits from 32 up, generation in the low 32, and bit 63 set so that a key is
    // never 0. Sender 3 at generation 2 gives 0x8000000300000002.
    return (who << 32) | *generation | (std::uint64_t{1} << 63);
}

}  // namespace

// ---- Received pose frames ----

void WorldHost::pose_frame(std::uint64_t c, Participant& p, std::string_view bytes) {
    if (!p.hello) fail(ErrorCode::not_allowed, "say hello first");
    wp::PoseFrame frame = wp::read_pose_frame(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        config_.limits);
    // Check the whole frame before storing anything.
    std::vector<EntityState*> targets;
    targets.reserve(frame.entities.size());
    for (const wp::EntityPose& pose : frame.entities) {
        const auto it = entity_at_.find(pose.id);
        if (it == entity_at_.end()) fail(ErrorCode::unknown_entity, "pose for unknown entity " + std::to_string(pose.id));
        EntityState& e = *it->second;
        // Only the owner may pose an entity, whatever its physics mode; one foreign entity refuses
        // the whole frame.
        if (e.owner != p.number)
            fail(ErrorCode::not_owner, "pose for entity " + std::to_string(pose.id) + " of another participant");
        const std::size_t joints = e.joints;
        if (pose.joints.size() != joints)
            fail(ErrorCode::bad_pose, "entity " + std::to_string(pose.id) + " has " + std::to_string(joints) +
                                 " joints, the pose has " + std::to_string(pose.joints.size()));
        targets.push_back(&e);
    }
    // Taken only after all checks have passed, so a refused frame changes neither the remembered
    // entity set nor the generation.
    const std::uint64_t key = supersede_key(p.number, frame, &p.relayed_entities, &p.relay_generation);
    // targets was filled in frame order, so targets[k] belongs to frame.entities[k].
    for (std::size_t k = 0; k < targets.size(); ++k) {
        EntityState& e = *targets[k];
        // The pose is moved out of the frame, so the physics calls below read it from last_pose.
        e.last_pose = std::move(frame.entities[k]);
        if (!e.in_physics || !physics) continue;
        // In owner mode the physics follows the owner's pose. In server mode the physics moves the
        // body itself, so a pose from the owner is a jump to a new place.
        if (e.physics_mode == wp::PhysicsMode::owner) physics->owner_pose(e.entity_id, e.last_pose->pose);
        else if (e.physics_mode == wp::PhysicsMode::server) physics->teleport(e.entity_id, e.last_pose->pose);
    }
    ++p.poses_received;
    broadcast_binary(c, bytes, key);
    send_world_solids_all(false);
}

// ---- Relay ----

void WorldHost::refresh_roster() {
    // The lists are rebuilt lazily: changes to the participants only set roster_stale_, and
    // several changes between two broadcasts cost one rebuild.
    if (!roster_stale_) return;
    roster_stale_ = false;
    // The group handed to set_group was made from the old list, so it has to be set again before
    // the next send_group.
    group_stale_ = true;
    admitted_.clear();
    solids_subscribers_.clear();
    for (const auto& [id, p] : participants_) {
        if (p.hello) admitted_.push_back(id);
        if (p.solids_on) solids_subscribers_.push_back(id);
    }
}

// Sends a binary frame to every admitted connection but `except`, by the best callback there is: a
// group kept by the transport, one call with a list of ids, or one send per connection. The last
// has no parameter for the supersede key, so the key is dropped there.
void WorldHost::broadcast_binary(std::uint64_t except, std::string_view bytes, std::uint64_t supersede) {
    refresh_roster();
    if (set_group && send_group) {
        if (group_stale_) set_group(admitted_);
        group_stale_ = false;
        send_group(except, bytes, true, supersede);
        return;
    }
    if (!send_many) {
        for (const std::uint64_t id : admitted_)
            if (id != except) send_(id, bytes, true);
        return;
    }
    // Every admitted connection but the sender, still ascending.
    const auto cut = std::lower_bound(admitted_.begin(), admitted_.end(), except);
    // lower_bound gives the first id not below `except`, which need not be `except` itself. With
    // 2, 5, 9 admitted, 5 is cut out and leaves 2, 9; for 4 the cut is also at 5, but nothing is
    // skipped and all three get the frame.
    const bool skip = cut != admitted_.end() && *cut == except;
    relay_ids_.assign(admitted_.begin(), cut);
    relay_ids_.insert(relay_ids_.end(), skip ? std::next(cut) : cut, admitted_.end());
    if (!relay_ids_.empty()) send_many(relay_ids_, bytes, true, supersede);
}

// ---- Physics relay ----

void WorldHost::build_wheel_joints(EntityState& entity) const {
    // Marked as built before the early return, so an entity without a vehicle counts as done too,
    // with an empty list.
    entity.wheel_joints.clear();
    entity.wheel_joints_built = true;
    const wp::Entity& d = entity.description;
    if (!d.physics || !d.physics->vehicle) return;
    std::map<std::string_view, std::int32_t> joint_of;
    std::int32_t n = 0;
    // Joint indices count the nodes that are not fixed, in description order: fixed, steer, spin
    // gives steer 0 and spin 1. When a name occurs twice the first keeps it, but n still advances,
    // so later joints keep their right index.
    for (const wp::EntityPart& node : d.nodes)
        if (node.joint_type != wp::JointType::fixed) joint_of.emplace(node.name, n++);
    // An empty or unknown joint name gives -1, which relay_physics skips.
    const auto index = [&](const std::string& name) {
        const auto it = name.empty() ? joint_of.end() : joint_of.find(name);
        return it == joint_of.end() ? -1 : it->second;
    };
    // The order travel, steer, spin has to match the three values per wheel in
    // BodyState::wheel_joints, since relay_physics pairs them by position.
    for (const wp::Wheel& w : d.physics->vehicle->wheels)
        entity.wheel_joints.push_back({index(w.travel_joint), index(w.steer_joint), index(w.spin_joint)});
}

// Needs physics to be set. Body states go out first, as one frame, and then the contacts gathered
// by the physics.
void WorldHost::relay_physics() {
    wp::PoseFrame frame;
    frame.time = session_time();
    for (const IBodyPhysics::BodyState& s : physics->states()) {
        const auto it = entities_.find(static_cast<std::uint32_t>(s.entity_id));
        if (it == entities_.end() || it->second.physics_mode != wp::PhysicsMode::server) continue;
        // Leaves out just this entity, which keeps its last pose; the others still go out.
        if (!state_finite(s)) continue;
        EntityState& e = it->second;
        wp::EntityPose pose;
        pose.id = e.entity_id;
        pose.pose.pos = s.pos;
        pose.pose.quat = s.quat;
        pose.velocity = s.vel;
        pose.has_velocity = true;
        pose.rate = s.rate;
        pose.has_rate = true;
        // The physics reports wheel joints only. The other joints keep their last known values, or
        // start at zero, so the pose has its full joint count.
        if (e.last_pose) pose.joints = e.last_pose->joints;
        else pose.joints.assign(e.joints, 0.0f);
        const wp::Entity& d = e.description;
        if (!s.wheel_joints.empty() && d.physics && d.physics->vehicle) {
            if (!e.wheel_joints_built) build_wheel_joints(e);
            // The description and the physics may disagree on the number of wheels; only those
            // known to both are written.
            const std::size_t wheels = std::min(e.wheel_joints.size(), s.wheel_joints.size());
            for (std::size_t i = 0; i < wheels; ++i)
                for (std::size_t k = 0; k < 3; ++k) {
                    const std::int32_t j = e.wheel_joints[i][k];
                    if (j >= 0 && static_cast<std::size_t>(j) < pose.joints.size())
                        pose.joints[static_cast<std::size_t>(j)] = s.wheel_joints[i][k];
                }
        }
        // Copied before the move below, which would leave the joints of `pose` empty.
        e.last_pose = pose;
        frame.entities.push_back(std::move(pose));
    }
    if (!frame.entities.empty()) {
        const auto bytes = wp::write_pose_frame(frame);
        // Sender 0 with its own entity set and generation keeps these keys apart from those of the
        // participants' frames.
        const std::uint64_t key = supersede_key(0, frame, &physics_entities_, &physics_generation_);
        broadcast_binary(0, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), key);
        send_world_solids_all(false);
    }

    // Contacts are taken even in a turn without a pose frame. They go only to owners who move the
    // entity themselves; the rest are dropped, as are those whose owner is not found.
    for (const IBodyPhysics::ContactEvent& ev : physics->take_events()) {
        const auto it = entities_.find(static_cast<std::uint32_t>(ev.entity_id));
        if (it == entities_.end() || it->second.physics_mode != wp::PhysicsMode::owner) continue;
        std::uint64_t conn = 0;
        if (!find_participant(it->second.owner, &conn)) continue;
        wp::Contact contact;
        contact.entity_id = it->first;
        contact.other = static_cast<std::uint32_t>(ev.other);
        contact.kind = ev.kind;
        contact.impulse = ev.impulse;
        contact.at = ev.at;
        contact.time = session_time();
        send(conn, wp::write_contact(contact));
    }
}

// ---- Body commands and pushes ----

std::uint32_t WorldHost::read_u32(const json& v, const std::string& name) {
    constexpr std::uint64_t most = 4294967295u;
    const auto out_of_range = [&] { fail(ErrorCode::bad_message, name + " is 0…4294967295"); };
    // An integer is never cut to its low 32 bits: 2^32 + 7 is not entity 7.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > most) out_of_range();
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    // is_number_integer is also true for unsigned values, so this test has to come after the one
    // above.
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() != 0) out_of_range();  // "-0" alone is a signed integer in range
        return 0;
    }
    if (v.is_number_float()) {
        // Fractions are cut toward zero: 7.9 is 7, and -0.5 becomes -0.0, which passes as 0. The
        // negated test below also refuses NaN, for which both comparisons are false.
        const double t = std::trunc(v.get<double>());
        // Converting a value outside the range would be undefined.
        if (!(t >= 0.0 && t <= 4294967295.0)) out_of_range();
        return static_cast<std::uint32_t>(t);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1u : 0u;
    fail(ErrorCode::bad_message, name + " is not a number");
}

// Only a missing key gives the fallback; a key that is present with null is refused like any other
// wrong kind.
bool WorldHost::flag_member(const json& body, const char* key, bool fallback) {
    const auto v = body.find(key);
    if (v == body.end()) return fallback;
    if (!v->is_boolean()) fail(ErrorCode::bad_message, std::string(key) + " is not true/false");
    return v->get<bool>();
}

double WorldHost::number_member(const json& body, const char* key, double fallback) {
    const auto v = body.find(key);
    if (v == body.end()) return fallback;
    if (!v->is_number()) fail(ErrorCode::bad_message, std::string(key) + " is not a number");
    return v->get<double>();
}

// A missing key and an empty string give the same result, so callers cannot tell them apart.
std::string WorldHost::text_member(const json& body, const char* key) {
    const auto v = body.find(key);
    if (v == body.end()) return {};
    if (!v->is_string()) fail(ErrorCode::bad_message, std::string(key) + " is not a string");
    return v->get<std::string>();
}

void WorldHost::on_body_command(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    EntityState& entity = owned_entity(p, wp::member(e.body, "entity_id"));
    const std::string id = std::to_string(entity.entity_id);
    if (entity.physics_mode != wp::PhysicsMode::server || !entity.in_physics || !physics)
        fail(ErrorCode::not_allowed, "entity " + id + " is not moved by the server (physics mode server, a solid with convexes)");
    if (e.type == "drive") {
        const wp::Entity& d = entity.description;
        if (!d.physics || !d.physics->vehicle) fail(ErrorCode::not_allowed, "entity " + id + " is not a vehicle (physics.vehicle)");
        physics->drive(wp::read_drive(e.body));
    } else if (e.type == "force") {
        physics->force(wp::read_force(e.body));
    } else if (e.type == "impulse") {
        physics->impulse(wp::read_impulse(e.body));
    } else {
        // Every type other than the three above is read as a velocity command, so a new command
        // type needs its own branch before this one.
        physics->velocity(wp::read_velocity(e.body));
    }
    // A command without an id is carried out but gets no answer.
    if (e.id) send(c, wp::make_result(*e.id, json::object()));
}

// Unlike a body command, a push may come from a participant who does not own the entity. It is
// either applied by the server's physics or passed to the owner as a message.
void WorldHost::on_push(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const json& body = e.body;
    // A missing entity_id is looked up as 0.
    const std::uint32_t n = body.contains("entity_id") ? read_u32(body["entity_id"], "entity_id") : 0;
    const auto it = entities_.find(n);
    if (it == entities_.end()) fail(ErrorCode::unknown_entity, "no entity " + std::to_string(n));
    if (!body.contains("impulse")) fail(ErrorCode::bad_message, "push needs impulse: [n, e, d] (N*s)");
    const Vec3 impulse = read_vector(body["impulse"], "impulse");
    json message = {{"type", "push"}, {"entity_id", n}, {"impulse", wp::vec3_json(impulse)}, {"from", p.number}};
    std::optional<Vec3> at;
    if (body.contains("at")) {
        at = read_vector(body["at"], "at");
        message["at"] = wp::vec3_json(*at);
    }
    // Read before anything is applied or sent, so a bad `by` refuses the push without effect, even
    // where the physics branch does not use it.
    if (body.contains("by")) message["by"] = read_u32(body["by"], "by");

    const EntityState& entity = it->second;
    // Here the physics takes the impulse and the owner gets no push message.
    if (entity.physics_mode == wp::PhysicsMode::server && entity.in_physics && physics) {
        wp::Impulse applied;
        applied.entity_id = n;
        applied.impulse = impulse;
        applied.at = at;
        physics->impulse(applied);
        if (e.id) send(c, wp::make_result(*e.id, {{"delivered", true}, {"applied", true}}));
        return;
    }
    bool delivered = false;
    std::uint64_t owner_conn = 0;
    // Pushing one's own entity sends nothing back; the answer is delivered false, the same as when
    // the owner is not found.
    if (entity.owner != p.number && find_participant(entity.owner, &owner_conn)) {
        send(owner_conn, message);
        delivered = true;
    }
    if (e.id) send(c, wp::make_result(*e.id, {{"delivered", delivered}}));
}

}  // namespace kvo::world_host
