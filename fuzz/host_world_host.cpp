// The session host fed a script of messages: text and binary messages from
// an admitted participant that owns a server-moved vehicle, an owner-moved
// body, a static body and a jointed entity, and from a second connection
// that starts before its hello; host turns with body states and contacts;
// the second connection leaving and coming back; a world that answers
// questions and gives feeds. Every text the host sends
// must be a JSON object, every pose frame it sends must read back.
//
// Input: records of [u8 kind][u16 length, little endian][payload]; kind & 7:
// 0 text from 1, 1 binary from 1, 2 text from 2, 3 binary from 2, 4 a host
// turn, 5 connection 2 leaves and a new one opens on it, 6 and 7 text from 1.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/world_host.hpp"
#include "testing/holding_physics.hpp"

namespace {

using kvo::world_host::ChunkSet;
using kvo::world_host::IBodyPhysics;
using kvo::world_host::WorldHost;
using nlohmann::json;

// Gives every body it holds a state on each turn, and one contact.
class Physics : public zwtest::IdlePhysics {
public:
    std::vector<std::uint64_t> bodies;
    void add(std::uint64_t id, const Body&) override { bodies.push_back(id); }
    void remove(std::uint64_t id) override { std::erase(bodies, id); }
    std::vector<BodyState> states() override {
        std::vector<BodyState> out;
        for (const std::uint64_t id : bodies) {
            BodyState s;
            s.entity_id = id;
            s.pos = {1.0 * id, 2.0, 3.0};
            s.wheel_joints = {{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}};
            out.push_back(s);
        }
        return out;
    }
    std::vector<ContactEvent> take_events() override {
        std::vector<ContactEvent> out;
        for (const std::uint64_t id : bodies) out.push_back({id, id + 1, "ground", {0, 0, 0}, {0, 0, 1}});
        return out;
    }
};

// Answers every request with a first message (with its clear) and every
// take with a removal, as a world feed would.
class Feed : public kvo::world_host::IWorldFeed {
public:
    std::vector<json> request(const kvo::Vec3&, double) override {
        return {json::parse(R"({"clear":true,"shapes":[{"name":"s"}],"add":[{"id":7,"shape":"s"},{"shape":"s"}]})")};
    }
    std::vector<json> take() override { return {json::parse(R"({"remove":[7,8]})"), json::parse(R"({"remove":9})")}; }
    bool supplies(Slot) const override { return true; }
};

class World : public kvo::world_host::IWorldQuery {
public:
    std::shared_ptr<const ChunkSet> set;
    std::optional<double> height(double, double) const override { return 0.0; }
    std::optional<kvo::RayHit> raycast(const kvo::Vec3& from, const kvo::Vec3& to) const override {
        if (!(from.z < 0 && to.z >= 0)) return std::nullopt;
        const double t = from.z / (from.z - to.z);
        return kvo::RayHit{t, from + t * (to - from), {0, 0, -1}, "ground"};
    }
    std::optional<json> ground(double n, double e, double) const override {
        return json({{"n0", n}, {"e0", e}, {"step", 15.0}, {"size", 1}, {"down", {0.0}}});
    }
    std::unique_ptr<kvo::world_host::IWorldFeed> make_feed() const override { return std::make_unique<Feed>(); }
    std::shared_ptr<const ChunkSet> chunks_at(double, double) const override { return set; }
    bool supplies(Slot) const override { return true; }
};

std::shared_ptr<const ChunkSet> chunk_set() {
    auto set = std::make_shared<ChunkSet>();
    set->revision = 3;
    set->count = 8;
    set->size_m = 960.0;
    for (int k = 0; k < 3; ++k) {
        kvo::wp::ChunkIndexItem item;
        item.i = k;
        item.j = -k;
        item.hash[15] = static_cast<std::uint8_t>(k + 1);  // 000…01, 000…02, 000…03
        item.bytes = 40;
        set->index.push_back(item);
        set->chunks[item.hash] = std::make_shared<const std::string>(40, 'c');
    }
    return set;
}

const json& owner_entities() {
    static const json items = json::parse(R"([
        {"name": "car", "nodes": [{"name": "body"}, {"name": "w0", "parent": "body", "joint": {"type": "spin"}}],
         "solid": {"convexes": [[[1,0,0,1],[-1,0,0,1],[0,1,0,1],[0,-1,0,1],[0,0,1,1],[0,0,-1,1]]], "mass_kg": 900},
         "physics": {"mode": "server", "vehicle": {"wheels": [{"pos": [1,1,0], "spin_joint": "w0"}, {"pos": [-1,-1,0]}]}}},
        {"name": "drone", "solid": {"convexes": [[[0,0,1,1]]], "mass_kg": 2}, "physics": "owner",
         "pose": {"pos": [0, 0, -10]}},
        {"name": "rock", "solid": {"convexes": [[[0,0,1,1]]]}, "physics": "static"},
        {"name": "arm", "nodes": [{"name": "base"}, {"name": "j", "parent": "base", "joint": {"type": "hinge"}}],
         "persist": true}
    ])");
    return items;
}

bool is_pose_frame(std::string_view b) { return b.size() >= 4 && b.substr(0, 4) == "ZMWP"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    double clock = 0.0;
    kvo::SessionEnv env;
    env.clock = [&] { return std::llround(clock * 1e9); };
    WorldHost::Config config;
    config.limits.max_entities = 64;
    WorldHost host(
        config,
        [&](std::uint64_t, std::string_view bytes, bool binary) {
            if (!binary) {
                const json j = json::parse(bytes, nullptr, false);
                if (!j.is_object() || !j.contains("type")) std::abort();
            } else if (is_pose_frame(bytes)) {
                try {
                    kvo::wp::read_pose_frame({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                             config.limits);
                } catch (...) {
                    std::abort();
                }
            }
        },
        env, nullptr);
    auto physics = std::make_shared<Physics>();
    auto world = std::make_shared<World>();
    world->set = chunk_set();
    host.physics = physics;
    host.world_query = world;
    std::uint64_t waiting = 0;
    host.queued_bytes = [&](std::uint64_t) { return waiting; };

    host.add_participant(1, "local");
    host.add_participant(2, "127.0.0.1");
    host.on_text(1, R"({"type":"hello","protocol":"zembrat/world","version":2,"name":"owner"})");
    host.on_text(1, json({{"type", "spawn"}, {"entities", owner_entities()}}).dump());

    std::size_t at = 0;
    while (at + 3 <= size) {
        const int kind = data[at] & 7;
        std::size_t n = data[at + 1] | std::size_t{data[at + 2]} << 8;
        at += 3;
        if (n > size - at) n = size - at;
        const std::string_view payload(reinterpret_cast<const char*>(data + at), n);
        at += n;
        clock += 0.25;
        waiting = (waiting + n) % 6000000;
        switch (kind) {
        case 1: host.on_pose_frame(1, payload); break;
        case 2: host.on_text(2, payload); break;
        case 3: host.on_pose_frame(2, payload); break;
        case 4: host.tick(); break;
        case 5:
            host.remove_participant(2);
            host.add_participant(2, "127.0.0.1");
            break;
        default: host.on_text(1, payload); break;
        }
    }
    host.tick();
    host.remove_participant(1);
    return 0;
}
