#pragma once
// WorldHost: the state of one hosted session and the place where every
// participant message arrives. It holds the session settings and limits, one
// record per open connection (keyed by the owner's connection id), the
// entities, the session clock and the weather, and reaches the outside only
// through four callbacks (send bytes to a connection, bytes still queued on a
// connection, a clock, a log line) plus an optional world query and an
// optional physics service. It knows nothing of sockets or threads.
//
// Threads: one thread (the owner's host thread) calls everything; there is
// no lock. The callbacks, the world query and the physics are called
// synchronously on that thread.
//
// Faults: on_text answers every fault of a message with one "error" reply
// (the ProtocolError's code, or "bad_message" with the text of any other
// standard exception) and goes on; on_pose_frame does the same without "re".
// tick, add_participant and remove_participant let what a callback, the
// world query or the physics throws reach the owner.
//
// Frame and units: metres north, east and down of the session origin,
// quaternions [w, x, y, z], session and host-clock seconds.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/vec.hpp"
#include "model/session_env.hpp"
#include "service/body_physics.hpp"
#include "service/world_query.hpp"
#include "wire/entity.hpp"
#include "wire/entity_spawn.hpp"
#include "wire/hello.hpp"
#include "wire/motion.hpp"
#include "wire/pose_frame.hpp"
#include "wire/protocol.hpp"
#include "wire/protocol_message.hpp"

namespace kvo::world_host {

// Every refusal of a handler: throws wp::ProtocolError(code, message).
using wp::ErrorCode;
using wp::fail;

// One admitted participant, as a user interface sees it.
struct ParticipantInfo {
    std::uint64_t number = 0;
    std::string name;
    std::string peer;
    std::vector<wp::Role> roles;
    std::uint64_t entities = 0;  // entities it owns
    std::uint32_t focus = 0;
    std::uint64_t poses = 0;  // pose frames received from it
};

// An entity's solid as the world questions test it: its planes as numbers,
// with a box around each convex part; and one posed entity a question may
// meet (world_host_questions.cpp).
struct SolidIndex;
struct PosedSolid;
// The work one question has done so far, refused past its bounds.
struct QuestionWork;

struct EntityInfo {
    std::uint32_t entity_id = 0;
    std::uint64_t owner = 0;
    std::string name;
};

class WorldHost {
public:
    struct Config {
        wp::Session session;  // its weather, rate and paused are kept current
        wp::Limits limits;
    };

    // (connection id, bytes, binary): queue one message for that connection.
    using SendFn = std::function<void(std::uint64_t, std::string_view, bool)>;
    // (connection ids in ascending order, bytes, binary, supersede key): the
    // same message queued for each of those connections, built once for them
    // all. A key other than 0 marks a pose frame: a connection that is behind
    // may drop its unsent older frame of the same key (the same sender and
    // the same entities) for this one.
    using SendManyFn =
        std::function<void(std::span<const std::uint64_t>, std::string_view, bool, std::uint64_t)>;
    // (connection ids in ascending order): the connections that relayed
    // frames go to from now on.
    using SetGroupFn = std::function<void(std::span<const std::uint64_t>)>;
    // (the sender, 0 for none; bytes, binary, supersede key): the message
    // for every connection of the last group set but the sender, as one
    // record rather than one per connection.
    using SendGroupFn = std::function<void(std::uint64_t, std::string_view, bool, std::uint64_t)>;
    // (connection id, bytes, binary): send() of bytes the caller holds, which
    // the connection may keep (unchanged) until they are written, not copied.
    using SendBytesFn = std::function<void(std::uint64_t, ChunkSet::Bytes, bool)>;
    // Bytes still waiting to be written to that connection.
    using QueuedFn = std::function<std::uint64_t(std::uint64_t)>;
    // One whole line, without a line end.
    using LogFn = std::function<void(const std::string&)>;

    // A participant's interest: the place and radii of its last "interest".
    using Interest = wp::Interest;

    // One record per open connection.
    struct Participant {
        std::uint64_t number = 0;  // from 1, never reused within a host
        std::string name;
        std::string peer;    // remote address, or "local"
        bool hello = false;  // admitted; never cleared
        std::vector<wp::Role> roles;
        std::map<std::string, wp::Entity> templates;  // at most 1024
        bool keys_subscribed = false;
        bool mouse_subscribed = false;
        bool gamepad_subscribed = false;
        std::uint32_t focus = 0;  // entity id, 0 for none
        std::string focus_camera;
        std::uint64_t poses_received = 0;  // pose frames
        bool solids_on = false;
        std::uint32_t solids_entity = 0;
        double solids_radius = 300.0;
        std::uint64_t solids_seq = 0;
        double shapes_time = -1e9;
        std::map<std::uint32_t, std::array<double, 4>> shapes_placed;  // north, east, down, yaw
        std::shared_ptr<IWorldFeed> feed;
        double feed_request_time = -1e9;
        Vec3 feed_request_centre{1e18, 1e18, 1e18};
        std::set<std::uint32_t> shapes_described;
        std::optional<Interest> interest;
        std::uint64_t announced_revision = 0;
        std::deque<ChunkSet::Bytes> pending_chunks;  // front first
        wp::PhysicsMode physics_mode = wp::PhysicsMode::owner;
        // Long ago, so the first comparison always passes.
        double keep_warm_time = -1e9;
        // The entities of the last pose frame relayed, and the count that
        // changes with them (the supersede key's low half).
        std::vector<std::uint32_t> relayed_entities;
        std::uint32_t relay_generation = 0;
    };

