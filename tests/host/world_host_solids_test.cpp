// Solids subscriptions: the clear message and the entity-solids updates,
// their pacing and turn threshold, the world feed's tagged ids and its
// request pacing, and a whole subscription over a region store replayed by
// a receiver in Python.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <sstream>
#include <thread>

#include "host_fixture.hpp"
#include "nature/solid_feed_fixture.hpp"
#include "service/patch_query.hpp"
#include "service/solid_feeds.hpp"
#include "testing/test_support.hpp"

namespace {

using namespace hostfix;
using kvo::world_host::IWorldFeed;
using kvo::world_host::IWorldQuery;

// XORed into the world feed's ids, so doing it twice gives the feed's id back. Only the top 16
// bits are touched: feed id 7 becomes 0x5A5A000000000007, well above the range of the 32-bit
// entity ids that share the "solids" stream.
constexpr std::uint64_t kTag = 0x5A5A000000000000ull;

// What the fake feeds were asked and what they are to hand out next.
struct FeedLog {
    int made = 0;
    std::vector<std::pair<kvo::Vec3, double>> requests;
    std::vector<json> ready;
};

// A feed without a world behind it. It notes each request in the shared log and hands out what the
// test has put into log->ready. The log is held by shared_ptr, so the record outlives a feed that
// the host drops.
class FakeFeed : public IWorldFeed {
public:
    explicit FakeFeed(std::shared_ptr<FeedLog> log) : log_(std::move(log)) {}
    std::vector<json> request(const kvo::Vec3& centre, double radius) override {
        log_->requests.emplace_back(centre, radius);
        // The answer to a request is always empty here, so messages reach the host through take()
        // alone and the test decides when they do.
        return {};
    }
    // The exchange empties the list as it hands it out, so a second tick doesn't deliver the same
    // messages again.
    std::vector<json> take() override { return std::exchange(log_->ready, {}); }
    bool supplies(Slot slot) const override { return slot == Slot::take; }

private:
    std::shared_ptr<FeedLog> log_;
};

// A world query that offers only a feed; heights and rays come back empty. The feeds it makes
// share one log, so the counts run on when a new subscription replaces the feed.
class FeedWorld : public IWorldQuery {
public:
    std::shared_ptr<FeedLog> log = std::make_shared<FeedLog>();
    std::optional<double> height(double, double) const override { return std::nullopt; }
    std::optional<kvo::RayHit> raycast(const kvo::Vec3&, const kvo::Vec3&) const override { return std::nullopt; }
    std::unique_ptr<IWorldFeed> make_feed() const override {
        // make_feed() is const, but the constness covers the pointer and not the log it points to,
        // so counting works without mutable.
        ++log->made;
        return std::make_unique<FakeFeed>(log);
    }
    bool supplies(Slot slot) const override { return slot == Slot::make_feed; }
};

// An entity with a box solid, turned by yaw about the z axis. The quaternion is written w first
// with half the angle: yaw 0.5 gives about (0.969, 0, 0, 0.247).
json posed(const std::string& name, kvo::Vec3 pos, double yaw = 0.0) {
    return entity(name, {{"solid", box_solid(10)},
                         {"pose",
                          {{"pos", kvo::wp::vec3_json(pos)}, {"quat", {std::cos(yaw / 2), 0, 0, std::sin(yaw / 2)}}}}});
}

// A pose frame moving one entity to a place and heading.
kvo::wp::PoseFrame moved(std::uint32_t id, kvo::Vec3 pos, double yaw = 0.0) {
    kvo::wp::PoseFrame f = one_pose(id, pos);
    // Replaces the heading that one_pose() put in the frame. The order is w first, as in posed(),
    // so the same yaw means the same heading in a spawn and in a frame.
    f.entities[0].pose.quat = {std::cos(yaw / 2), 0, 0, std::sin(yaw / 2)};
    return f;
}

// The bodies of the "solids" messages the peer holds since its last clear(); the tests clear first
// to see only what one step caused.
std::vector<json> updates(const Peer& p) {
    std::vector<json> out;
    for (const json& m : p.of("solids")) out.push_back(m["update"]);
    return out;
}

// The request always carries id 1, so its result has "re": 1. Members of extra are written last
// and win over the defaults.
json subscribe(const json& extra = json::object()) {
    json m = {{"type", "solids"}, {"id", 1}};
    for (const auto& [k, v] : extra.items()) m[k] = v;
    return m;
}

// Follows one subscriber through subscribing, subscribing again, a removal, switching off and two
// refused requests. The sequence number runs through the first three as 1 and 2, 3 and 4, then 5.
TEST(WorldHostSolids, SubscriptionSendsClearThenEveryShape) {
    Pair t;
    Peer& a = t.a;
    Peer& b = t.b;
    a.spawn({posed("mine", {5, 5, 0})});  // one's own entities are not sent
    // One entity for each reason to be sent or left out: "near" is about 22 m from the origin,
    // "bare" has no solid, "far" lies outside the default 300 m and "edge" exactly on it.
    const auto ids = b.spawn({posed("near", {10, 20, -1}, 0.5), entity("bare", {{"pose", {{"pos", {1, 1, 1}}}}}),
                              posed("far", {400, 0, 0}), posed("edge", {0, 300, 0})});
    ASSERT_EQ(ids.size(), 4u);
    a.clear();
    a.say(subscribe({{"world", true}}));  // no world query: no feed
    EXPECT_EQ(a.one("result"), json({{"type", "result"}, {"re", 1}, {"world", false}}));
    auto u = updates(a);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0], json({{"clear", true}, {"seq", 1}}));
    EXPECT_EQ(u[1]["seq"], 2);
    // The announced shape is the entity's solid plus a name made of "e" and the entity id. The
    // placement refers to the shape by that name.
    json shape = box_solid(10);
    shape["name"] = "e" + std::to_string(ids[0]);
    json edge_shape = box_solid(10);
    edge_shape["name"] = "e" + std::to_string(ids[3]);
    EXPECT_EQ(u[1]["shapes"], json({shape, edge_shape}));
    ASSERT_EQ(u[1]["add"].size(), 2u);
    const json& add = u[1]["add"][0];
    EXPECT_EQ(add["id"], ids[0]);
    EXPECT_EQ(add["shape"], shape["name"]);
    EXPECT_EQ(add["at"], json({10.0, 20.0, -1.0}));
    // The heading is worked back from the quaternion, so it is compared with a tolerance, while
    // the position must match exactly.
    EXPECT_NEAR(add["yaw"].get<double>(), 0.5, 1e-12);
    EXPECT_EQ(u[1]["add"][1]["id"], ids[3]) << "the circle's edge is in range";
    EXPECT_FALSE(u[1].contains("remove"));

    // A second subscription starts over, with the numbering going on.
    a.clear();
    a.say(subscribe({{"radius", 1e9}}));
    u = updates(a);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0], json({{"clear", true}, {"seq", 3}}));
    EXPECT_EQ(u[1]["seq"], 4);
    EXPECT_EQ(u[1]["shapes"].size(), 3u) << "radius clamped to 5000 m takes in the far one";
    EXPECT_EQ(t.s.host.participants().at(1).solids_radius, 5000.0);

    // Removal and the end of the subscription.
    a.clear();
    // Two entities are still in range besides this one, but the update names only the one that
    // went and describes nothing again.
    b.say({{"type", "remove"}, {"entity_ids", {ids[0]}}});
    u = updates(a);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0], json({{"seq", 5}, {"remove", {ids[0]}}}));
    a.clear();
    // Switching off is answered with a result but sends no update, not even a clear.
    a.say(subscribe({{"on", false}}));
    EXPECT_EQ(a.one("result")["world"], false);
    EXPECT_TRUE(updates(a).empty());
    // The edge entity was in range until now, so its removal would have been announced if the
    // subscription were still on.
    b.say({{"type", "remove"}, {"entity_ids", {ids[3]}}});
    EXPECT_TRUE(updates(a).empty());

    // Refusals change nothing.
    a.say(subscribe());
    a.clear();
    // The radius is valid but the entity isn't. The radius of 300 checked below shows that the
    // message is refused as a whole and 7 is not kept.
    a.say(subscribe({{"entity_id", 99}, {"radius", 7}}));
    EXPECT_EQ(a.one("error")["message"], "no entity 99");
    a.say(subscribe({{"radius", "wide"}}));
    EXPECT_EQ(a.of("error").size(), 2u);
    EXPECT_TRUE(updates(a).empty());
    EXPECT_EQ(t.s.host.participants().at(1).solids_radius, 300.0);
    EXPECT_TRUE(t.s.host.participants().at(1).solids_on);
}

