// The host server: start and stop, local and WebSocket participants side by
// side, routing by connection id, the task queue, snapshots and the pacing
// of in-process participants.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/host_server.hpp"
#include "host/links.hpp"
#include "host/ws_client.hpp"
#include "host_fixture.hpp"
#include "host_server_fixture.hpp"
#include "model/content_hash.hpp"
#include "wire/chunk_messages.hpp"

namespace {

using hsfix::Client;
using hsfix::json;
using kvo::world_host::HostServer;
using kvo::world_host::WorldHost;
using kvo::world_host::WsClient;

// In-process connections are numbered from this bit upward, so the first local one is kLocal + 1.
constexpr std::uint64_t kLocal = HostServer::kLocalBit;

// Reads the participants on the host thread, which owns them, and returns their connection ids in
// the container's order. The reference to ids is good because on_host waits for the task.
std::vector<std::uint64_t> connection_ids(HostServer& server) {
    std::vector<std::uint64_t> ids;
    hsfix::on_host(server, [&](WorldHost& h) {
        for (const auto& [id, p] : h.participants()) ids.push_back(id);
    });
    return ids;
}

// Two counters behave differently across a restart: participant numbers begin at 1 again, while
// connection numbers run on, so the third local client is participant 1 on connection kLocal + 3.
TEST(HostServer, LocalOnlySessionNumbersAndIdsAcrossARestart) {
    hsfix::Log log;  // outlives the server, whose host thread writes to it
    HostServer server;
    // Without a running session there is nothing to connect to, so the answer is null; the same is
    // checked again after stop().
    EXPECT_EQ(server.connect_local(), nullptr);
    std::string error;
    ASSERT_TRUE(server.start({}, "", 0, error, log.fn())) << error;
    // An empty listen address means no socket at all, hence port 0 although the session runs.
    EXPECT_EQ(server.port(), 0);

    // Said before the host thread has even registered the pipe.
    Client a(server.connect_local()), b(server.connect_local());
    ASSERT_NE(a.link, nullptr);
    EXPECT_EQ(a.link->state(), 1);
    EXPECT_EQ(a.join("a").value("participant", 0), 1);
    EXPECT_EQ(b.join("b").value("participant", 0), 2);
    EXPECT_EQ(a.generation, 1u);
    EXPECT_EQ(connection_ids(server), (std::vector<std::uint64_t>{kLocal + 1, kLocal + 2}));

    server.stop();
    // State 1 was a usable link, 2 is an ended one, and sending on it reports false.
    EXPECT_EQ(a.link->state(), 2);
    EXPECT_FALSE(a.say(hsfix::hello("again")));
    EXPECT_EQ(server.connect_local(), nullptr);
    EXPECT_TRUE(server.participants().empty());
    // Stopping ends the session as a whole and must not log a departure for each participant.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("left"), std::string::npos) << line;
    server.stop();  // harmless

    ASSERT_TRUE(server.start({}, "", 0, error, log.fn())) << error;
    Client c(server.connect_local());
    EXPECT_EQ(c.join("c").value("participant", 0), 1);
    EXPECT_EQ(connection_ids(server), (std::vector<std::uint64_t>{kLocal + 3}));
}

// A start that cannot listen must report why and leave the server stopped, even if a session was
// running before the call.
TEST(HostServer, FailedListenLeavesNothingRunning) {
    HostServer first;
    std::string error;
    ASSERT_TRUE(first.start({}, "127.0.0.1", 0, error, {})) << error;
    // Asked for port 0, the first server gets a port from the kernel and holds it for the whole
    // test, so the first case below is sure to collide.
    const std::uint16_t taken = first.port();
    ASSERT_NE(taken, 0);
    const struct {
        std::string address;
        std::uint16_t port;
        // The texts are compared whole. Error 98 is Linux's EADDRINUSE, and "localhost" fails
        // because the address must be numeric: names are not resolved.
        std::string error;
    } cases[] = {
        {"127.0.0.1", taken, "cannot listen on 127.0.0.1:" + std::to_string(taken) + ": socket error 98"},
        {"localhost", 0, "bad listen address localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        HostServer second;
        std::string error;
        ASSERT_TRUE(second.start({}, "", 0, error, {}));  // running until the failed start stops it
        EXPECT_FALSE(second.start({}, c.address, c.port, error, {}));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(second.running());
        EXPECT_EQ(second.port(), 0);
        EXPECT_EQ(second.connect_local(), nullptr);
    }
}

// Calling start() on a running server replaces its session: old links of both kinds end, the port
// can be bound again at once, and participant numbers begin anew.
TEST(HostServer, SecondStartEndsTheFirstSessionForBothKindsOfClient) {
    hsfix::Log log;  // outlives the server, whose host thread writes to it
    HostServer server;
    std::string error;
    ASSERT_TRUE(server.start({}, "127.0.0.1", 0, error, log.fn())) << error;
    const std::uint16_t port = server.port();
    const std::string url = "ws://127.0.0.1:" + std::to_string(port);

    WsClient ws;
    ASSERT_TRUE(ws.connect(url, 2000, error)) << error;
    ASSERT_TRUE(ws.send(hsfix::hello("remote").dump(), false));
    std::vector<WsClient::Message> got;
    // Each poll overwrites got, so the loop ends with the first batch that holds anything; that
    // batch must be the welcome alone.
    hsfix::wait_until([&] { got = ws.receive(5); return !got.empty(); }, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::parse(got[0].data).value("participant", 0), 1);
    Client local(server.connect_local());
    EXPECT_EQ(local.join("local").value("participant", 0), 2);

    // The same port again: the viewer's host restarts its session this way.
    ASSERT_TRUE(server.start({}, "127.0.0.1", port, error, log.fn())) << error;
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(local.link->state(), 2);
    // The WebSocket client notices the close while receiving, so the predicate has to keep reading
    // until the socket becomes -1.
    EXPECT_TRUE(hsfix::wait_until([&] { ws.receive(5); return ws.socket == -1; }, 5000));
    Client fresh(server.connect_local());
    EXPECT_EQ(fresh.join("fresh").value("participant", 0), 1);
    // The same client object can connect again after its connection was ended from the other side.
    ASSERT_TRUE(ws.connect(url, 2000, error)) << error;
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("left"), std::string::npos) << line;
}

// A client that connects, speaks and closes within a single host turn is dropped without its
// messages being handled. The test makes that timing certain by blocking the host thread inside a
// posted task.
TEST(HostServer, LocalClientClosingBeforeTheNextTurnIsRemovedUnheard) {
    hsfix::Log log;  // outlives the server, whose host thread writes to it
    HostServer server;
    std::string error;
    ASSERT_TRUE(server.start({}, "", 0, error, log.fn())) << error;
    // Hold the host thread inside a task while the client comes and goes.
    std::promise<void> release, entered;
    // The task holds a shared future and a shared pointer, so it can be copied and keeps its own
    // hold on both signals.
    std::shared_future<void> released = release.get_future().share();
    auto inside = std::make_shared<std::promise<void>>(std::move(entered));
    std::future<void> in_task = inside->get_future();
    server.post([released, inside](WorldHost&) {
        inside->set_value();
        released.wait();
    });
    // Nothing may happen on the link before the host thread is known to be blocked; otherwise the
    // hello could be handled in an earlier turn.
    ASSERT_EQ(in_task.wait_for(std::chrono::seconds(5)), std::future_status::ready);

    auto link = server.connect_local();
    ASSERT_TRUE(link->send(hsfix::hello("quick").dump(), false));
    ASSERT_TRUE(link->send(R"({"type":"ping","id":1})", false));
    link->close();
    release.set_value();
    // The name is empty because the hello that carried it was never processed, yet the connection
    // had already been given participant number 1.
    EXPECT_TRUE(log.wait_for("participant 1 '' left, 0 entities removed", 5000));
    // Neither a welcome nor a pong was queued.
    EXPECT_TRUE(link->receive(nullptr).empty());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("quick"), std::string::npos) << line;
    EXPECT_TRUE(connection_ids(server).empty());
}

