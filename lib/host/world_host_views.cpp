// Views, focus, inputs and effects: the host keeps each participant's focus
// and input subscription and forwards everything else to owners or watchers.
#include <algorithm>

#include "host/world_host.hpp"

namespace kvo::world_host {

namespace {

using nlohmann::json;

// The optional "entity_id" of a message, 0 when absent.
std::uint32_t entity_member(const json& body) {
    // An explicit null reads the same as a missing member, and a written 0 gives the same result,
    // so callers treat 0 as "no entity".
    const json& v = wp::member(body, "entity_id");
    return v.is_null() ? 0u : WorldHost::read_u32(v, "entity_id");
}

// Names must match exactly and the first match wins; null means no such camera. The pointer leads
// into the description's own list, so it holds only while that entity and its cameras stay
// unchanged.
const wp::Camera* camera_named(const wp::Entity& d, const std::string& name) {
    for (const wp::Camera& cam : d.cameras)
        if (cam.name == name) return &cam;
    return nullptr;
}

}  // namespace

// Expects p to hold the new focus already; the previous one comes in as old_focus. Going from
// entity 5 to 7 sends "on": false to the owner of 5, then "on": true with the camera to the owner
// of 7.
void WorldHost::send_watch(const Participant& p, std::uint32_t old_focus) {
    const auto tell = [&](std::uint32_t entity_id, const std::string& camera, bool on) {
        const auto it = entities_.find(entity_id);
        // The old entity may have gone since it was focused, and an owner may have left; neither
        // is an error, there is just nobody to tell.
        if (it == entities_.end()) return;
        std::uint64_t owner = 0;
        if (!find_participant(it->second.owner, &owner)) return;
        send(owner, {{"type", "watch"}, {"viewer", p.number}, {"entity_id", entity_id}, {"camera", camera}, {"on", on}});
    };
    // A camera change on the same entity sends no "off", just a new "on" that carries the other
    // camera.
    if (old_focus != 0 && old_focus != p.focus) tell(old_focus, std::string(), false);
    if (p.focus != 0) tell(p.focus, p.focus_camera, true);
}

// Sets or clears the participant's focus. The checks come before p is touched, so a refused
// request leaves the old focus in place.
void WorldHost::on_focus(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const std::uint32_t id = entity_member(e.body);
    std::string camera = text_member(e.body, "camera");
    if (id != 0) {
        const auto it = entities_.find(id);
        if (it == entities_.end()) fail(ErrorCode::unknown_entity, "no entity " + std::to_string(id));
        if (!camera.empty() && !camera_named(it->second.description, camera))
            fail(ErrorCode::bad_message, "entity " + std::to_string(id) + " has no camera " + camera);
    } else {
        // Without an entity the camera name means nothing. Dropping it keeps focus 0 paired with
        // an empty camera, so clearing twice compares as no change below.
        camera.clear();
    }
    // Kept before the overwrite: the comparison below needs both, and send_watch reads the new
    // values from p.
    const std::uint32_t old_focus = p.focus;
    const std::string old_camera = p.focus_camera;
    p.focus = id;
    p.focus_camera = std::move(camera);
    if (e.id) send(c, wp::make_result(*e.id, json::object()));
    // Repeating the current focus is answered but not announced to the owner again.
    if (p.focus != old_focus || p.focus_camera != old_camera) send_watch(p, old_focus);
}

// Goes to viewers whose focus is on any entity of this owner, not just the one named in the
// message. An empty camera name is accepted and passed on as it is.
void WorldHost::on_view(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const EntityState& entity = owned_entity(p, wp::member(e.body, "entity_id"));
    const std::string camera = text_member(e.body, "camera");
    if (!camera.empty() && !camera_named(entity.description, camera))
        fail(ErrorCode::bad_message, "entity " + std::to_string(entity.entity_id) + " has no camera " + camera);
    const json view = {{"type", "view"}, {"entity_id", entity.entity_id}, {"camera", camera}};
    // Written out once, for the first viewer found, and reused for the rest; with no viewers
    // nothing is serialized.
    std::string text;
    std::uint64_t viewers = 0;
    for (const auto& [conn, q] : participants_) {
        if (conn == c || q.focus == 0) continue;
        const auto watched = entities_.find(q.focus);
        if (watched == entities_.end() || watched->second.owner != p.number) continue;
        if (text.empty()) text = compact(view);
        send_(conn, text, false);
        ++viewers;
    }
    if (e.id) send(c, wp::make_result(*e.id, {{"viewers", viewers}}));
}

void WorldHost::on_subscribe(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    // Each flag is taken as read: a wrongly typed later one leaves the earlier ones set.
    p.keys_subscribed = flag_member(e.body, "keys", p.keys_subscribed);
    // The current value is the default, so a message with just "mouse" leaves keys and gamepad as
    // they were.
    p.mouse_subscribed = flag_member(e.body, "mouse", p.mouse_subscribed);
    p.gamepad_subscribed = flag_member(e.body, "gamepad", p.gamepad_subscribed);
    if (e.id) send(c, wp::make_result(*e.id, json::object()));
}

// Carries a viewer's input to the owner of the focused entity. The sender gets no result, and
// input the owner has not subscribed to is dropped without an error.
void WorldHost::on_input(std::uint64_t, Participant& p, const wp::Envelope& e) {
    wp::Input input = wp::read_input(e.body);
    // The test for 0 is needed because a participant without focus has focus 0, which an input
    // without an entity would otherwise match.
    if (input.entity_id == 0 || input.entity_id != p.focus) fail(ErrorCode::not_allowed, "input goes to the entity in focus only");
    const auto it = entities_.find(input.entity_id);
    if (it == entities_.end()) fail(ErrorCode::unknown_entity, "no entity " + std::to_string(input.entity_id));
    std::uint64_t owner_conn = 0;
    Participant* owner = find_participant(it->second.owner, &owner_conn);
    if (!owner) return;
    // The first filled member decides: action, then key, then axis. An action must be declared by
    // the entity but needs no subscription, so an input with both action and key is judged as an
    // action.
    if (!input.action.empty()) {
        const auto& inputs = it->second.description.inputs;
        const bool declared = std::any_of(inputs.begin(), inputs.end(),
                                          [&](const wp::EntityItem& item) { return item.action == input.action; });
        if (!declared)
            fail(ErrorCode::bad_message, "entity " + std::to_string(input.entity_id) + " has no action " + input.action);
    } else if (!input.key.empty()) {
        if (!owner->keys_subscribed) return;
    } else if (input.axis.rfind("mouse", 0) == 0) {
        // A prefix test: an axis named "mouse_x" falls under the mouse flag, while "x_mouse" would
        // count as gamepad.
        if (!owner->mouse_subscribed) return;
    } else if (!owner->gamepad_subscribed) {
        return;
    }
    // Set from the connection's participant, so the owner sees the real sender whatever the
    // message said.
    input.viewer = p.number;
    send(owner_conn, wp::write_input(input));
}

void WorldHost::on_overlay(std::uint64_t c, Participant& p, const wp::Message& m) {
    static constexpr wp::BodyMember read[] = {"entity_id", "camera"};
    const json body = m.body_of(read);
    const EntityState& entity = owned_entity(p, wp::member(body, "entity_id"));
    const std::string camera = text_member(body, "camera");
    // The message as written, without "id" and with the entity's own id.
    std::string text;
    for (const auto& [conn, q] : participants_) {
        if (conn == c || q.focus != entity.entity_id) continue;
        // An empty camera reaches all the entity's other viewers; a named one reaches those
        // focused on that same camera.
        if (!camera.empty() && q.focus_camera != camera) continue;
        if (text.empty()) text = m.body_text("id", "entity_id", std::to_string(entity.entity_id));
        send_(conn, text, false);
    }
}

void WorldHost::on_effect(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const EntityState& entity = owned_entity(p, wp::member(e.body, "entity_id"));
    const std::string camera = text_member(e.body, "camera");
    const std::string effect = text_member(e.body, "effect");
    // The camera is required here: an empty name gets no special meaning and fails unless a camera
    // is declared with it.
    const wp::Camera* cam = camera_named(entity.description, camera);
    if (!cam) fail(ErrorCode::bad_message, "entity " + std::to_string(entity.entity_id) + " has no camera '" + camera + "'");
    const auto declared = std::find_if(cam->effects.begin(), cam->effects.end(),
                                       [&](const wp::Effect& fx) { return fx.type == effect; });
    if (declared == cam->effects.end())
        fail(ErrorCode::bad_message, "camera '" + camera + "' declares no effect '" + effect + "'");
    json params = json::object();
    if (const auto v = e.body.find("params"); v != e.body.end()) params = *v;
    // Read in two passes, the second starting from the first's result: the camera's declared
    // params are the base and the message's go on top. Params of other effects are forwarded as
    // sent.
    if (effect == "interference") {
        wp::Interference applied = wp::read_interference(declared->params, wp::Interference{});
        applied = wp::read_interference(params, applied);
        params = wp::write_interference(applied);
    }
    const json message = {
        {"type", "effect"}, {"entity_id", entity.entity_id}, {"camera", camera}, {"effect", effect}, {"params", params}};
    std::string text;
    for (const auto& [conn, q] : participants_) {
        // Both parts of the focus must match, so a viewer on the entity with a different or empty
        // camera name does not get the effect.
        if (conn == c || q.focus != entity.entity_id || q.focus_camera != camera) continue;
        if (text.empty()) text = compact(message);
        send_(conn, text, false);
    }
    if (e.id) send(c, wp::make_result(*e.id, json::object()));
}

// Needs no focus on the entity, unlike on_input. A missing id becomes 0 and goes through the same
// lookup as any other.
void WorldHost::on_action(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const std::uint32_t id = entity_member(e.body);
    const auto it = entities_.find(id);
    if (it == entities_.end()) fail(ErrorCode::unknown_entity, "no entity " + std::to_string(id));
    const std::string action = text_member(e.body, "action");
    if (action.empty()) fail(ErrorCode::bad_message, "action needs action: <name>");
    std::uint64_t owner = 0;
    // If the owner is not found the action goes nowhere, yet the sender still gets its result: the
    // reply confirms the request was valid, not that it was delivered.
    if (find_participant(it->second.owner, &owner))
        send(owner, {{"type", "action"}, {"entity_id", id}, {"action", action}, {"viewer", p.number}});
    if (e.id) send(c, wp::make_result(*e.id, json::object()));
}

}  // namespace kvo::world_host