    struct EntityState {
        std::uint32_t entity_id = 0;
        std::uint64_t owner = 0;  // participant number; 0 once a persist entity's owner has left
        wp::Entity description;
        std::size_t joints = 0;  // joint_count(description), kept with it: every pose frame asks
        std::optional<wp::EntityPose> last_pose;
        // The declared mode, else the owner's hello mode at spawn.
        wp::PhysicsMode physics_mode = wp::PhysicsMode::static_;
        bool in_physics = false;  // the physics holds a body for it (sync_body alone writes it)
        std::uint64_t solid_planes = 0;  // planes of its solid's convex parts, counted to the session's bound
        // Per vehicle wheel: joint indices of its travel, steer and spin joints, -1 for none.
        std::vector<std::array<std::int32_t, 3>> wheel_joints;
        bool wheel_joints_built = false;
        // Made by the first world question that meets the entity, dropped
        // when its description changes.
        mutable std::shared_ptr<const SolidIndex> solid_index;
    };

    // Chunk bytes waiting on one link are held to this (one chunk more when it is idle).
    static constexpr std::uint64_t kChunkQueueLimit = 4194304;
    // Templates one participant may hold.
    static constexpr std::size_t kMaxTemplates = 1024;
    // Planes of one convex part of an entity's solid. The physics thread
    // makes a hull of a part in one piece of work that a stop cannot break,
    // and that work grows faster than the part's planes: more are refused.
    static constexpr std::size_t kMaxConvexPlanes = 1024;
    // Points of one "height" question, rays of one "raycast".
    static constexpr std::size_t kMaxQuestionPoints = 1000;
    static constexpr std::size_t kMaxQuestionRays = 64;

    // `send` must be set; the host clock is the env's clock in seconds since
    // construction; an empty log writes nothing.
    WorldHost(Config config, SendFn send, SessionEnv env, LogFn log);
    WorldHost(const WorldHost&) = delete;
    WorldHost& operator=(const WorldHost&) = delete;

    // Set by the owner; each may stay empty (no world: no chunks, feeds or
    // keep-warm; no physics: no body calls at all; no queued-bytes callback:
    // chunks are never held back).
    std::shared_ptr<const IWorldQuery> world_query;
    std::shared_ptr<IBodyPhysics> physics;
    QueuedFn queued_bytes;
    // Relayed pose frames go through it when set (through `send` per
    // connection otherwise); each connection receives the same bytes either way.
    SendManyFn send_many;
    // When both are set, relayed frames go through them instead.
    SetGroupFn set_group;
    SendGroupFn send_group;
    // Chunk frames go through it when set (through `send` otherwise); the
    // same bytes either way.
    SendBytesFn send_bytes;

    const Config& config() const { return config_; }
    const std::map<std::uint64_t, Participant>& participants() const { return participants_; }
    const std::map<std::uint32_t, EntityState>& entities() const { return entities_; }

    // ---- Session clock ----
    double now() const;
    double session_time() const;
    double rate() const { return rate_; }
    bool paused() const { return paused_; }

    // ---- Connections ----
    // A new connection; an id already held keeps its record (the number
    // counter still advances). Sends and logs nothing.
    void add_participant(std::uint64_t connection, const std::string& peer);
    // The connection has closed: its entities go (persist ones stay with
    // owner 0, announced again), the others are told, one log line.
    void remove_participant(std::uint64_t connection);
    // One text message; ignored for an unknown connection.
    void on_text(std::uint64_t connection, std::string_view text);
    // One binary message (a pose frame); ignored for an unknown connection.
    void on_pose_frame(std::uint64_t connection, std::string_view bytes);
    // One host-loop turn: the physics relay, chunk sending, solid feeds,
    // keep-warm and region announcements.
    void tick();