// The world query and the weather differ when no session runs: a query is kept for the next start,
// while weather is dropped.
TEST(HostServer, SettersReachTheSessionOnItsNextTurnAndWeatherNeedsASession) {
    HostServer server;
    kvo::wp::Weather storm;
    storm.wind_mps = 30.0;
    server.set_weather(storm);  // nothing runs: dropped
    auto q1 = std::make_shared<hsfix::ChunkWorld>(hsfix::chunk_set(1, 16));
    server.set_world_query(q1);
    std::string error;
    ASSERT_TRUE(server.start({}, "", 0, error, {})) << error;
    Client a(server.connect_local());
    const json welcome = a.join("a");
    // Still calm, so the storm set before the start did not carry over into the session.
    EXPECT_EQ(welcome["session"]["weather"].value("wind_mps", -1.0), 0.0) << welcome;

    // Only compared by address to tell which query the session holds; q1, q2 and q3 keep the
    // objects alive meanwhile.
    const kvo::world_host::IWorldQuery* seen = nullptr;
    hsfix::on_host(server, [&](WorldHost& h) { seen = h.world_query.get(); });
    EXPECT_EQ(seen, q1.get());
    auto q2 = std::make_shared<hsfix::ChunkWorld>(hsfix::chunk_set(1, 16));
    server.set_world_query(q2);
    hsfix::on_host(server, [&](WorldHost& h) { seen = h.world_query.get(); });
    EXPECT_EQ(seen, q2.get());

    server.set_weather(storm);
    // During a session the change is also announced to those who joined, as a message of its own.
    const json weather = a.wait("weather");
    EXPECT_EQ(weather["weather"].value("wind_mps", -1.0), 30.0) << weather;

    server.stop();
    auto q3 = std::make_shared<hsfix::ChunkWorld>(hsfix::chunk_set(1, 16));
    // Set while stopped, so the next session must begin with q3 and not with q2 from the previous
    // one.
    server.set_world_query(q3);
    ASSERT_TRUE(server.start({}, "", 0, error, {})) << error;
    hsfix::on_host(server, [&](WorldHost& h) { seen = h.world_query.get(); });
    EXPECT_EQ(seen, q3.get());
}

