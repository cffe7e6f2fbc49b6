// The session host's core: clock, connections, sending, the text
// dispatcher, the per-turn tick and the snapshots.
#include "host/world_host.hpp"

#include <chrono>
#include <exception>

namespace kvo::world_host {

namespace {

using nlohmann::json;

}  // namespace

// Members initialise in the order the class declares them, not the order listed here. scratch_
// comes before env_, so it reads env.clock before env is moved from; start_ns_ comes after env_,
// whose clock it reads. Keep those declarations in that order.
WorldHost::WorldHost(Config config, SendFn send, SessionEnv env, LogFn log)
    : config_(std::move(config)),
      scratch_(env.clock),
      send_(std::move(send)),
      env_(std::move(env)),
      log_(std::move(log)),
      start_ns_(env_.now_ns()) {}

// ---- Session clock ----

double WorldHost::now() const { return env_.seconds_since(start_ns_); }

// Session time is a straight line from the last set point, so a rate change has to renew
// time_base_ and set_at_ together or the clock jumps. With base 10, set_at_ 4 and rate 2, now() =
// 7 gives 10 + 3 × 2 = 16. While paused, the base itself is the time.
double WorldHost::session_time() const {
    if (paused_) return time_base_;
    return time_base_ + (now() - set_at_) * rate_;
}

// ---- Connections ----

void WorldHost::add_participant(std::uint64_t connection, const std::string& peer) {
    Participant p;
    p.number = next_participant_++;
    p.peer = peer;
    // try_emplace leaves an existing record alone, and the pointer index is written only for a new
    // node. An entry there must go when its node does.
    const auto [at, made] = participants_.try_emplace(connection, std::move(p));
    if (made) participant_at_[connection] = &at->second;
    roster_stale_ = true;
}

void WorldHost::remove_participant(std::uint64_t connection) {
    // Taking the node out first means the broadcasts below no longer reach the leaver, while the
    // node handle keeps its number, name and focus alive to the end of the function. An unknown id
    // gives an empty node and nothing happens.
    auto node = participants_.extract(connection);
    if (!node) return;
    participant_at_.erase(connection);
    roster_stale_ = true;
    Participant& gone = node.mapped();
    if (gone.focus != 0) {
        const std::uint32_t watched = gone.focus;
        // Cleared before the call because send_watch reads the current focus from the record: with
        // it at 0, the owners hear only that the old entity, passed separately, is no longer
        // watched.
        gone.focus = 0;
        gone.focus_camera.clear();
        send_watch(gone, watched);
    }
    std::vector<std::uint32_t> removed;
    json kept = json::array();
    for (auto& [id, entity] : entities_) {
        if (entity.owner != gone.number) continue;
        if (entity.description.persist) {
            // Ownership is dropped before the entity is written out, so the others receive it with
            // owner 0.
            entity.owner = 0;
            kept.push_back(entity_json(entity));
        } else {
            // Only collected here: remove_entities takes entries out of entities_, which must not
            // happen while this loop walks the map.
            removed.push_back(id);
        }
    }
    remove_entities(removed, 0);
    if (!kept.empty()) broadcast(0, {{"type", "entities"}, {"entities", std::move(kept)}});
    if (log_)
        log_("participant " + std::to_string(gone.number) + " '" + gone.name + "' left, " +
             std::to_string(removed.size()) + " entities removed");
}

// ---- Text dispatch ----

const std::vector<WorldHost::Route>& WorldHost::routes() {
    // Looked up after "ping", "hello", the hello check and "bye"; anything
    // not listed is an unknown type.
    static const std::vector<Route> table = {
        {"define", &WorldHost::on_define, {"template", "entity"}},
        {"spawn", &WorldHost::on_spawn, {"entities"}},
        {"update", &WorldHost::on_update, {"entities"}},
        {"remove", &WorldHost::on_remove, {"entity_ids"}},
        {"focus", &WorldHost::on_focus, {"entity_id", "camera"}},
        {"view", &WorldHost::on_view, {"entity_id", "camera"}},
        {"subscribe", &WorldHost::on_subscribe, {"keys", "mouse", "gamepad"}},
        {"input", &WorldHost::on_input, {"entity_id", "viewer", "action", "key", "axis", "state", "value"}},
        {"effect", &WorldHost::on_effect, {"entity_id", "camera", "effect", "params"}},
        {"action", &WorldHost::on_action, {"entity_id", "action"}},
        {"solids", &WorldHost::on_solids, {"on", "entity_id", "radius", "world"}},
        {"push", &WorldHost::on_push, {"entity_id", "impulse", "at", "by"}},
        {"interest", &WorldHost::on_interest, {"pos", "radius", "far_radius"}},
        {"force", &WorldHost::on_body_command, {"entity_id", "force", "torque", "at", "hold_s"}},
        {"impulse", &WorldHost::on_body_command, {"entity_id", "impulse", "at"}},
        {"velocity", &WorldHost::on_body_command, {"entity_id", "vel", "rate"}},
        {"drive", &WorldHost::on_body_command, {"entity_id", "throttle", "steer", "brake", "handbrake"}},
        // Unbounded: its refusal names the list's length.
        {"want", &WorldHost::on_want, {"hashes"}},
        {"weather", &WorldHost::on_weather, {"weather"}},
        {"time", &WorldHost::on_time, {"rate", "paused", "step"}},
        {"height", &WorldHost::on_query, {{"points", kMaxQuestionPoints}, "objects", "ignore", "ignore_own"}},
        {"raycast", &WorldHost::on_query, {"from", "to", {"rays", kMaxQuestionRays}, "ignore", "ignore_own"}},
        {"ground", &WorldHost::on_query, {"at", "entity_id", "radius", "ignore", "ignore_own"}},
    };
    return table;
}

void WorldHost::on_text(std::uint64_t connection, std::string_view text) {
    const auto it = participants_.find(connection);
    if (it == participants_.end()) return;
    // Declared outside the try so that the catch blocks can name the request. If building the
    // Message throws, it is still empty and the error goes out without an id; a later fault in
    // dispatch carries it.
    std::optional<std::uint64_t> request_id;
    try {
        wp::Message m(text, config_.limits, &scratch_);
        request_id = m.id();
        dispatch(connection, it->second, m);
    } catch (const wp::ProtocolError& err) {
        send_error(connection, err.error, err.what(), request_id);
    } catch (const std::exception& err) {
        send_error(connection, ErrorCode::bad_message, err.what(), request_id);
    }
}

// The body's JSON value is made only for a handler that reads it, and only
// of the members it reads: a ping, a refusal and an unknown type cost the
// reading of the text alone, a member no handler reads its reading alone.
void WorldHost::dispatch(std::uint64_t c, Participant& p, wp::Message& m) {
    if (m.type() == "ping") return on_ping(c, m);
    if (m.type() == "hello") {
        static constexpr wp::BodyMember hello_keys[] = {"protocol", "version", "physics", "name", "roles"};
        return on_hello(c, p, m.take_envelope(hello_keys));
    }
    // Ping and hello are dealt with above because they must work before admission. From here on
    // every type, unknown ones too, is refused with not_allowed until the participant is admitted.
    if (!p.hello) fail(ErrorCode::not_allowed, "say hello first");
    // "bye" changes nothing and is not answered: the connection's close ends the participant.
    if (m.type() == "bye") return;
    if (m.type() == "overlay") return on_overlay(c, p, m);
    for (const Route& r : routes()) {
        if (r.type != m.type()) continue;
        // The body holds only the members in the route's row, so one that a handler starts to read
        // must be added there too, or the handler finds it absent.
        wp::Envelope e = m.take_envelope(r.keys);
        // The body let go of cheaply, after the handler, whether it threw or not.
        struct Release {
            json& body;
            ~Release() { wp::release_body(body); }
        } release{e.body};
        return (this->*r.handler)(c, p, e);
    }
    fail(ErrorCode::unknown_type, "unknown message type " + m.type());
}

// The pong written as text, members in key order as every reply: "t" is
// copied as compact JSON text without becoming a value first.
void WorldHost::on_ping(std::uint64_t c, const wp::Message& m) {
    const std::optional<std::string> t = m.member_text("t");
    std::string text;
    // Room for everything but the copied text: with a 20-digit id the fixed parts take 54 bytes,
    // which leaves 42 for the time. A wrong estimate would cost a reallocation, not change the
    // reply.
    text.reserve((t ? t->size() : 0) + 96);
    text += '{';
    if (m.id()) {
        text += "\"re\":";
        text += std::to_string(*m.id());
        text += ',';
    }
    if (t) {
        text += "\"t\":";
        text += *t;
        text += ',';
    }
    text += "\"time\":";
    text += compact(session_time());
    text += ",\"type\":\"pong\"}";
    send_(c, text, false);
}

// ---- Binary messages ----

void WorldHost::on_pose_frame(std::uint64_t connection, std::string_view bytes) {
    const auto it = participant_at_.find(connection);
    if (it == participant_at_.end()) return;
    try {
        pose_frame(connection, *it->second, bytes);
    } catch (const wp::ProtocolError& err) {
        send_error(connection, err.error, err.what(), std::nullopt);
    } catch (const std::exception& err) {
        // Whatever else broke in handling one frame, the session goes on.
        send_error(connection, ErrorCode::bad_message, err.what(), std::nullopt);
    }
}

// ---- Sending ----

// Non-ASCII kept as UTF-8; a parser's fault text may quote bytes that are
// not UTF-8, and those are replaced rather than refused.
std::string WorldHost::compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void WorldHost::send(std::uint64_t connection, const json& value) { send_(connection, compact(value), false); }

void WorldHost::send_error(std::uint64_t connection, ErrorCode code, const std::string& message,
                           std::optional<std::uint64_t> request_id) {
    send(connection, wp::write_error(wp::code_text(code), message, request_id));
}

// `except` is a connection id, not a participant number, so 0 leaves nobody out only while no
// connection has id 0. Connections not yet admitted are skipped.
void WorldHost::broadcast(std::uint64_t except, const json& value) {
    const std::string text = compact(value);
    for (const auto& [id, p] : participants_)
        if (p.hello && id != except) send_(id, text, false);
}

// ---- Tick ----

void WorldHost::tick() {
    // Physics comes before the world-query check, so bodies are relayed in a session without a
    // world too; all that follows needs one.
    if (physics) relay_physics();
    if (!world_query) return;
    const double t = now();
    if (participants_.empty()) return;
    for (auto& [c, p] : participants_) pump_chunks(c, p);
    for (auto& [c, p] : participants_) {
        if (!p.feed) continue;
        std::vector<json> results;
        if (p.feed->supplies(IWorldFeed::Slot::take)) results = p.feed->take();
        send_solids(c, p, std::move(results));
    }
    const bool warm = world_query->supplies(IWorldQuery::Slot::keep_warm);
    const bool chunks = world_query->supplies(IWorldQuery::Slot::chunks_at);
    for (auto& [c, p] : participants_) {
        if (!p.hello || !p.interest) continue;
        const double n = p.interest->pos.x, e = p.interest->pos.y;
        // At most one call in 5 s per participant: after one at t = 100, the next comes on the
        // first tick past 105. The time is stored even when the query has no keep_warm slot.
        if (t - p.keep_warm_time > 5.0) {
            p.keep_warm_time = t;
            if (warm) world_query->keep_warm(n, e);
        }
        if (!chunks) continue;
        const auto set = world_query->chunks_at(n, e);
        // This loop does not write announced_revision, so a changed set goes to send_region on
        // every tick until the field equals its revision. An empty result announces nothing.
        if (set && set->revision != p.announced_revision) send_region(c, p, *set);
    }
}

// ---- Snapshots ----

std::vector<ParticipantInfo> WorldHost::snapshot_participants() const {
    // One pass counts the entities by owner, instead of a scan for each participant. Those left
    // behind by a departed owner count under 0, which matches nobody because participant numbers
    // start at 1.
    std::map<std::uint64_t, std::uint64_t> owned;
    for (const auto& [id, e] : entities_) ++owned[e.owner];
    std::vector<ParticipantInfo> out;
    for (const auto& [c, p] : participants_) {
        if (!p.hello) continue;
        const auto n = owned.find(p.number);
        out.push_back({p.number, p.name, p.peer, p.roles, n == owned.end() ? 0 : n->second, p.focus, p.poses_received});
    }
    return out;
}

std::vector<EntityInfo> WorldHost::snapshot_entities() const {
    std::vector<EntityInfo> out;
    out.reserve(entities_.size());
    for (const auto& [id, e] : entities_) out.push_back({id, e.owner, e.description.name});
    return out;
}

// The pointer stays valid until that connection is removed, since map nodes do not move.
WorldHost::Participant* WorldHost::find_connection(std::uint64_t connection) {
    const auto it = participants_.find(connection);
    return it == participants_.end() ? nullptr : &it->second;
}

// The records are keyed by connection, so this is a linear scan. When nothing matches, *connection
// keeps its old value; check the returned pointer first.
WorldHost::Participant* WorldHost::find_participant(std::uint64_t number, std::uint64_t* connection) {
    for (auto& [c, p] : participants_) {
        if (p.number != number) continue;
        if (connection) *connection = c;
        return &p;
    }
    return nullptr;
}

}  // namespace kvo::world_host