    // ---- Sending ----
    // The compact JSON text the host sends (UTF-8 kept, invalid bytes replaced).
    static std::string compact(const nlohmann::json& value);
    // Compact JSON text to one connection.
    void send(std::uint64_t connection, const nlohmann::json& value);
    void send_error(std::uint64_t connection, ErrorCode code, const std::string& message,
                    std::optional<std::uint64_t> request_id);
    // To every admitted participant but `except` (0: nobody left out), in
    // connection-id order; serialised once.
    void broadcast(std::uint64_t except, const nlohmann::json& value);
    void broadcast_binary(std::uint64_t except, std::string_view bytes, std::uint64_t supersede = 0);

    // ---- Snapshots ----
    std::vector<ParticipantInfo> snapshot_participants() const;
    std::vector<EntityInfo> snapshot_entities() const;
    // The text reader's work so far (JSON values made for bodies, texts the
    // JSON library parsed): what a message cost, counted rather than timed.
    const wp::MessageScratch& text_reader() const { return scratch_; }
    // The record of a connection; null when it has none.
    Participant* find_connection(std::uint64_t connection);
    // The first record, in connection-id order, with that number; its
    // connection id goes to *connection when asked for. Null when none.
    Participant* find_participant(std::uint64_t number, std::uint64_t* connection = nullptr);

    // ---- Entities ----
    // write_entity of the description plus "entity_id" and "owner".
    nlohmann::json entity_json(const EntityState& entity) const;
    // The entity named by an "entity_id" value (its low 32 bits) that `p`
    // owns; "entity_id is a number", "unknown_entity", "not_owner".
    EntityState& owned_entity(const Participant& p, const nlohmann::json& value);
    // An [n, e, d] member: "<name> must be [n, e, d]", "... must be
    // numbers", "... must be finite".
    static Vec3 read_vector(const nlohmann::json& value, const std::string& name);
    // A message's number as an unsigned 32-bit value: a fraction is cut off,
    // true and false are 1 and 0; a number outside 0…4294967295 is refused
    // ("<name> is 0…4294967295"), any other kind too ("<name> is not a number").
    static std::uint32_t read_u32(const nlohmann::json& value, const std::string& name);
    // Typed options of the host's own readers: an absent key gives the
    // default; a present value of another kind, null included, is refused
    // naming the key ("<key> is not true/false", "<key> is not a number",
    // "<key> is not a string").
    static bool flag_member(const nlohmann::json& body, const char* key, bool fallback);
    static double number_member(const nlohmann::json& body, const char* key, double fallback);
    static std::string text_member(const nlohmann::json& body, const char* key);
    // Replaces the entity's body in the physics (none without a solid of
    // convexes). Never throws for a description that passed the entity checks.
    void sync_body(EntityState& entity);
    // Removes the listed entities that exist, their bodies and any focus on
    // them, and announces "removed" to every admitted participant but
    // `except`; an empty list does nothing.
    void remove_entities(const std::vector<std::uint32_t>& ids, std::uint64_t except);

    // ---- Clock and weather (unchecked; the messages check first) ----
    void set_time(double rate, bool paused, double step);
    void set_weather(const wp::Weather& weather);
    // Stores obj[name] in *value when present; "weather.<name> out of range"
    // unless it is a finite number in [lowest, highest].
    static void read_weather_value(const nlohmann::json& obj, const std::string& name, double* value,
                                   double lowest, double highest);

    // ---- Chunk delivery ----
    void send_region(std::uint64_t connection, Participant& p, const ChunkSet& set);
    void pump_chunks(std::uint64_t connection, Participant& p);

    // ---- Physics relay ----
    // Body states as one pose frame to everybody, contacts to owners.
    void relay_physics();

    // ---- Views and focus ----
    // Tells the owners that `p` stopped watching `old_focus` and/or now
    // watches its focus entity and camera. Never fails.
    void send_watch(const Participant& p, std::uint32_t old_focus);

    // ---- World questions ----
    // The first thing the segment meets: the world (or flat ground at down 0
    // without a world query), then the solids of the posed entities not in
    // `ignore` and not owned by `own` (0: none skipped). The hit object:
    // {"hit": false} or {"hit", "at", "normal", "kind", "distance",
    // "entity_id"[, "owner", "mass_kg"]}. A plane element that is not a
    // number throws the JSON library's type error; a segment that takes more
    // than one question's work is refused with "limit".
    nlohmann::json raycast(const Vec3& from, const Vec3& to, std::uint64_t own,
                           const std::set<std::uint32_t>& ignore) const;
    // Plane tests the world questions have made so far: a measure of their
    // work. Parts whose box the segment misses take none.
    std::uint64_t plane_tests() const { return plane_tests_; }