// The server's participant and entity lists are copies that trail the session a little, so the
// test polls them and bounds the delay.
TEST(HostServer, SnapshotsFollowTheSessionAndEmptyAtStop) {
    HostServer server;
    EXPECT_TRUE(server.participants().empty());
    std::string error;
    ASSERT_TRUE(server.start({}, "", 0, error, {})) << error;
    Client a(server.connect_local());
    a.join("pilot");
    // The inner braces make one object and the pair around it an array, so this spawns a single
    // entity named "plane".
    a.say({{"type", "spawn"}, {"id", 3}, {"entities", {{{"name", "plane"}}}}});
    ASSERT_FALSE(a.wait("result").is_null());
    const auto t0 = std::chrono::steady_clock::now();
    // The result message can arrive before the snapshot is renewed; the wait allows a second, but
    // the check below asks for less than 250 ms.
    ASSERT_TRUE(hsfix::wait_until([&] { return server.entities().size() == 1; }, 1000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    const auto people = server.participants();
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].name, "pilot");
    EXPECT_EQ(people[0].peer, "local");
    EXPECT_EQ(people[0].entities, 1u);
    EXPECT_EQ(server.entities()[0].name, "plane");

    a.link->close();
    // The departed participant's plane goes with it, so both lists must empty.
    EXPECT_TRUE(hsfix::wait_until([&] { return server.participants().empty() && server.entities().empty(); }, 1000));
    // A second participant makes the lists non-empty again; without it the checks after stop()
    // would pass even if stop() cleared nothing.
    Client b(server.connect_local());
    b.join("b");
    ASSERT_TRUE(hsfix::wait_until([&] { return server.participants().size() == 1; }, 1000));
    server.stop();
    EXPECT_TRUE(server.participants().empty());
    EXPECT_TRUE(server.entities().empty());
}

