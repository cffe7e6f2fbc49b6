// The session client: joining and leaving, sending, the per-frame step and
// the class's registration. What it does with received messages, the pose
// tracks and the session clock is in client_messages.cpp.
#include "native/ZmbClient.hpp"

#include <cmath>
#include <utility>

#include "host/host_server.hpp"
#include "native/client_engine.hpp"
#include "native/client_share.hpp"

namespace kvo {

using godot::Dictionary;
using godot::String;
using godot::Variant;
using namespace engine_glue;

namespace {

// A state other than these two is reported as closed by link_state, while step compares with 2
// when it decides whether an attached host should be asked for a new link.
constexpr int kConnecting = 0;
constexpr int kOpen = 1;

}  // namespace

ZmbClient::~ZmbClient() {
    guarded("ZmbClient destruction", [&] {
        host_.unref();
        leave();
    });
}

// Moves the link into a local before closing it, so link_ is already empty when drop_link emits
// its signals. A script handler that calls close() from there finds no link to close a second
// time.
void ZmbClient::leave() {
    if (link_) {
        std::shared_ptr<world_host::ILink> old = std::move(link_);
        link_.reset();
        old->close();
        // A link that was never greeted has no session behind it, so leaving it emits no signals.
        if (greeted_ != 0) drop_link();
    }
    greeted_ = 0;
}

// Leaves session_, errors_ and frames_in_ as they are, so scripts can still read them after a
// loss.
void ZmbClient::drop_link() {
    // The ids are copied out first because entities_removed has to name them after the dictionary
    // has been emptied.
    const godot::Array ids = entities_.keys();
    participant_ = 0;
    entities_.clear();
    tracks_.clear();
    entity_clocks_.clear();
    paused_ = false;
    // The same NaN a new client starts with: no offset has been learned for the next session yet.
    time_offset_ = std::numeric_limits<double>::quiet_NaN();
    rate_ = 1.0;
    // The session clock runs on from the local clock.
    base_time_ = base_clock_ = clock_now();
    // The signals come last, so a handler that reads the client sees participant 0, no entities
    // and a running clock at rate 1.
    if (!ids.is_empty()) emit_signal("entities_removed", ids);
    emit_signal("disconnected");
}

// False does not mean that nothing changed. With a host that is not running, the old session is
// left and the host stays attached; only an object that is not a ZmbHost leaves the present
// session untouched.
bool ZmbClient::open_local(godot::Object* host, const String& name) {
    return guarded("ZmbClient.open_local", false, [&] {
        ZmbHost* h = godot::Object::cast_to<ZmbHost>(host);
        if (!h) return false;
        client_share().begin_join(false);
        std::shared_ptr<world_host::ILink> local = h->server.connect_local();
        host_.unref();
        leave();
        // Processing and the name stay with a host attached even when it is
        // not running yet: the frame step joins, under this name, once its
        // server has started.
        set_process(true);
        host_ = godot::Ref<ZmbHost>(h);
        env_ = h->env;
        name_ = name;
        if (!local) return false;
        link_ = std::move(local);
        // leave has set greeted_ to 0, so the next step that finds the link open under a nonzero
        // connection number greets it with hello.
        connected_ = false;
        return true;
    });
}

// The link is built before the old session is left, so an exception while building it keeps that
// session. True says that a link object exists, not that it has connected: link_state and is_open
// tell that later.
bool ZmbClient::open_url(const String& url, const String& name) {
    return guarded("ZmbClient.open_url", false, [&] {
        client_share().begin_join(true);
        auto ws = std::make_shared<world_host::WsLink>(to_utf8(url));
        host_.unref();
        leave();
        link_ = std::move(ws);
        name_ = name;
        connected_ = false;
        set_process(true);
        return true;
    });
}

// The host has to go as well as the link: with host_ still set, the next step would ask it for a
// local link and join again.
void ZmbClient::close() {
    guarded("ZmbClient.close", [&] {
        host_.unref();
        leave();
    });
}

// An open link is not enough: participant_ is 0 until the host has given a number, and drop_link
// puts it back to 0.
bool ZmbClient::is_open() const { return link_ && link_->state() == kOpen && participant_ != 0; }

String ZmbClient::link_state() const {
    if (!link_) return String("closed");
    switch (link_->state()) {
        case kConnecting: return String("connecting");
        case kOpen: return String("open");
        default: return String("closed");
    }
}

double ZmbClient::time_rate() const { return rate_; }

bool ZmbClient::is_paused() const { return paused_; }

// Uses link_ without a test, so each caller must have made sure that there is one.
bool ZmbClient::send_json(const Dictionary& msg) {
    const String text = godot::JSON::stringify(msg, String(), true, false);
    return link_->send(to_utf8(text), false);
}

// Gives the id the message went out with, or 0 when it was not sent; ids start at 1, so the two
// cannot be confused. A failed send still uses up its id: if 7 fails, the next message carries 8.
int64_t ZmbClient::send(Dictionary msg) {
    return guarded("ZmbClient.send", int64_t{0}, [&]() -> int64_t {
        if (!link_ || link_->state() != kOpen) return 0;
        const int64_t id = take_id();
        // Replaces an id the script may have set. Engine dictionaries are shared by reference, so
        // the script's own dictionary shows the new id too.
        msg["id"] = id;
        return send_json(msg) ? id : 0;
    });
}

// Draws its id from the same counter as send but does not hand it back, and does nothing while the
// link is not open.
void ZmbClient::set_focus(int64_t entity_id, const String& camera) {
    guarded("ZmbClient.set_focus", [&] {
        if (!link_ || link_->state() != kOpen) return;
        Dictionary msg;
        msg["type"] = "focus";
        msg["entity_id"] = entity_id;
        msg["camera"] = camera;
        msg["id"] = take_id();
        send_json(msg);
    });
}

void ZmbClient::send_input(int64_t entity_id, const String& field, const String& value_name, const String& state,
                           double value) {
    guarded("ZmbClient.send_input", [&] {
        if (!link_) return;
        Dictionary msg;
        msg["type"] = "input";
        msg["entity_id"] = entity_id;
        // The field name itself is the key: field "button" with value_name "fire" gives "button":
        // "fire". It is written before state and value, so a field with one of those names would
        // be overwritten by them.
        msg[field] = value_name;
        msg["state"] = state;
        msg["value"] = value;
        send_json(msg);
    });
}

String ZmbClient::get_url() const {
    return guarded("ZmbClient.get_url", String(), [&] { return link_ ? from_utf8(link_->peer()) : String(); });
}

int64_t ZmbClient::get_participant() const { return participant_; }

Dictionary ZmbClient::get_session() const { return session_; }

// Hands out the live dictionary, not a copy: a script that keeps it sees it emptied by drop_link.
Dictionary ZmbClient::get_entities() const { return entities_; }

int64_t ZmbClient::get_frames_in() const { return frames_in_; }

godot::PackedStringArray ZmbClient::get_errors() const { return errors_; }

// Sent once per connection, since step records the connection number before calling it. The name
// is the one given to open_local or open_url.
void ZmbClient::send_hello() {
    Dictionary hello;
    hello["type"] = "hello";
    hello["protocol"] = "zembrat/world";
    hello["version"] = 2;
    hello["name"] = name_;
    godot::Array roles;
    roles.push_back("viewer");
    hello["roles"] = roles;
    hello["id"] = take_id();
    send_json(hello);
}

void ZmbClient::_process(double delta) {
    (void)delta;
    guarded("ZmbClient._process", [&] { step(); });
}

void ZmbClient::step() {
    // An in-process client follows its host through restarts and late starts.
    if (host_.is_valid() && (!link_ || link_->state() == 2)) {
        // Without a fresh link everything stays as it was, and the same question is put to the
        // host again on the next frame.
        if (std::shared_ptr<world_host::ILink> fresh = host_->server.connect_local()) {
            if (link_ && greeted_ != 0) drop_link();
            link_ = std::move(fresh);
            greeted_ = 0;
            connected_ = false;
        }
    }
    if (!link_) return;

    std::uint64_t connection = 0;
    std::vector<world_host::LinkMessage> messages = link_->receive(&connection);
    const int state = link_->state();
    // The connection number tells a reconnect from the same connection. With greeted_ at 1 and an
    // open link reporting 2, session 1 is dropped, greeted_ becomes 2 and hello goes out; on the
    // next frame the numbers agree and nothing happens.
    if (connection != greeted_ && state == kOpen) {
        if (greeted_ != 0) drop_link();
        greeted_ = connection;
        connected_ = true;
        send_hello();
    } else if (connection == greeted_ && connected_ && state != kOpen) {
        drop_link();  // once per loss
        connected_ = false;
    }

    for (const world_host::LinkMessage& m : messages) {
        // A handler may have closed the client through a signal's script.
        if (!link_) break;
        if (m.binary) {
            on_binary(m.data);
        } else {
            on_text(m.data);
        }
    }

    // The outbox belongs to WebSocket sessions only.
    if (host_.is_valid() || !link_ || participant_ == 0) return;
    // Reached only once welcomed, so texts queued earlier are not taken from the share before
    // there is a session to send them to.
    for (std::string& text : client_share().take_outbox()) link_->send(std::move(text), false);
}

void ZmbClient::_bind_methods() {
    using godot::ClassDB;
    using godot::MethodInfo;
    using godot::PropertyInfo;
    // Default values fill the arguments from the last one backwards, so a script may call
    // open_local(host) and join under the default name.
    ClassDB::bind_method(D_METHOD("open_local", "host", "name"), &ZmbClient::open_local, DEFVAL("Zembrat viewer"));
    ClassDB::bind_method(D_METHOD("open_url", "url", "name"), &ZmbClient::open_url, DEFVAL("Zembrat viewer"));
    ClassDB::bind_method(D_METHOD("close"), &ZmbClient::close);
    ClassDB::bind_method(D_METHOD("is_open"), &ZmbClient::is_open);
    ClassDB::bind_method(D_METHOD("link_state"), &ZmbClient::link_state);
    ClassDB::bind_method(D_METHOD("session_time"), &ZmbClient::session_time);
    ClassDB::bind_method(D_METHOD("time_rate"), &ZmbClient::time_rate);
    ClassDB::bind_method(D_METHOD("is_paused"), &ZmbClient::is_paused);
    ClassDB::bind_method(D_METHOD("send", "msg"), &ZmbClient::send);
    ClassDB::bind_method(D_METHOD("set_focus", "entity_id", "camera"), &ZmbClient::set_focus);
    ClassDB::bind_method(D_METHOD("send_input", "entity_id", "field", "value_name", "state", "value"),
                         &ZmbClient::send_input, DEFVAL(0.0));
    ClassDB::bind_method(D_METHOD("pose_at", "id"), &ZmbClient::pose_at);
    ClassDB::bind_method(D_METHOD("get_url"), &ZmbClient::get_url);
    ClassDB::bind_method(D_METHOD("get_participant"), &ZmbClient::get_participant);
    ClassDB::bind_method(D_METHOD("get_session"), &ZmbClient::get_session);
    ClassDB::bind_method(D_METHOD("get_entities"), &ZmbClient::get_entities);
    ClassDB::bind_method(D_METHOD("get_frames_in"), &ZmbClient::get_frames_in);
    ClassDB::bind_method(D_METHOD("get_errors"), &ZmbClient::get_errors);

    // The empty setter name makes each of these properties read-only for scripts.
    ADD_PROPERTY(PropertyInfo(Variant::STRING, "url"), "", "get_url");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "participant"), "", "get_participant");
    ADD_PROPERTY(PropertyInfo(Variant::DICTIONARY, "session"), "", "get_session");
    ADD_PROPERTY(PropertyInfo(Variant::DICTIONARY, "entities"), "", "get_entities");
    ADD_PROPERTY(PropertyInfo(Variant::INT, "frames_in"), "", "get_frames_in");
    ADD_PROPERTY(PropertyInfo(Variant::PACKED_STRING_ARRAY, "errors"), "", "get_errors");

    // emit_signal finds signals by these names, so a name changed here must change where it is
    // emitted too, as with entities_removed and disconnected in drop_link.
    ADD_SIGNAL(MethodInfo("welcomed", PropertyInfo(Variant::DICTIONARY, "session")));
    ADD_SIGNAL(MethodInfo("entities_changed", PropertyInfo(Variant::ARRAY, "list")));
    ADD_SIGNAL(MethodInfo("entities_removed", PropertyInfo(Variant::ARRAY, "ids")));
    ADD_SIGNAL(MethodInfo("view_requested", PropertyInfo(Variant::INT, "entity_id"),
                          PropertyInfo(Variant::STRING, "camera")));
    ADD_SIGNAL(MethodInfo("overlay_received", PropertyInfo(Variant::DICTIONARY, "msg")));
    ADD_SIGNAL(MethodInfo("effect_received", PropertyInfo(Variant::DICTIONARY, "msg")));
    ADD_SIGNAL(MethodInfo("disconnected"));
    ADD_SIGNAL(MethodInfo("time_changed", PropertyInfo(Variant::FLOAT, "rate"), PropertyInfo(Variant::BOOL, "paused")));
}

}  // namespace kvo
