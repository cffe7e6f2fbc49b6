// WebSocket transport: parsing and building frames on each side, the
// loopback throughput of binary messages from WsServer to WsClient, and
// accepting newcomers while idle sockets fill the waiting.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "host/ws_client.hpp"
#include "host/ws_frame.hpp"
#include "host/ws_server.hpp"
#include "ws_one_client.hpp"

namespace {

using kvo::world_host::WsClient;
using kvo::world_host::WsServer;

// Enough frames of one payload size for about 8 MiB per batch.
std::size_t batch_count(std::size_t payload) { return std::max<std::size_t>(1, (8u << 20) / (payload + 14)); }

// The bytes repeat only after 256 positions, because 131 is odd: 0, 131, 6 (262 - 256) and so on.
// The same length gives the same payload in every run.
std::string payload_of(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131);
    return s;
}

// Bytes count the payload alone, without frame headers, so small payloads show a lower byte rate
// for the same parsing work.
void report(benchmark::State& state, std::size_t frames, std::size_t payload) {
    const auto total = static_cast<double>(state.iterations()) * static_cast<double>(frames);
    state.SetBytesProcessed(static_cast<std::int64_t>(total * static_cast<double>(payload)));
    state.counters["frames/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}

void BM_ServerParseMaskedFrames(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t count = batch_count(n);
    const std::string data = payload_of(n);
    std::string frames;
    // Built by the client's own writer, since the protocol has frames masked in this direction.
    for (std::size_t i = 0; i < count; ++i) WsClient::append_frame(&frames, data, kvo::world_host::ws_op::binary);
    WsServer server;
    std::size_t seen = 0;
    server.on_message = [&](std::uint64_t, std::string_view d, bool) { seen += d.size(); };
    // A connection made by hand, with no socket behind it. Its state is set to open because no
    // handshake takes place here.
    WsServer::Connection& c = server.connections[1];
    c.state = WsServer::Connection::State::open;
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration needs a full input buffer again; the copy is made with the clock paused
        // so that only read_frames is timed.
        c.in = frames;
        state.ResumeTiming();
        if (!server.read_frames(1, c)) state.SkipWithError("refused");
    }
    benchmark::DoNotOptimize(seen);
    report(state, count, n);
}

// Builds batches of frames with `build` (out, payload) into one buffer.
template <class Build>
void build_frames(benchmark::State& state, Build build) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t count = batch_count(n);
    const std::string data = payload_of(n);
    std::string out;
    for (auto _ : state) {
        // The string usually keeps its capacity when cleared, so after the first batch the growth
        // of the buffer hardly enters the measurement.
        out.clear();
        for (std::size_t i = 0; i < count; ++i) build(&out, data);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, count, n);
}

void BM_ServerBuildFrames(benchmark::State& state) {
    WsServer::Connection c;
    build_frames(state, [&c](std::string* out, const std::string& data) {
        // queue_frame writes to a connection's own output, so the shared buffer is swapped in for
        // the call and back out afterwards. Swapping moves no payload, and c.out is left as it
        // was.
        c.out.swap(*out);
        WsServer::queue_frame(c, kvo::world_host::ws_op::binary, data);
        c.out.swap(*out);
    });
}

void BM_ClientBuildMaskedFrames(benchmark::State& state) {
    build_frames(state, [](std::string* out, const std::string& data) {
        WsClient::append_frame(out, data, kvo::world_host::ws_op::binary);
    });
}

void BM_ClientParse(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t count = batch_count(n);
    const std::string data = payload_of(n);
    // Serves only as a buffer of server-built frames; nothing is sent from it.
    WsServer::Connection frames;
    for (std::size_t i = 0; i < count; ++i) WsServer::queue_frame(frames, kvo::world_host::ws_op::binary, data);
    WsClient client;
    std::vector<WsClient::Message> messages;
    messages.reserve(count);
    for (auto _ : state) {
        state.PauseTiming();
        client.in = frames.out;
        // Cleared while the clock is paused, so releasing the previous batch's messages is not
        // timed; the reserved space stays for the next one.
        messages.clear();
        state.ResumeTiming();
        // Checking the count as well catches a parse that succeeds but leaves some frames unread.
        if (!client.parse(&messages) || messages.size() != count) state.SkipWithError("parse");
    }
    report(state, count, n);
}

