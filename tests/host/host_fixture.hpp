#pragma once
// Fixtures of the session host's tests: a WorldHost whose callbacks record
// what goes to which connection (with a clock, a log and a queued-bytes
// answer of the test's), recording fakes of the body physics and of the
// world query, and a scripted participant that sends messages and collects
// its replies by type.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/world_host.hpp"

namespace hostfix {

using kvo::world_host::WorldHost;
using nlohmann::json;

// One message the host handed to its send callback.
struct Sent {
    std::uint64_t conn = 0;
    std::string bytes;
    bool binary = false;
};

// Records every call; states() and take_events() hand out what the test
// queued in next_states and next_events.
class FakePhysics : public kvo::world_host::IBodyPhysics {
public:
    std::vector<std::string> calls;  // "add 3", "remove 3", "owner_pose 3", "set_rate 0", ...
    std::vector<std::pair<std::uint64_t, Body>> added;
    std::vector<std::pair<std::uint64_t, kvo::wp::Pose>> owner_poses;
    std::vector<std::pair<std::uint64_t, kvo::wp::Pose>> teleports;
    std::vector<kvo::wp::Force> forces;
    std::vector<kvo::wp::Impulse> impulses;
    std::vector<kvo::wp::Velocity> velocities;
    std::vector<kvo::wp::Drive> drives;
    std::vector<double> rates;
    std::vector<double> steps;
    std::vector<BodyState> next_states;
    std::vector<ContactEvent> next_events;
    bool throw_on_pose = false;  // owner_pose and teleport throw std::runtime_error("physics broke")

    void set_rate(double rate) override;
    void step(double seconds) override;
    void add(std::uint64_t id, const Body& body) override;
    void remove(std::uint64_t id) override;
    void owner_pose(std::uint64_t id, const kvo::wp::Pose& pose) override;
    void teleport(std::uint64_t id, const kvo::wp::Pose& pose) override;
    void force(const kvo::wp::Force& f) override;
    void impulse(const kvo::wp::Impulse& i) override;
    void velocity(const kvo::wp::Velocity& v) override;
    void drive(const kvo::wp::Drive& d) override;
    std::vector<BodyState> states() override;
    std::vector<ContactEvent> take_events() override;

    // The names of `calls` in order ("add", "remove", ...), for sequences.
    std::vector<std::string> call_names() const;
};

// A world query whose chunk set the test sets; records keep_warm and
// chunks_at calls. `supplied` says which slots it claims to replace.
class FakeWorld : public kvo::world_host::IWorldQuery {
public:
    std::shared_ptr<const kvo::world_host::ChunkSet> set;
    bool supplies_chunks = true;
    bool supplies_warm = true;
    mutable std::vector<std::pair<double, double>> warmed;
    mutable int chunk_asks = 0;

    std::optional<double> height(double, double) const override { return std::nullopt; }
    std::optional<kvo::RayHit> raycast(const kvo::Vec3&, const kvo::Vec3&) const override { return std::nullopt; }
    std::shared_ptr<const kvo::world_host::ChunkSet> chunks_at(double north, double east) const override;
    void keep_warm(double north, double east) const override;
    bool supplies(Slot slot) const override;
};

// A host with recording callbacks. The clock reads `clock`; queued bytes
// per connection come from `waiting` once use_queue() was called.
class Session {
public:
    explicit Session(WorldHost::Config config = {});

    double clock = 0.0;
    std::vector<Sent> sent;
    std::vector<std::string> log;
    std::map<std::uint64_t, std::uint64_t> waiting;
    int queue_asks = 0;
    std::shared_ptr<FakePhysics> physics;
    std::shared_ptr<FakeWorld> world;
    WorldHost host;

    FakePhysics& attach_physics();
    FakeWorld& attach_world();
    void use_queue();
};

// One participant on one connection of a session. Replies are the
// messages sent to its connection since the last clear().
class Peer {
public:
    Peer(Session& session, std::uint64_t conn, const std::string& peer = "local");

    void say(const json& message);
    void say_text(std::string_view text);
    void send_frame(std::string_view bytes);
    void send_frame(const kvo::wp::PoseFrame& frame);
    // Says hello with that name (plus the extra members) and returns the
    // welcome; the replies are cleared afterwards.
    json hello(const std::string& name = "peer", const json& extra = json::object());
    // Spawns the items with an id and returns the new entity ids (empty on
    // a refusal); the replies are cleared afterwards.
    std::vector<std::uint32_t> spawn(const std::vector<json>& items);
    void leave();

    std::vector<json> texts() const;
    std::vector<json> of(const std::string& type) const;
    // The one text reply of that type; a test failure unless exactly one came.
    json one(const std::string& type) const;
    std::vector<std::string> frames() const;
    std::size_t count() const;  // text and binary
    void clear();

    Session& session;
    const std::uint64_t conn;

private:
    std::vector<const Sent*> mine() const;
    std::size_t mark_ = 0;
};

// Two admitted participants on connections 1 and 2, named "a" and "b"; the
// extra hello members go with a's hello.
struct Pair {
    Session s;
    Peer a{s, 1};
    Peer b{s, 2};
    explicit Pair(const json& hello_a = json::object()) {
        a.hello("a", hello_a);
        b.hello("b");
    }
};

// A cube of side 2 m around the body origin as a solid, with its mass.
json box_solid(double mass_kg = 100.0);
// A minimal description: the name plus the extra members.
json entity(const std::string& name, const json& extra = json::object());
// A node list with the given joint nodes (type "hinge") after one fixed root.
json jointed_nodes(const std::vector<std::string>& joints);
// A server vehicle: two wheels whose spin joints are `spin0` and `spin1`.
json vehicle_physics(const std::string& spin0, const std::string& spin1);

// The bytes of a frame as the owner's writer makes them.
std::string frame_bytes(const kvo::wp::PoseFrame& frame);
// A pose frame of one entity at a position with `joints` zero joint values.
kvo::wp::PoseFrame one_pose(std::uint32_t id, kvo::Vec3 pos, std::size_t joints = 0);

}  // namespace hostfix