// Brackets each limit with a value just under and one just over it. The steps build on each other:
// what counts is the difference to the last announced placement, not to the last frame.
TEST(WorldHostSolids, PlacementsArePacedAndThresholded) {
    Pair t;
    Peer& a = t.a;
    Peer& b = t.b;
    const auto id = b.spawn({posed("boat", {10, 0, 0})}).at(0);
    a.say(subscribe());
    // Moves the host's clock on before the frame is sent, and clears the peer so that the return
    // value holds only the reaction to this frame.
    const auto after = [&](double seconds, const kvo::wp::PoseFrame& frame) {
        t.s.clock += seconds;
        a.clear();
        b.send_frame(frame);
        return updates(a);
    };
    struct Step {
        const char* what;
        double dt;
        kvo::Vec3 pos;
        double yaw;
        bool announced;
    } steps[] = {
        {"turned 0.004 rad", 0.1, {10, 0, 0}, 0.004, false},
        {"turned 0.006 rad", 0.1, {10, 0, 0}, 0.006, true},
        {"moved 0.015 m", 0.1, {10.015, 0, 0}, 0.006, false},
        {"moved 0.03 m", 0.1, {10.03, 0, 0}, 0.006, true},
        {"moved again 20 ms later", 0.02, {12, 0, 0}, 0.006, false},
        {"and 60 ms after the last update", 0.04, {12, 0, 0}, 0.006, true},
    };
    // In the second step the turn is 0.002 rad from the frame before but 0.006 from the announced
    // 0, so it is sent. In the last step the boat stands still, yet the move to 12 held back 20 ms
    // earlier is still due and goes out.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const auto u = after(s.dt, moved(id, s.pos, s.yaw));
        if (!s.announced) {
            EXPECT_TRUE(u.empty());
            continue;
        }
        ASSERT_EQ(u.size(), 1u);
        EXPECT_FALSE(u[0].contains("shapes")) << "each shape once per subscription";
        ASSERT_EQ(u[0]["add"].size(), 1u);
        EXPECT_NEAR(u[0]["add"][0]["yaw"].get<double>(), s.yaw, 1e-6);
        EXPECT_NEAR(u[0]["add"][0]["at"][0].get<double>(), s.pos.x, 1e-12);
    }

    // A changed solid is described again; a forced update ignores the pacing.
    a.clear();
    json solid = box_solid(10);
    solid["convexes"][0][0][3] = 3;
    // The clock has not moved since the last announced step, so an ordinary placement would still
    // be held back here. The changed number in the solid is what shows that the new description
    // arrived.
    b.say({{"type", "update"}, {"entities", {{{"entity_id", id}, {"solid", solid}}}}});
    const auto u = updates(a);
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0]["shapes"].size(), 1u);
    EXPECT_EQ(u[0]["shapes"][0]["convexes"][0][0][3], 3);
    EXPECT_EQ(u[0]["add"].size(), 1u);

    // Leaving the circle is a removal.
    const auto gone = after(1.0, moved(id, {400, 0, 0}));
    // 400 m is beyond the default radius of 300 m. The full second before it rules out the pacing
    // as an influence.
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]["remove"], json({id}));
}