    // ---- Solids subscriptions ----
    // World solid ids are the feed's ids with the top 16 bits flipped, so
    // they never equal an entity id.
    static constexpr std::uint64_t kWorldSolidTag = 0x5A5A000000000000ull;
    // The entity-solids update of one subscriber (at most every 50 ms unless
    // `full`), then its feed pump.
    void send_world_solids(std::uint64_t c, Participant& p, bool full);
    // send_world_solids for every subscriber, in connection-id order.
    void send_world_solids_all(bool full);
    // Drains the feed and asks it again after 0.2 s and 2 m of movement.
    void refresh_solids(std::uint64_t c, Participant& p, const Vec3& centre, double now);
    // Relays feed messages: their "clear" dropped, ids tagged, "seq" set.
    void send_solids(std::uint64_t c, Participant& p, std::vector<nlohmann::json> messages);

private:
    using Handler = void (WorldHost::*)(std::uint64_t, Participant&, const wp::Envelope&);
    // The members a handler reads; the body it gets holds those alone, so
    // a member nobody reads never becomes a JSON value, nor do the items of
    // a list past its bound.
    struct Route {
        std::string_view type;
        Handler handler;
        std::vector<wp::BodyMember> keys;
    };
    static const std::vector<Route>& routes();

    void dispatch(std::uint64_t c, Participant& p, wp::Message& m);
    void on_ping(std::uint64_t c, const wp::Message& m);
    void on_hello(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_define(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_spawn(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_update(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_remove(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_push(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_interest(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_body_command(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_want(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_weather(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_time(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void pose_frame(std::uint64_t c, Participant& p, std::string_view bytes);

    void build_wheel_joints(EntityState& entity) const;

    // ---- Views, focus, inputs and effects ----
    void on_focus(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_view(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_subscribe(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_input(std::uint64_t c, Participant& p, const wp::Envelope& e);
    // Passed on as written: read from the message's text, never made whole.
    void on_overlay(std::uint64_t c, Participant& p, const wp::Message& m);
    void on_effect(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_action(std::uint64_t c, Participant& p, const wp::Envelope& e);

    // ---- World questions ----
    // "height", "raycast" and "ground" arrive here; each goes on to its own
    // handler, the first two with the solids they pass over (`own`: the
    // asker's number under "ignore_own", else 0).
    void on_query(std::uint64_t c, Participant& p, const wp::Envelope& e);
    void on_height(std::uint64_t c, const wp::Envelope& e, std::uint64_t own, const std::set<std::uint32_t>& ignore);
    void on_raycast(std::uint64_t c, const wp::Envelope& e, std::uint64_t own, const std::set<std::uint32_t>& ignore);
    void on_ground(std::uint64_t c, const wp::Envelope& e);

    // ---- Solids subscriptions ----
    void on_solids(std::uint64_t c, Participant& p, const wp::Envelope& e);

    Config config_;
    wp::MessageScratch scratch_;  // the text reader's buffers, kept between messages
    SendFn send_;
    const SessionEnv env_;
    LogFn log_;
    std::int64_t start_ns_ = 0;
    double time_base_ = 0.0;
    double set_at_ = 0.0;
    double rate_ = 1.0;
    bool paused_ = false;
    std::map<std::uint64_t, Participant> participants_;
    std::vector<std::uint64_t> relay_ids_;  // broadcast_binary's recipients, kept for its buffer
    // The admitted connections and the solids subscribers, ascending, made
    // again from participants_ after `roster_stale_` is set (a join, a
    // hello, a subscription, a leave), so that a frame walks no map.
    std::vector<std::uint64_t> admitted_;
    std::vector<std::uint64_t> solids_subscribers_;
    bool roster_stale_ = true;
    bool group_stale_ = true;  // the roster changed since set_group was last given it
    void refresh_roster();
    // The entity set of the physics frames and its count, as for a participant.
    std::vector<std::uint32_t> physics_entities_;
    std::uint32_t physics_generation_ = 0;
    std::map<std::uint32_t, EntityState> entities_;
    // The same participants and entities by key, for the lookups of every
    // pose frame (the maps' nodes never move).
    std::unordered_map<std::uint64_t, Participant*> participant_at_;
    std::unordered_map<std::uint32_t, EntityState*> entity_at_;
    std::uint64_t next_participant_ = 1;
    std::uint32_t next_entity_id_ = 1;
    std::uint64_t solid_planes_ = 0;  // the entities' solid_planes together, at most wp::max_session_planes
    mutable std::uint64_t plane_tests_ = 0;

    // The solids of the posed entities that a question may meet, in entity
    // id order.
    std::vector<PosedSolid> posed_solids(std::uint64_t own, const std::set<std::uint32_t>& ignore) const;
    // The first thing the segment meets among the world and `posed` (the
    // ones listed in `which`, ascending; all when null), as raycast's object.
    // Its tests are added to `work`, which refuses the question with "limit"
    // once they pass its bounds.
    nlohmann::json first_hit(const Vec3& from, const Vec3& to, const std::vector<PosedSolid>& posed,
                             const std::vector<std::uint32_t>* which, QuestionWork& work) const;
};

}  // namespace kvo::world_host