// 1 MiB binary messages from a server polled on its own thread to a client
// on this one, with the server's queue paced at 4 MiB as the host paces bulk data.
void BM_LoopbackServerToClient(benchmark::State& state) {
    constexpr std::size_t kMessage = 1u << 20;
    constexpr int kPerIteration = 64;
    // Messages still to be queued: this thread adds 64 per iteration and the poll thread takes off
    // one for each send.
    std::atomic<int> to_send{0};
    const std::string message = payload_of(kMessage);
    zwbench::OneClientServer link;
    std::string error;
    const bool started = link.start(
        [&](WsServer& server, std::uint64_t i) {
            // The queue is tested before a message is added, so it can pass the 4 MiB mark by up
            // to one message. Once it is that full, the loop leaves the rest for a later call.
            while (to_send > 0 && server.queued_bytes(i) < (4u << 20)) {
                server.send(i, message, true);
                --to_send;
            }
        },
        error);
    if (!started) {
        state.SkipWithError(error.c_str());
        return;
    }
    WsClient& client = link.client;
    for (auto _ : state) {
        // Added before the wake, so the poll thread sees the new work when it runs.
        to_send += kPerIteration;
        link.wake();
        int got = 0;
        while (got < kPerIteration && client.socket != -1) {
            // Only messages of the full size count, so a shortened one would keep the iteration
            // from finishing.
            for (const auto& m : client.receive(1)) got += m.data.size() == kMessage;
        }
        if (client.socket == -1) {
            state.SkipWithError("client closed");
            break;
        }
    }
    link.stop();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPerIteration *
                            static_cast<std::int64_t>(kMessage));
}

// A blocking loopback connection to port; -1 on failure.
int connect_to(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() skips the connect and its own -1 is returned below; a failed connect
    // closes the descriptor first. On success the caller owns the descriptor.
    if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// One newcomer per iteration, connected and accepted; with range(0) set the
// waiting are full of idle sockets, so that every accept puts one out.
void BM_AcceptNewcomers(benchmark::State& state) {
    WsServer server;
    std::string error;
    if (!server.listen("127.0.0.1", 0, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::deque<int> clients;
    // Client and server share this thread. The connect can still finish before the server polls,
    // because the kernel completes it in the listen backlog; polling then goes on until next_id
    // has advanced by one, the sign that the newcomer was accepted.
    const auto accept_one = [&] {
        const std::uint64_t want = server.next_id + 1;
        const int fd = connect_to(server.port);
        if (fd < 0) return false;
        clients.push_back(fd);
        while (server.next_id < want) server.poll(1);
        return true;
    };
    if (state.range(0) != 0) {
        // Filled before timing, so that the first measured accept already meets a full house.
        for (std::size_t i = 0; i < WsServer::kMaxWaiting; ++i) {
            if (!accept_one()) {
                state.SkipWithError("connect");
                break;
            }
        }
    }
    for (auto _ : state) {
        if (!accept_one()) {
            state.SkipWithError("connect");
            break;
        }
        // Without idle ones the newcomer goes again at once; with them, the
        // ends of those the server has put out go, so descriptors last.
        if (state.range(0) == 0) server.drop(server.next_id - 1);
        // Closes the oldest first. Without idle sockets the limit is 0 and the newcomer's end
        // closes at once; with them, 64 more than the waiting limit are kept, so the ones closed
        // are those accepted longest ago.
        while (clients.size() > (state.range(0) != 0 ? WsServer::kMaxWaiting + 64 : 0)) {
            ::close(clients.front());
            clients.pop_front();
        }
    }
    // Reached after a failed connect too, so the remaining descriptors are closed either way.
    for (const int fd : clients) ::close(fd);
    state.counters["accepts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// 125 bytes is the longest payload with a one-byte length, and 65,536 the first to need the
// eight-byte form. A batch holds 60,349, 127 and 1 frames for the three sizes: for 64 KiB,
// 8,388,608 / 65,550 rounds down to 127.
BENCHMARK(BM_ServerParseMaskedFrames)->Arg(125)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_ServerBuildFrames)->Arg(125)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_ClientBuildMaskedFrames)->Arg(125)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_ClientParse)->Arg(125)->Arg(64 << 10)->Arg(4 << 20);
// Wall time is used because much of the work runs on the server's thread, which this thread's
// processor time would miss.
BENCHMARK(BM_LoopbackServerToClient)->UseRealTime()->Unit(benchmark::kMillisecond);
// 0 measures accepting with nobody else waiting, 1 with the waiting places filled beforehand.
BENCHMARK(BM_AcceptNewcomers)->Arg(0)->Arg(1)->UseRealTime();
