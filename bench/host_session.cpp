// A hosted session on loopback: the pose relay of 100 WebSocket participants
// at 60 Hz, and the delivery of a whole region's chunks to one participant
// (through the host, and from a bare WsServer for comparison).
// Goals: under 1 ms of host-thread processor time per 60 Hz round; at least
// 1 GB/s of chunk bytes.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/patch_fixture.hpp"
#include "testing/chunk_region_fixture.hpp"
#include "host/host_server.hpp"
#include "host/ws_client.hpp"
#include "host/ws_server.hpp"
#include "service/patch_query.hpp"
#include "wire/chunk_messages.hpp"
#include "wire/pose_frame.hpp"
#include "ws_one_client.hpp"

namespace {

using kvo::world_host::HostServer;
using kvo::world_host::WsClient;
using kvo::world_host::WsServer;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// The steady clock never steps back, and one process both stamps and receives the frames, so
// subtracting two of these readings gives a latency without any clock matching.
double steady_seconds() { return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count(); }

// Works on another thread's clock too: the difference between two readings is the processor time
// that thread used, with its sleeps left out.
double thread_cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes the vector by value because it sorts it, leaving the caller's order alone. The rank is
// rounded to the nearest element: with 5 values, p = 0.5 gives 0.5 * 4 + 0.5 = 2.5, so index 2,
// the middle one. No values give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

// An empty vector gives 0 instead of a division by zero.
double mean(const std::vector<double>& v) {
    double s = 0.0;
    for (const double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// Each client sends this first and waits for the "welcome" before it asks for anything else.
std::string hello(const std::string& name) {
    return json{{"type", "hello"}, {"protocol", "zembrat/world"}, {"version", 2}, {"name", name}}.dump();
}

// Receives on one client until a text of that type arrives; null after 10 s.
json wait_text(WsClient& c, const std::string& type) {
    // The ten seconds cover the whole call, however many other messages arrive meanwhile.
    const auto end = SteadyClock::now() + std::chrono::seconds(10);
    while (c.socket != -1 && SteadyClock::now() < end) {
        // Whatever is not the wanted text is dropped, including messages that follow it in the
        // same batch. Callers therefore wait for replies one at a time, in the order they asked.
        for (const auto& m : c.receive(1)) {
            if (m.binary) continue;
            // With exceptions turned off, malformed text yields a discarded value, which is not an
            // object and so is passed over.
            json j = json::parse(m.data, nullptr, false);
            if (j.is_object() && j.value("type", "") == type) return j;
        }
    }
    // A closed socket ends up here as well as the timeout; callers test both with is_null().
    return nullptr;
}

// Valid only once the server has started: the benchmarks ask for port 0, so the system picks the
// number.
std::string url_of(const HostServer& s) { return "ws://127.0.0.1:" + std::to_string(s.port()) + "/"; }

// 100 participants driven from this thread, each moving one entity of its
// own at 60 Hz; every frame carries its send time (steady clock) as the
// frame time, which the host relays unchanged.
void BM_PoseRelay(benchmark::State& state) {
    constexpr int kClients = 100;
    constexpr int kRate = 60;
    // The argument is in seconds: 10 gives 600 rounds.
    const int rounds = static_cast<int>(state.range(0)) * kRate;
    HostServer server;
    std::string error;
    if (!server.start({}, "127.0.0.1", 0, error, {})) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<std::unique_ptr<WsClient>> clients;
    std::vector<std::uint32_t> entity;
    // Clients join one after another, each finishing its hello and spawn before the next connects,
    // so a failure is reported at the step where it happened.
    for (int i = 0; i < kClients; ++i) {
        auto c = std::make_unique<WsClient>();
        if (!c->connect(url_of(server), 2000, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const std::string n = std::to_string(i);
        c->send(hello("p" + n), false);
        if (wait_text(*c, "welcome").is_null()) {
            state.SkipWithError("no welcome");
            return;
        }
        // The extra pair of braces makes "entities" an array holding one object.
        c->send(json{{"type", "spawn"}, {"id", 1}, {"entities", {{{"name", "e" + n}}}}}.dump(), false);
        const json r = wait_text(*c, "result");
        if (r.is_null()) {
            state.SkipWithError("no spawn result");
            return;
        }
        // Pushed together with the client below, so entity[i] is the entity that clients[i] owns;
        // the send loop relies on the two sharing an index.
        entity.push_back(r["entity_ids"][0].get<std::uint32_t>());
        clients.push_back(std::move(c));
    }
    // Let the spawn announcements settle before measuring.
    const auto settle = SteadyClock::now() + std::chrono::milliseconds(300);
    // What arrives here is thrown away; reading it keeps it from being taken up during the first
    // measured round.
    while (SteadyClock::now() < settle)
        for (auto& c : clients) c->receive(0);

    // Possible only after start(), when the host thread exists. The clock lets this thread read
    // the host thread's processor time from outside.
    clockid_t host_clock{};
    if (pthread_getcpuclockid(server.host_thread().native_handle(), &host_clock) != 0) {
        state.SkipWithError("no processor clock for the host thread");
        return;
    }
    kvo::wp::PoseFrame frame;
    frame.entities.resize(1);
    std::vector<double> host_ms, latency_ms;
    // For 600 rounds this is 600 * 100 * 99 = 5,940,000 values, reserved ahead so that the vector
    // does not reallocate and copy itself while latencies are being taken.
    latency_ms.reserve(static_cast<std::size_t>(rounds) * kClients * (kClients - 1));
    std::uint64_t received = 0;
    for (auto _ : state) {
        const auto t0 = SteadyClock::now();
        double cpu_before = thread_cpu_seconds(host_clock);
        for (int r = 0; r < rounds; ++r) {
            // Counted from t0 and not from the previous round, so a late round does not push back
            // the later ones. Round 0 ends at 16,666 microseconds and round 59 at exactly one
            // second.
            const auto round_end = t0 + std::chrono::microseconds(1000000LL * (r + 1) / kRate);
            for (int i = 0; i < kClients; ++i) {
                // Stamped anew for each client just before its frame is built, so time spent on
                // earlier clients in the round is not charged to this one.
                frame.time = steady_seconds();
                frame.entities[0].id = entity[static_cast<std::size_t>(i)];
                frame.entities[0].pose.pos = {0.01 * r, static_cast<double>(i), -2.0};
                const auto bytes = kvo::wp::write_pose_frame(frame);
                clients[static_cast<std::size_t>(i)]->send(std::string(bytes.begin(), bytes.end()), true);
            }
            // The rest of the round goes to reading. A latency therefore includes the wait until
            // this thread comes round to the receiving client, and a round that has overrun its
            // end goes straight on to the next sends.
            while (SteadyClock::now() < round_end) {
                for (auto& c : clients) {
                    for (const auto& m : c->receive(0)) {
                        // Text messages are not relayed poses, and the read below needs bytes 8 to
                        // 15, so anything shorter than 16 bytes is left out.
                        if (!m.binary || m.data.size() < 16) continue;
                        double sent = 0.0;
                        // Copied instead of cast, since the message bytes need not be aligned for
                        // a double.
                        std::memcpy(&sent, m.data.data() + 8, 8);
                        latency_ms.push_back((steady_seconds() - sent) * 1e3);
                        ++received;
                    }
                }
            }
            // One reading closes this round and opens the next, so host work done between rounds
            // is counted too.
            const double cpu = thread_cpu_seconds(host_clock);
            host_ms.push_back((cpu - cpu_before) * 1e3);
            cpu_before = cpu;
        }
    }
    state.counters["round_cpu_mean_ms"] = mean(host_ms);
    state.counters["round_cpu_p99_ms"] = percentile(host_ms, 0.99);
    state.counters["latency_p50_ms"] = percentile(latency_ms, 0.50);
    state.counters["latency_p99_ms"] = percentile(latency_ms, 0.99);
    state.counters["relayed"] = static_cast<double>(received);
    // Every frame should reach the 99 other clients. Frames still on their way when the last round
    // ends are not counted as relayed, so that counter can fall a little short of this one.
    state.counters["expected"] = static_cast<double>(rounds) * kClients * (kClients - 1);
}
// A single iteration keeps "expected" right, as it is computed for one run of the rounds.
BENCHMARK(BM_PoseRelay)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The region store's set of one synthetic city region with the far ground
// joined: its 64 near and 144 far chunks.
std::shared_ptr<kvo::world_service::PatchQuery> region_store() {
    // A static local, so the region is built on the first call and both chunk benchmarks share it.
    static const auto store = [] {
        auto q = std::make_shared<kvo::world_service::PatchQuery>();
        q->set_origin(47.0, 8.0);
        q->set_data_origin(47.0, 8.0);
        q->seed = 1;
        q->add_region(std::make_shared<const kvo::WorldPatch>(chunkfix::make_region(chunkfix::city())));
        q->set_far_ground(svctest::far_ground(-6, -6));
        return q;
    }();
    return store;
}

// Call it after the loop, when the iteration count is final. It assumes that each iteration
// delivered the whole set once.
void report_chunks(benchmark::State& state, const kvo::world_host::ChunkSet& set) {
    std::uint64_t bytes = 0;
    for (const auto& item : set.index) bytes += item.bytes;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["chunks"] = static_cast<double>(set.index.size());
    state.counters["region_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

// Takes `count` binary messages; false when the client closed first.
bool receive_binary(WsClient& c, std::size_t count) {
    // Each binary message adds one and text adds nothing. There is no timeout: with the socket
    // open, the loop waits until the count is reached.
    std::size_t got = 0;
    while (got < count && c.socket != -1)
        for (const auto& m : c.receive(1)) got += m.binary;
    return c.socket != -1;
}

// One WsClient asks the host for the whole region (one "want") and takes
// every chunk frame, again and again.
void BM_ChunkDeliveryThroughHost(benchmark::State& state) {
    const auto store = region_store();
    const auto set = store->chunks_at(0.0, 0.0);
    // 64 + 144 = 208. A set of another size would make the figures incomparable, so the run is
    // skipped.
    if (!set || set->index.size() != 208) {
        state.SkipWithError("no region of 64 near and 144 far chunks");
        return;
    }
    HostServer server;
    server.set_world_query(store);
    std::string error;
    if (!server.start({}, "127.0.0.1", 0, error, {})) {
        state.SkipWithError(error.c_str());
        return;
    }
    WsClient c;
    if (!c.connect(url_of(server), 2000, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    c.send(hello("viewer"), false);
    wait_text(c, "welcome");
    c.send(kvo::make_interest(0.0, 0.0, 5000.0), false);
    const json chunks = wait_text(c, "chunks");
    const auto reply = kvo::read_region_reply(chunks.dump());
    if (!reply) {
        state.SkipWithError("no chunk index");
        return;
    }
    // The hashes come from the host's own reply, and the same want is sent each time, so an
    // iteration is complete once as many binary messages have come as there are hashes.
    std::vector<std::string> hashes;
    for (const auto& item : reply->chunks) hashes.push_back(item.hash);
    const std::string want = kvo::make_want(hashes);
    for (auto _ : state) {
        c.send(want, false);
        if (!receive_binary(c, hashes.size())) {
            state.SkipWithError("client closed");
            break;
        }
    }
    report_chunks(state, *set);
}
BENCHMARK(BM_ChunkDeliveryThroughHost)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same frames from a bare WsServer polled on its own thread, paced at
// 4 MiB queued as the host paces chunks: the transport's own ceiling.
void BM_ChunkFramesServerToClient(benchmark::State& state) {
    const auto set = region_store()->chunks_at(0.0, 0.0);
    if (!set) {
        state.SkipWithError("no region");
        return;
    }
    // Gathered in index order before timing, so the poll thread does no lookup by hash while
    // sending.
    std::vector<kvo::world_host::ChunkSet::Bytes> frames;
    for (const auto& item : set->index) frames.push_back(set->chunks.at(item.hash));
    // Shared between threads: the benchmark adds a round, and the poll thread takes it off after
    // queueing the last frame.
    std::atomic<int> rounds{0};
    std::size_t next = 0;  // the poll thread's
    // Declared after the frames and counters its callback refers to, so it is destroyed before
    // them.
    zwbench::OneClientServer link;
    std::string error;
    const bool started = link.start(
        [&](WsServer& server, std::uint64_t i) {
            while (rounds > 0) {
                const auto& f = frames[next];
                // An empty queue takes a frame of any size; otherwise one larger than 4 MiB could
                // never be sent. When the limit stops the loop, `next` keeps the place for the
                // following call.
                const std::uint64_t q = server.queued_bytes(i);
                if (q != 0 && q + f->size() > (4u << 20)) break;
                server.send(i, *f, true);
                if (++next == frames.size()) {
                    next = 0;
                    --rounds;
                }
            }
        },
        error);
    if (!started) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        // Raised before the wake, so the poll thread finds the round waiting when it runs.
        ++rounds;
        link.wake();
        if (!receive_binary(link.client, frames.size())) {
            state.SkipWithError("client closed");
            break;
        }
    }
    link.stop();
    report_chunks(state, *set);
}
BENCHMARK(BM_ChunkFramesServerToClient)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
