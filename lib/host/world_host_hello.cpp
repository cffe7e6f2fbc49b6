// Hello and welcome: admission, the newcomer's catch-up and the join line.
#include "host/world_host.hpp"

namespace kvo::world_host {

using nlohmann::json;

// Admits a connection once. The hello fills in the participant, the welcome answers it under the
// hello's id, and if the session already has entities the newcomer gets their list and then one
// binary frame with their last poses.
void WorldHost::on_hello(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    if (p.hello) fail(ErrorCode::not_allowed, "hello was already said");
    const wp::Hello hello = wp::read_hello(e.body);
    p.name = hello.name;
    p.roles = hello.roles;
    p.physics_mode = hello.physics;
    p.hello = true;
    // The lists of relay receivers are rebuilt at the next broadcast, which from then on includes
    // this connection.
    roster_stale_ = true;

    wp::Welcome welcome;
    welcome.participant = p.number;
    welcome.session = config_.session;
    welcome.session.time = session_time();
    welcome.limits = config_.limits;
    send(c, wp::write_welcome(welcome, e.id));

    if (!entities_.empty()) {
        json list = json::array();
        wp::PoseFrame frame;
        for (const auto& [id, entity] : entities_) {
            list.push_back(entity_json(entity));
            if (entity.last_pose) frame.entities.push_back(*entity.last_pose);
        }
        send(c, {{"type", "entities"}, {"entities", std::move(list)}});
        // An entity that has no pose yet is in the list but not in the frame.
        if (!frame.entities.empty()) {
            frame.time = session_time();
            const auto bytes = wp::write_pose_frame(frame);
            send_(c, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
        }
    }
    if (log_) log_("participant " + std::to_string(p.number) + " '" + p.name + "' from " + p.peer);
}

}  // namespace kvo::world_host
