#pragma once
// ZmbClient: the engine node through which the viewer's scripts take part in
// a session, in-process over a local link to a ZmbHost's host server or over
// a WebSocket link to a world server. It says hello on every new connection,
// keeps what the host tells it (participant number, session, entities, pose
// tracks, session time, errors), turns host messages into engine signals,
// sends the scripts' messages, and in a WebSocket session hands chunk traffic
// to the world object through the client share and sends the world object's
// queued texts once welcomed.
//
// Messages are written with the engine's JSON writer (keys sorted, no
// whitespace, not in full precision) and read with its parser, which gives
// every number as a float: ids are converted to int before they are used as
// keys. Quaternions travel as [w, x, y, z]; the engine's are (x, y, z, w).
//
// Session time: a local clock (base_time, running at `rate` from base_clock
// on the client's env clock in seconds, stopped while paused) plus an
// offset learned from the pose frames, which follows later frame times at
// once and earlier ones by at most 2 ms per second. Poses play 0.05 s (times
// the rate) behind that estimate, interpolated between the two samples
// around the play time.
//
// The env (model/session_env.hpp): the real clock unless C++ code sets one
// with set_env; open_local takes the env of the in-process host it joins.
//
// Threads: everything runs on the engine's main thread; links are used
// through their thread-safe operations, the client share under its mutex.
// No bound method and no frame lets an exception reach the engine (a fault
// is printed as an engine warning and the method gives its empty result).
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine.hpp"
#include "host/links.hpp"
#include "model/session_env.hpp"
#include "native/ZmbHost.hpp"

namespace kvo {

class ZmbClient : public godot::Node {
    GDCLASS(ZmbClient, godot::Node)

public:
    // One recorded pose of an entity.
    struct PoseSample {
        double t = 0.0;             // session seconds; minus infinity for a placeholder
        godot::Vector3 pos;         // north, east, down
        godot::Quaternion quat;     // x, y, z, w
        godot::PackedFloat32Array joints;
    };
    struct EntityClock {
        double offset = std::numeric_limits<double>::quiet_NaN();
        double updated = 0.0;  // steady seconds of the last update
    };
    static constexpr std::size_t kTrackSamples = 12;
    static constexpr int64_t kMaxErrors = 20;

    ZmbClient() = default;
    ~ZmbClient() override;

    // Not bound: the clock of the session time from now on (main thread).
    void set_env(SessionEnv env) { env_ = std::move(env); }

    // ---- Bound methods (in binding order) ----
    bool open_local(godot::Object* host, const godot::String& name);
    bool open_url(const godot::String& url, const godot::String& name);
    void close();
    bool is_open() const;
    godot::String link_state() const;
    double session_time() const;
    double time_rate() const;
    bool is_paused() const;
    int64_t send(godot::Dictionary msg);
    void set_focus(int64_t entity_id, const godot::String& camera);
    void send_input(int64_t entity_id, const godot::String& field, const godot::String& value_name,
                    const godot::String& state, double value);
    godot::Dictionary pose_at(int64_t id) const;
    godot::String get_url() const;
    int64_t get_participant() const;
    godot::Dictionary get_session() const;
    godot::Dictionary get_entities() const;
    int64_t get_frames_in() const;
    godot::PackedStringArray get_errors() const;

    // The per-frame step.
    void _process(double delta) override;

    // ---- Receiving (client_messages.cpp) ----
    // One received text message; anything that is not a JSON object, and
    // every unknown type, changes nothing.
    void on_text(std::string_view text);
    // One received binary message: a chunk frame ("ZMWC") or a pose frame;
    // anything that does not decode is dropped.
    void on_binary(std::string_view bytes);
    // A sample of a JSON pose {"pos": [n, e, d], "quat": [w, x, y, z]}, at t
    // minus infinity; a missing or malformed part is zero or the identity.
    static PoseSample pose_sample_from_json(const godot::Variant& pose);
    static godot::Dictionary pose_dictionary(const PoseSample& sample);

protected:
    static void _bind_methods();

private:
    void step();
    // Closes and drops the link and forgets the session it greeted; greeted := 0.
    void leave();
    // Forgets the session: participant, entities, tracks and clock reset,
    // then entities_removed (when entities were known) and disconnected.
    void drop_link();
    // Writes msg with the engine's JSON writer and sends it as text.
    bool send_json(const godot::Dictionary& msg);
    void send_hello();
    int64_t take_id() { return next_id_++; }

    // Session clock.
    // Seconds of the env's clock (nanoseconds / 1e9).
    double clock_now() const { return static_cast<double>(env_.now_ns()) / 1e9; }
    double local_time(double now) const;
    void apply_clock(double t, bool paused, double rate);
    static void update_offset(double* offset, double* updated, double raw, double now);

    // Handlers of the text messages.
    void on_welcome(const godot::Dictionary& msg);
    void on_time(const godot::Dictionary& msg);
    void on_entities(const godot::Dictionary& msg);
    void on_removed(const godot::Dictionary& msg);
    void on_error(const godot::Dictionary& msg);

    SessionEnv env_;
    std::shared_ptr<world_host::ILink> link_;
    godot::Ref<ZmbHost> host_;
    std::uint64_t greeted_ = 0;  // connection number greeted with "hello"; 0 for none
    bool connected_ = false;     // the greeted connection has stayed open since
    godot::String name_;
    int64_t participant_ = 0;
    godot::Dictionary session_;
    godot::Dictionary entities_;  // int id -> description
    std::map<int64_t, std::deque<PoseSample>> tracks_;
    std::map<int64_t, EntityClock> entity_clocks_;
    int64_t frames_in_ = 0;
    godot::PackedStringArray errors_;
    int64_t next_id_ = 1;
    double time_offset_ = std::numeric_limits<double>::quiet_NaN();
    double offset_updated_ = 0.0;
    double base_time_ = 0.0;
    double base_clock_ = 0.0;
    double rate_ = 1.0;
    bool paused_ = false;
};

}  // namespace kvo