// Exceptions from posted tasks must not end the host thread. The same text is logged once however
// often it recurs, and a thrown value that is no std::exception gets a general line.
TEST(HostServer, FaultsAreLoggedOnceAndTheHostGoesOn) {
    hsfix::Log log;  // outlives the server, whose host thread writes to it
    HostServer server;
    std::string error;
    ASSERT_TRUE(server.start({}, "", 0, error, log.fn())) << error;
    for (int i = 0; i < 3; ++i) server.post([](WorldHost&) { throw std::runtime_error("boom"); });
    server.post([](WorldHost&) { throw 42; });
    // A ping answered after the faults shows that the host thread still takes turns.
    Client a(server.connect_local());
    a.say({{"type", "ping"}, {"id", 5}});
    EXPECT_EQ(a.wait("pong").value("re", 0), 5);
    ASSERT_TRUE(log.wait_for("host error: unknown fault", 1000));
    int booms = 0;
    // Adds 1 for each equal line; three throws must leave exactly one.
    for (const auto& line : log.lines()) booms += line == "host error: boom";
    EXPECT_EQ(booms, 1);
}

// A whole region far above the pipe's 16 MiB reaches an in-process viewer
// that takes its messages every few milliseconds, and it stays connected.
TEST(HostServer, InProcessParticipantReceivesAWholeRegionAboveThePipeCap) {
    HostServer server;
    // 208 chunks of 100 KiB make 20800 KiB, about 20.3 MiB, so they could not all wait in a 16 MiB
    // pipe at once.
    const auto set = hsfix::chunk_set(208, 100 * 1024);
    server.set_world_query(std::make_shared<hsfix::ChunkWorld>(set));
    std::string error;
    ASSERT_TRUE(server.start({}, "", 0, error, {})) << error;
    Client a(server.connect_local());
    a.join("viewer");
    ASSERT_TRUE(a.link->send(kvo::make_interest(100.0, 100.0, 5000.0), false));
    const json chunks = a.wait("chunks");
    ASSERT_FALSE(chunks.is_null());
    // The client has already parsed the text, so it is written out again for the reader, which
    // takes the raw message.
    const auto reply = kvo::read_region_reply(chunks.dump());
    ASSERT_TRUE(reply);
    std::vector<std::string> hashes;
    for (const auto& c : reply->chunks) hashes.push_back(c.hash);
    // Holds because every chunk has its own contents; the hashes are what the want message asks
    // for.
    ASSERT_EQ(hashes.size(), 208u);
    ASSERT_TRUE(a.link->send(kvo::make_want(hashes), false));
    // Two whole turns without reading: the want has been handled, and only
    // about 4 MiB wait in the pipe.
    hsfix::on_host(server, [](WorldHost&) {});
    hsfix::on_host(server, [](WorldHost&) {});
    EXPECT_EQ(a.link->state(), 1);
    a.pump();
    EXPECT_GT(a.frames.size(), 0u);
    // 40 chunks are 4000 KiB and 41 are 4100 KiB, so 41 is the first count to pass 4 MiB (4096
    // KiB). More would mean that the host does not pace its sending by what still waits.
    EXPECT_LE(a.frames.size(), 41u);

    std::size_t bytes = 0;
    std::set<std::string> seen;
    ASSERT_TRUE(hsfix::wait_until(
        [&] {
            a.pump();
            for (auto& f : a.frames) {
                bytes += f.size();
                // The first two bytes are the chunk's index as chunk_set stamped them, so the set
                // counts different chunks without keeping their contents.
                seen.insert(f.substr(0, 2));
            }
            // Cleared after counting so that no frame is added twice. The frames pumped before
            // this loop are still there on the first pass and are counted then.
            a.frames.clear();
            // A lost link also ends the wait, so a failure shows at once and not after 20 seconds;
            // the state check below tells the two apart.
            return seen.size() == 208 || a.link->state() != 1;
        },
        20000));
    EXPECT_EQ(a.link->state(), 1);
    EXPECT_EQ(seen.size(), 208u);
    // With all 208 seen, an exact byte total also rules out a chunk that came twice or was cut
    // short.
    EXPECT_EQ(bytes, 208u * 100 * 1024);
}