// The fake feed shows both directions: messages put in its log come out of tick() renumbered and
// tagged, and pose frames of the subscriber's own entity turn into requests around the new centre.
TEST(WorldHostSolids, WorldFeedIdsAreTaggedAndItsRequestsPaced) {
    Pair t;
    Peer& a = t.a;
    auto world = std::make_shared<FeedWorld>();
    t.s.host.world_query = world;
    const auto own = a.spawn({entity("walker", {{"pose", {{"pos", {0, 0, 0}}}}})}).at(0);
    a.say(subscribe({{"world", true}, {"entity_id", own}, {"radius", 250}}));
    EXPECT_EQ(a.one("result")["world"], true);
    // Subscribing asks the feed at once, before any tick or pose frame, with the subscriber's
    // radius.
    ASSERT_EQ(world->log->requests.size(), 1u);
    EXPECT_EQ(world->log->requests[0].second, 250.0);

    // The feed's messages: its clear dropped, ids tagged, numbered on.
    world->log->ready = {json({{"clear", true},
                               {"shapes", {{{"name", "house"}}}},
                               {"add", {{{"id", 7}, {"shape", "house"}}, {{"shape", "house"}}}}}),
                         json({{"remove", {7, 9}}}), json({{"remove", 11}})};
    a.clear();
    // The tick takes the three queued messages from the feed and passes each on as an update of
    // its own.
    t.s.host.tick();
    const auto sent = a.of("solids");
    ASSERT_EQ(sent.size(), 3u);
    const json& first = sent[0]["update"];
    // The subscription has already sent its own clear as number 1, so the feed's first message is
    // number 2 and must not clear again.
    EXPECT_FALSE(first.contains("clear"));
    EXPECT_EQ(first["seq"], 2);
    // The tagged id needs 63 bits. A JSON number held as a double keeps 53, and the low bits that
    // tell the feed's ids apart would be rounded away.
    EXPECT_TRUE(first["add"][0]["id"].is_number_unsigned());
    EXPECT_EQ(first["add"][0]["id"].get<std::uint64_t>(), 7 ^ kTag);
    EXPECT_EQ(first["add"][1]["id"].get<std::uint64_t>(), kTag) << "an item without id";
    EXPECT_EQ(sent[1]["update"], json({{"remove", {7 ^ kTag, 9 ^ kTag}}, {"seq", 3}}));
    // A bare number in "remove" stays a bare number and is tagged like the members of a list, so a
    // receiver has to accept both forms.
    EXPECT_EQ(sent[2]["update"], json({{"remove", 11 ^ kTag}, {"seq", 4}}));

    // Standing still: asked once. Moving 2 m asks again, but not within 0.2 s.
    struct Step {
        double dt;
        kvo::Vec3 pos;
        std::size_t requests;
    } steps[] = {
        {1.0, {0, 0, 0}, 1}, {1.0, {1, 0, 0}, 1}, {0.1, {2.5, 0, 0}, 2},
        {0.1, {5, 0, 0}, 2},   // 2.5 m but 0.1 s after the last request
        {0.15, {5, 0, 0}, 3},  // now 0.25 s
    };
    // The count is a running total. The distance is taken from the centre of the last request: at
    // 5 m that is 2.5 m away, and the request refused after 0.1 s is made by the next frame
    // although the entity no longer moves.
    for (const Step& s : steps) {
        t.s.clock += s.dt;
        a.send_frame(moved(own, s.pos));
        EXPECT_EQ(world->log->requests.size(), s.requests) << s.pos.x;
    }
    EXPECT_EQ(world->log->requests.back().first.x, 5.0);

    // A new subscription replaces the feed; "on": false drops it.
    a.say(subscribe({{"world", true}}));
    EXPECT_EQ(world->log->made, 2);
    EXPECT_TRUE(t.s.host.participants().at(1).feed);
    // "on": false wins over "world": true: the old feed goes and no new one is made.
    a.say(subscribe({{"on", false}, {"world", true}}));
    EXPECT_FALSE(t.s.host.participants().at(1).feed);
    EXPECT_EQ(world->log->made, 2);
}

