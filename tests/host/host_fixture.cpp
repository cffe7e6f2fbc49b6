/*
 * Lets tests drive a world host without a network, real physics or a real clock. Session builds
 * the host and records what it sends and logs, while the fakes stand in for physics and world,
 * noting calls and answering with what the test prepared. A Peer acts as one connection: it feeds
 * messages to the host and reads the answers back out of the session's common record, from its own
 * mark onwards. Clearing a peer moves that mark and deletes nothing, so several peers can share
 * the record. The helpers at the end build entity descriptions and pose frames.
 */
#include "host_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "wire/pose_frame.hpp"

namespace hostfix {

namespace {

// Goes through JSON, where a whole double keeps its fraction: a rate of 2 is logged as "set_rate
// 2.0", and expected strings must match that.
std::string num(double v) {
    std::string s = json(v).dump();
    return s;
}

}  // namespace

// ---- FakePhysics ----

void FakePhysics::set_rate(double rate) {
    calls.push_back("set_rate " + num(rate));
    rates.push_back(rate);
}
void FakePhysics::step(double seconds) {
    calls.push_back("step " + num(seconds));
    steps.push_back(seconds);
}
void FakePhysics::add(std::uint64_t id, const Body& body) {
    calls.push_back("add " + std::to_string(id));
    added.emplace_back(id, body);
}
void FakePhysics::remove(std::uint64_t id) { calls.push_back("remove " + std::to_string(id)); }
void FakePhysics::owner_pose(std::uint64_t id, const kvo::wp::Pose& pose) {
    // Throws before anything is recorded, so a failed call leaves no trace in `calls`. The same
    // flag governs teleport.
    if (throw_on_pose) throw std::runtime_error("physics broke");
    calls.push_back("owner_pose " + std::to_string(id));
    owner_poses.emplace_back(id, pose);
}
void FakePhysics::teleport(std::uint64_t id, const kvo::wp::Pose& pose) {
    if (throw_on_pose) throw std::runtime_error("physics broke");
    calls.push_back("teleport " + std::to_string(id));
    teleports.emplace_back(id, pose);
}
void FakePhysics::force(const kvo::wp::Force& f) {
    calls.push_back("force " + std::to_string(f.entity_id));
    forces.push_back(f);
}
void FakePhysics::impulse(const kvo::wp::Impulse& i) {
    calls.push_back("impulse " + std::to_string(i.entity_id));
    impulses.push_back(i);
}
void FakePhysics::velocity(const kvo::wp::Velocity& v) {
    calls.push_back("velocity " + std::to_string(v.entity_id));
    velocities.push_back(v);
}
void FakePhysics::drive(const kvo::wp::Drive& d) {
    calls.push_back("drive " + std::to_string(d.entity_id));
    drives.push_back(d);
}
// Hands over the prepared states once; the next call gets none unless the test fills them again.
// The call itself is not logged.
std::vector<FakePhysics::BodyState> FakePhysics::states() { return std::exchange(next_states, {}); }
std::vector<FakePhysics::ContactEvent> FakePhysics::take_events() { return std::exchange(next_events, {}); }

std::vector<std::string> FakePhysics::call_names() const {
    std::vector<std::string> out;
    // Cuts at the first space, "add 7" to "add"; an entry without a space is kept whole.
    for (const std::string& c : calls) out.push_back(c.substr(0, c.find(' ')));
    return out;
}

// ---- FakeWorld ----

std::shared_ptr<const kvo::world_host::ChunkSet> FakeWorld::chunks_at(double, double) const {
    // Counts the ask and gives the same set for every place, so tests check how often the host
    // asks, not where.
    ++chunk_asks;
    return set;
}

void FakeWorld::keep_warm(double north, double east) const { warmed.emplace_back(north, east); }

bool FakeWorld::supplies(Slot slot) const {
    // Any slot other than these two is reported as not supplied.
    return (slot == Slot::chunks_at && supplies_chunks) || (slot == Slot::keep_warm && supplies_warm);
}

// ---- Session ----

namespace {

// An env whose clock reads the seconds at `seconds`.
kvo::SessionEnv seconds_env(const double& seconds) {
    kvo::SessionEnv env;
    // Holds a reference, so a test moves time by assigning to the double, which must outlive the
    // env. 1.5 reads as 1500000000 ns; rounding keeps a product just below a whole nanosecond from
    // losing one.
    env.clock = [&seconds] { return std::llround(seconds * 1e9); };
    return env;
}

}  // namespace

Session::Session(WorldHost::Config config)
    : host(
          std::move(config),
          [this](std::uint64_t conn, std::string_view bytes, bool binary) {
              // Copies the bytes, since the view is only lent for the call. The callbacks capture
              // `this`, so a Session must stay at its address.
              sent.push_back({conn, std::string(bytes), binary});
          },
          seconds_env(clock), [this](const std::string& line) { log.push_back(line); }) {}

FakePhysics& Session::attach_physics() {
    physics = std::make_shared<FakePhysics>();
    // Host and fixture hold the same object, so the test can read what the host did to it.
    host.physics = physics;
    return *physics;
}

FakeWorld& Session::attach_world() {
    world = std::make_shared<FakeWorld>();
    host.world_query = world;
    return *world;
}

void Session::use_queue() {
    host.queued_bytes = [this](std::uint64_t conn) {
        ++queue_asks;
        const auto it = waiting.find(conn);
        // A connection the test gave no entry counts as having nothing waiting.
        return it == waiting.end() ? std::uint64_t{0} : it->second;
    };
}

// ---- Peer ----

Peer::Peer(Session& s, std::uint64_t c, const std::string& peer) : session(s), conn(c) {
    session.host.add_participant(conn, peer);
    // Set after joining, so anything sent while the participant was added stays out of this peer's
    // view.
    mark_ = session.sent.size();
}

void Peer::say(const json& message) { session.host.on_text(conn, message.dump()); }
void Peer::say_text(std::string_view text) { session.host.on_text(conn, text); }
void Peer::send_frame(std::string_view bytes) { session.host.on_pose_frame(conn, bytes); }
void Peer::send_frame(const kvo::wp::PoseFrame& frame) { send_frame(frame_bytes(frame)); }

json Peer::hello(const std::string& name, const json& extra) {
    json m = {{"type", "hello"}, {"protocol", "zembrat/world"}, {"version", 2}, {"name", name}};
    // Extra fields are written last and replace the usual ones: {"version": 1} overrides the 2.
    for (const auto& [k, v] : extra.items()) m[k] = v;
    say(m);
    const json welcome = one("welcome");
    clear();
    return welcome;
}

std::vector<std::uint32_t> Peer::spawn(const std::vector<json>& items) {
    // The fixed id ties the answer to this request through "re". Clearing at the end keeps a
    // second spawn from collecting these ids again.
    say({{"type", "spawn"}, {"id", 4242}, {"entities", json(items)}});
    std::vector<std::uint32_t> ids;
    for (const json& r : of("result"))
        if (r.value("re", 0) == 4242)
            for (const json& id : r["entity_ids"]) ids.push_back(id.get<std::uint32_t>());
    // Errors are reported only when no id came back, and before the clear that would hide them.
    if (ids.empty())
        for (const json& e : of("error")) ADD_FAILURE() << "spawn refused: " << e.dump();
    clear();
    return ids;
}

void Peer::leave() { session.host.remove_participant(conn); }

std::vector<const Sent*> Peer::mine() const {
    // The pointers lead into the session's record, so use them before the host sends more, which
    // may move its elements.
    std::vector<const Sent*> out;
    for (std::size_t k = mark_; k < session.sent.size(); ++k)
        if (session.sent[k].conn == conn) out.push_back(&session.sent[k]);
    return out;
}

std::vector<json> Peer::texts() const {
    std::vector<json> out;
    for (const Sent* s : mine())
        if (!s->binary) out.push_back(json::parse(s->bytes));
    return out;
}

std::vector<json> Peer::of(const std::string& type) const {
    std::vector<json> out;
    // texts() parses fresh objects, so moving them out leaves the record untouched.
    for (json& j : texts())
        if (j.value("type", "") == type) out.push_back(std::move(j));
    return out;
}

json Peer::one(const std::string& type) const {
    const auto all = of(type);
    // None and several both count as a failure. It does not stop the test: the caller gets an
    // empty object and goes on.
    if (all.size() != 1) {
        ADD_FAILURE() << "expected one \"" << type << "\" on connection " << conn << ", got " << all.size();
        for (const json& j : texts()) ADD_FAILURE() << "  got " << j.dump();
        return json::object();
    }
    return all[0];
}

std::vector<std::string> Peer::frames() const {
    std::vector<std::string> out;
    for (const Sent* s : mine())
        if (s->binary) out.push_back(s->bytes);
    return out;
}

std::size_t Peer::count() const { return mine().size(); }

void Peer::clear() { mark_ = session.sent.size(); }

// ---- Descriptions and frames ----

json box_solid(double mass_kg) {
    // One plane each way along each of three axes, all with 1 as the fourth number, close a cube.
    // "convexes" is a list of such plane lists, here with one.
    json planes = json::array({json::array({1, 0, 0, 1}), json::array({-1, 0, 0, 1}), json::array({0, 1, 0, 1}),
                               json::array({0, -1, 0, 1}), json::array({0, 0, 1, 1}), json::array({0, 0, -1, 1})});
    return {{"convexes", json::array({planes})}, {"mass_kg", mass_kg}};
}

json entity(const std::string& name, const json& extra) {
    json e = {{"name", name}};
    for (const auto& [k, v] : extra.items()) e[k] = v;
    return e;
}

json jointed_nodes(const std::vector<std::string>& joints) {
    // Every joint hangs directly from the root, not from the one before: {"a", "b"} gives three
    // nodes, two of them hinges.
    json nodes = json::array({{{"name", "root"}}});
    for (const std::string& j : joints) nodes.push_back({{"name", j}, {"parent", "root"}, {"joint", {{"type", "hinge"}}}});
    return nodes;
}

json vehicle_physics(const std::string& spin0, const std::string& spin1) {
    // Names given to jointed_nodes can be passed here, so that each wheel refers to an existing
    // hinge.
    json w0 = {{"pos", {1, -1, 0.5}}, {"spin_joint", spin0}};
    json w1 = {{"pos", {-1, 1, 0.5}}, {"spin_joint", spin1}};
    return {{"mode", "server"}, {"vehicle", {{"wheels", json::array({w0, w1})}}}};
}

std::string frame_bytes(const kvo::wp::PoseFrame& frame) {
    const auto b = kvo::wp::write_pose_frame(frame);
    return std::string(b.begin(), b.end());
}

kvo::wp::PoseFrame one_pose(std::uint32_t id, kvo::Vec3 pos, std::size_t joints) {
    kvo::wp::PoseFrame f;
    // The time is fixed, so two frames from here carry the same one; a test that needs them in
    // order sets it itself.
    f.time = 1.0;
    kvo::wp::EntityPose p;
    p.id = id;
    p.pose.pos = pos;
    p.joints.assign(joints, 0.0f);
    f.entities.push_back(p);
    return f;
}

}  // namespace hostfix