// Chunk frames to a WebSocket participant go from the chunk set's own bytes
// (the host's send of held bytes is wired to the server's): every chunk
// arrives byte for byte, on both sides of the size from which a frame is
// no longer copied.
TEST(HostServer, WebSocketParticipantReceivesChunksByteForByte) {
    HostServer server;
    const std::size_t own = kvo::world_host::WsServer::kOwnBufferFrom;
    // Besides the three sizes around the copy limit, these cover the WebSocket length forms: up to
    // 125 bytes fit the short field, and from 65536 the 64-bit one is needed. 2 is the smallest
    // size chunk_set can stamp.
    const std::vector<std::size_t> sizes = {2, 125, own - 1, own, own + 1, 65536, 1u << 20, (1u << 20) + 3};
    const auto set = hsfix::chunk_set(sizes);
    server.set_world_query(std::make_shared<hsfix::ChunkWorld>(set));
    std::string error;
    ASSERT_TRUE(server.start({}, "127.0.0.1", 0, error, {})) << error;
    bool wired = false;
    // The callback belongs to the host, so it is looked at on the host's thread.
    hsfix::on_host(server, [&](WorldHost& h) { wired = static_cast<bool>(h.send_bytes); });
    EXPECT_TRUE(wired);
    Client a(std::make_shared<kvo::world_host::WsLink>("ws://127.0.0.1:" + std::to_string(server.port())));
    // Unlike a local link, this one has to finish connecting before the hello can be sent.
    ASSERT_TRUE(hsfix::wait_until([&] { return a.link->state() == 1; }, 120000));
    a.join("remote", 120000);
    ASSERT_TRUE(a.link->send(kvo::make_interest(100.0, 100.0, 5000.0), false));
    const json chunks = a.wait("chunks", 120000);
    ASSERT_FALSE(chunks.is_null());
    const auto reply = kvo::read_region_reply(chunks.dump());
    ASSERT_TRUE(reply);
    std::vector<std::string> hashes;
    for (const auto& c : reply->chunks) hashes.push_back(c.hash);
    ASSERT_EQ(hashes.size(), sizes.size());
    ASSERT_TRUE(a.link->send(kvo::make_want(hashes), false));
    ASSERT_TRUE(hsfix::wait_until(
        [&] {
            a.pump();
            return a.frames.size() >= sizes.size() || a.link->state() != 1;
        },
        120000));
    ASSERT_EQ(a.frames.size(), sizes.size());
    std::set<std::size_t> seen;
    for (const std::string& f : a.frames) {
        // A chunk frame carries no name, so its hash is computed again to find the original; one
        // altered byte would find nothing in the set.
        const auto h = kvo::compute_content_hash(reinterpret_cast<const std::uint8_t*>(f.data()), f.size());
        const auto it = set->chunks.find(h);
        ASSERT_NE(it, set->chunks.end()) << f.size() << " bytes that are no chunk";
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to a megabyte of binary
        // data.
        EXPECT_TRUE(*it->second == f);
        seen.insert(f.size());
    }
    // Compared as sets because the order of arrival does not matter here.
    EXPECT_EQ(seen, std::set<std::size_t>(sizes.begin(), sizes.end()));
}