// The region store's query with every feed message it hands out recorded,
// so that the test knows what the feed itself sent.
class RecordingQuery : public IWorldQuery {
public:
    explicit RecordingQuery(std::shared_ptr<kvo::world_service::PatchQuery> q) : q_(std::move(q)) {}
    // Shared with the feeds made below, so the record can still be read after the host and its
    // feed are gone.
    std::shared_ptr<std::vector<json>> given = std::make_shared<std::vector<json>>();

    std::optional<double> height(double n, double e) const override { return q_->height(n, e); }
    std::optional<kvo::RayHit> raycast(const kvo::Vec3& f, const kvo::Vec3& t) const override {
        return q_->raycast(f, t);
    }
    std::unique_ptr<IWorldFeed> make_feed() const override {
        class Feed : public IWorldFeed {
        public:
            Feed(std::unique_ptr<IWorldFeed> inner, std::shared_ptr<std::vector<json>> given)
                : inner_(std::move(inner)), given_(std::move(given)) {}
            // Messages can come back from a request as well as from take(), so both pass through
            // keep(); otherwise the expected set would miss some.
            std::vector<json> request(const kvo::Vec3& c, double r) override { return keep(inner_->request(c, r)); }
            std::vector<json> take() override { return keep(inner_->take()); }
            bool supplies(Slot s) const override { return inner_->supplies(s); }

        private:
            // Copies the messages into the record and returns the list unchanged, so the host sees
            // what it would get from the inner feed.
            std::vector<json> keep(std::vector<json> list) {
                given_->insert(given_->end(), list.begin(), list.end());
                return list;
            }
            std::unique_ptr<IWorldFeed> inner_;
            std::shared_ptr<std::vector<json>> given_;
        };
        return std::make_unique<Feed>(q_->make_feed(), given);
    }
    bool supplies(Slot s) const override { return s == Slot::make_feed; }

private:
    std::shared_ptr<kvo::world_service::PatchQuery> q_;
};