// The relay hands the transport each pose frame once, for everybody admitted
// but its sender, with a key that stays while the sender's entities stay
// the same and changes when they change; joins, hellos and leaves reach the
// list of recipients.
TEST(HostServer, RelayedPosesGoToTheAdmittedWithTheirSendersKey) {
    using namespace hostfix;
    // Runs the same expectations over both ways a transport can be wired: one gets the recipients
    // with every call, the other is told the list beforehand and then only whom to leave out. This
    // works on a bare WorldHost without a server thread, so results can be read right after each
    // send.
    for (const bool group : {false, true}) {
        SCOPED_TRACE(group ? "group" : "many");
        Pair p;
        struct Relayed {
            std::vector<std::uint64_t> to;
            std::uint64_t key;
        };
        std::vector<Relayed> relayed;
        // Both participants said hello before set_group is installed, and the first relay already
        // expects its recipient, so the host must hand over the list by then at the latest.
        std::vector<std::uint64_t> members;
        if (group) {
            // The same recipients, as the group set last but the sender.
            p.s.host.set_group = [&](std::span<const std::uint64_t> ids) { members.assign(ids.begin(), ids.end()); };
            p.s.host.send_group = [&](std::uint64_t except, std::string_view, bool binary, std::uint64_t key) {
                EXPECT_TRUE(binary);
                Relayed r{{}, key};
                for (const std::uint64_t id : members)
                    if (id != except) r.to.push_back(id);
                relayed.push_back(r);
            };
        } else {
            p.s.host.send_many = [&](std::span<const std::uint64_t> ids, std::string_view, bool binary,
                                     std::uint64_t key) {
                EXPECT_TRUE(binary);
                relayed.push_back({{ids.begin(), ids.end()}, key});
            };
        }
        const auto mine = p.a.spawn({entity("x"), entity("y")});
        const auto theirs = p.b.spawn({entity("w")});
        ASSERT_EQ(mine.size(), 2u);
        ASSERT_EQ(theirs.size(), 1u);
        // Builds one frame from several one-entity frames, as one_pose makes only a single entity
        // each time.
        const auto frame_of = [](const std::vector<std::uint32_t>& ids) {
            kvo::wp::PoseFrame f;
            for (const std::uint32_t id : ids) f.entities.push_back(one_pose(id, {1, 2, 3}).entities[0]);
            return f;
        };
        const std::uint32_t x = mine[0], y = mine[1], w = theirs[0];
        // Six frames from a, giving relayed[0] to relayed[5]; neighbours are either the same set
        // or a different one. The frame from b follows as relayed[6].
        const std::vector<std::vector<std::uint32_t>> sets = {{x}, {x}, {x, y}, {x, y}, {y}, {x}};
        for (const auto& set : sets) p.a.send_frame(frame_of(set));
        p.b.send_frame(frame_of({w}));
        ASSERT_EQ(relayed.size(), sets.size() + 1);
        // A key of 0 must not appear on a relayed pose frame.
        for (const Relayed& r : relayed) EXPECT_NE(r.key, 0u);
        EXPECT_EQ(relayed[0].key, relayed[1].key);
        EXPECT_NE(relayed[1].key, relayed[2].key);
        EXPECT_EQ(relayed[2].key, relayed[3].key);
        EXPECT_NE(relayed[3].key, relayed[4].key);
        // Back to an earlier set is a change too: only a frame's own predecessor counts.
        EXPECT_NE(relayed[4].key, relayed[5].key);
        EXPECT_NE(relayed[5].key, relayed[0].key);
        // One key from each run of equal sets, which are all the keys a used; the key of b must be
        // none of them, or frames of two senders could be taken for one series.
        const std::set<std::uint64_t> a_keys = {relayed[0].key, relayed[2].key, relayed[4].key, relayed[5].key};
        EXPECT_EQ(a_keys.count(relayed[6].key), 0u);
        // With two admitted, each sender's frame goes to the other alone.
        EXPECT_EQ(relayed[0].to, std::vector<std::uint64_t>{2});
        EXPECT_EQ(relayed[6].to, std::vector<std::uint64_t>{1});

        // A connection joins the recipients with its hello, and leaves with it.
        Peer c(p.s, 7);
        // This one connects but never says hello, so 5 must be missing from every list below.
        Peer d(p.s, 5);
        // Starts the indices at 0 again for the three frames that follow: before c's hello, after
        // it, and after b has left.
        relayed.clear();
        p.a.send_frame(frame_of({x}));
        c.hello("c");
        p.a.send_frame(frame_of({x}));
        p.b.leave();
        p.a.send_frame(frame_of({x}));
        ASSERT_EQ(relayed.size(), 3u);
        EXPECT_EQ(relayed[0].to, std::vector<std::uint64_t>{2});
        EXPECT_EQ(relayed[1].to, (std::vector<std::uint64_t>{2, 7}));
        EXPECT_EQ(relayed[2].to, std::vector<std::uint64_t>{7});
    }
}