// Replays "solids" updates (one a line): the numbering, the one clear, that
// every placed item names a shape received before and every removal an id
// held. Prints the held ids, one a line.
const char* kReplay = R"PY(
import json, sys
held, shapes, seq = set(), set(), 1
for line in sys.stdin.read().split('\n'):
    if not line:
        continue
    m = json.loads(line)
    assert m['type'] == 'solids', m['type']
    u = m['update']
    assert u['seq'] == seq, (u['seq'], seq)
    assert ('clear' in u) == (seq == 1), line[:200]
    seq += 1
    for s in u.get('shapes', []):
        shapes.add(s['name'])
    rem = u.get('remove', [])
    for i in rem if isinstance(rem, list) else [rem]:
        assert i in held, i
        held.discard(i)
    for it in u.get('add', []):
        if 'shape' in it:
            assert it['shape'] in shapes, it['shape']
        held.add(it['id'])
for i in sorted(held):
    print(i)
)PY";

// Compares two accounts of the same session: the ids the Python receiver holds after replaying the
// sent updates, and the set worked out from what the feed handed over. Equal sets mean nothing was
// lost, repeated wrongly or left behind.
TEST(WorldHostSolids, PythonReplaysAWholeSubscription) {
    kvo::SessionEnv env;
    env.threads = 1;
    auto store = std::make_shared<kvo::world_service::PatchQuery>(env);
    store->set_origin(47.0, 8.0);
    store->set_data_origin(47.0, 8.0);
    store->add_region(zwfeed::mixed_region());
    auto query = std::make_shared<RecordingQuery>(store);
    std::vector<std::string> received;
    std::uint32_t crate = 0;
    {
        // The host lives only in this block. Leaving it destroys the host together with its feed
        // before the test waits for the feed threads; received, crate and the record are declared
        // outside.
        Pair t;
        t.s.host.world_query = query;
        Peer& a = t.a;
        Peer& b = t.b;
        // With a radius of 200 the cart starts outside at 400 m, while the crate at about 28 m
        // stays inside throughout.
        const auto ids = b.spawn({posed("cart", {400, 0, -2}), posed("crate", {20, 20, -1})});
        ASSERT_EQ(ids.size(), 2u);
        crate = ids[1];
        a.say(subscribe({{"world", true}, {"radius", 200}}));
        // The cart drives into the circle, across it and out again while the feed works.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int k = 0; k <= 120; ++k) {
            t.s.clock += 0.1;
            // The cart comes in at k = 34 (x = 196) and is out again at k = 100 (x = -200, just
            // over 200 m with the 3 m offset), so it is both added and removed.
            b.send_frame(moved(ids[0], {400.0 - 6.0 * k, 3, -2}, 0.01 * k));
            t.s.host.tick();
        }
        // Then wait until the feed has answered everything it was asked.
        while (query->given->empty() && std::chrono::steady_clock::now() < deadline) {
            // Real time has to pass here, since the feed works on threads of its own; t.s.clock
            // only drives the host's pacing.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            t.s.host.tick();
        }
        // The one request (the centre stays at the origin) may come in several messages.
        for (int k = 0; k < 50; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            t.s.host.tick();
        }
        // Connection 1 is the subscriber. The binary check comes before the parse because a pose
        // frame is not JSON.
        for (const Sent& s : t.s.sent)
            if (s.conn == 1 && !s.binary && json::parse(s.bytes)["type"] == "solids") received.push_back(s.bytes);
    }
    ASSERT_TRUE(kvo::world_service::wait_feed_threads(60000));
    ASSERT_FALSE(query->given->empty()) << "the feed never answered";

    // What the receiver should hold: the feed's own ids, tagged, plus the crate.
    std::set<std::uint64_t> expected;
    for (const json& m : *query->given) {
        if (m.contains("add"))
            for (const json& it : m["add"]) expected.insert(it["id"].get<std::uint64_t>() ^ kTag);
        if (m.contains("remove"))
            for (const json& id : m["remove"].is_array() ? m["remove"] : json::array({m["remove"]}))
                expected.erase(id.get<std::uint64_t>() ^ kTag);
    }
    ASSERT_FALSE(expected.empty());
    expected.insert(crate);  // the cart has left the circle

    std::string input;
    // One message a line is enough for the script, as JSON text escapes line breaks inside
    // strings.
    for (const std::string& m : received) input += m + "\n";
    const zwtest::RunResult r = zwtest::run_python(kReplay, {}, input);
    // A failed assert in the script ends it with a nonzero status, and its traceback is shown from
    // r.err.
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::uint64_t> held;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) held.insert(std::stoull(line));
    EXPECT_EQ(held, expected);
}

}  // namespace