// Poses relayed through the server's group reach every admitted participant
// but the sender, WebSocket and in-process alike, byte for byte and in order.
TEST(HostServer, PosesReachEveryOtherParticipantOverBothKindsOfLink) {
    hsfix::Log log;  // outlives the server, whose host thread writes to it
    HostServer server;
    std::string error;
    ASSERT_TRUE(server.start({}, "127.0.0.1", 0, error, log.fn())) << error;
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port());
    std::vector<std::unique_ptr<Client>> clients;
    // The two kinds of link alternate, so the poses travel between all pairings: WebSocket to
    // local, local to WebSocket, and between two of the same kind.
    clients.push_back(std::make_unique<Client>(std::make_shared<kvo::world_host::WsLink>(url)));
    clients.push_back(std::make_unique<Client>(server.connect_local()));
    clients.push_back(std::make_unique<Client>(std::make_shared<kvo::world_host::WsLink>(url)));
    clients.push_back(std::make_unique<Client>(server.connect_local()));
    std::vector<std::uint32_t> entities;
    for (std::size_t k = 0; k < clients.size(); ++k) {
        Client& c = *clients[k];
        // Local links are ready at once; the WebSocket ones need time to connect.
        ASSERT_TRUE(hsfix::wait_until([&] { return c.link->state() == 1; }, 60000));
        ASSERT_FALSE(c.join("p" + std::to_string(k)).is_null());
        ASSERT_TRUE(c.say({{"type", "spawn"}, {"id", 1}, {"entities", json::array({hostfix::entity("e")})}}));
        const json result = c.wait("result");
        ASSERT_TRUE(result.contains("entity_ids")) << result.dump();
        // Each client later sends poses only for the entity it spawned itself.
        entities.push_back(result["entity_ids"][0].get<std::uint32_t>());
    }
    constexpr int kRounds = 5;
    std::vector<std::vector<std::string>> sent(clients.size());
    for (int round = 0; round < kRounds; ++round)
        for (std::size_t k = 0; k < clients.size(); ++k) {
            // Round and sender are written into the position, so all 20 frames differ: round 3 of
            // client 2 stands at (3, 2, 1). That lets a received frame be matched to its sender by
            // its bytes alone.
            const std::string bytes = hostfix::frame_bytes(
                hostfix::one_pose(entities[k], {static_cast<double>(round), static_cast<double>(k), 1.0}));
            sent[k].push_back(bytes);
            ASSERT_TRUE(clients[k]->link->send(bytes, true));
        }
    for (std::size_t k = 0; k < clients.size(); ++k) {
        SCOPED_TRACE(k);
        Client& c = *clients[k];
        // Three other senders with five rounds each make 15 frames.
        const std::size_t want = (clients.size() - 1) * kRounds;
        ASSERT_TRUE(hsfix::wait_until([&] { c.pump(); return c.frames.size() >= want; }, 60000));
        // One more pump after the count is reached, so that surplus frames which have arrived by
        // now break the exact count below.
        c.pump();
        ASSERT_EQ(c.frames.size(), want);
        // Each sender's frames arrive in its order, and none of its own.
        for (std::size_t from = 0; from < clients.size(); ++from) {
            std::vector<std::string> got;
            for (const std::string& f : c.frames)
                if (std::find(sent[from].begin(), sent[from].end(), f) != sent[from].end()) got.push_back(f);
            // got keeps the order of arrival, so equality checks completeness and order per
            // sender; how different senders interleave is left open.
            EXPECT_EQ(got, from == k ? std::vector<std::string>{} : sent[from]) << from;
        }
    }
    for (auto& c : clients) c->link->close();
}

}  // namespace
