#pragma once
// HostServer: one session host (WorldHost) run on a host thread of its own,
// joined by WebSocket connections of its WsServer and by in-process clients
// over local pipes. Each turn of the host thread polls the sockets for up to
// 5 ms (woken early by local clients), moves local-pipe traffic, runs the
// queued tasks, ticks the session host, and every 100 ms publishes
// participant and entity snapshots for other threads.
//
// Connection ids: the WsServer counts its ids from 1; local pipes get ids
// from 2^62 + 1, and bit 62 routes every send to the one or the other. Ids
// of neither kind are reset by a restart; participant numbers are (each
// start makes a fresh session host).
//
// Faults: whatever escapes one task, one delivered message, one connection
// event, the tick or the snapshots is caught there, written through the log
// function as "host error: " + text (at most once a minute per distinct
// text, on the env's clock; through the env's fault sink instead when it has
// one), and the host thread goes on.
//
// The env (model/session_env.hpp) is handed to the WsServer and to every
// session host; the snapshot pace reads its clock too.
//
// Threads: start and stop come from one owner thread (or under the owner's
// lock); connect_local, the setters and the snapshot readers may be called
// from any thread; send and pump_local belong to the host thread. The mutex
// is never held while the session host runs; it may be held while a pipe's
// mutex is taken, never the reverse.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/links.hpp"
#include "host/world_host.hpp"
#include "host/ws_server.hpp"
#include "model/fault_log.hpp"
#include "model/session_env.hpp"
#include "util/mutex.hpp"

namespace kvo::world_host {

class HostServer {
public:
    using LogFn = std::function<void(const std::string&)>;
    using Task = std::function<void(WorldHost&)>;

    // Bit 62 of a connection id marks an in-process link.
    static constexpr std::uint64_t kLocalBit = std::uint64_t{1} << 62;
    static constexpr int kPollMs = 5;
    static constexpr auto kSnapshotEvery = std::chrono::milliseconds(100);
    // A stop gives the WebSocket queues this long to drain after the close frames.
    static constexpr int kStopDrainMs = 100;

    explicit HostServer(SessionEnv env = {});
    // Stops, then releases everything.
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // Stops whatever runs, then runs a fresh session. An empty bind address
    // listens nowhere (only local links join; port() stays 0). False, with the
    // WsServer's reason in `error`, when listening fails; nothing runs then.
    // `log` gets each line of the session host, without a line end.
    bool start(WorldHost::Config config, const std::string& bind, std::uint16_t port, std::string& error, LogFn log);
    // Stops whatever runs: the host thread is joined, every WebSocket
    // connection is sent a close frame 1001 and given up to kStopDrainMs to
    // take its queue, then every connection is closed without leave lines or
    // announcements, local links see themselves closed, the session host is
    // dropped and the snapshots and tasks are emptied.
    void stop();
    bool running() const { return running_.load(); }
    // The port being served; 0 when not listening.
    std::uint16_t port() const { return port_.load(); }

    // A local link attached to the running session; empty when none runs.
    // Messages sent at once wait in the pipe until the host thread has
    // registered it and added the participant.
    std::shared_ptr<ILink> connect_local();

    // The web page origins whose pages may join (the WebSocket server's
    // allowed origins); kept for every later start, which applies them. Owner
    // thread only, like start.
    void set_allowed_origins(std::vector<std::string> origins) { allowed_origins_ = std::move(origins); }

    // Kept for every later start, and handed to the running session host on
    // its next turn.
    void set_world_query(std::shared_ptr<const IWorldQuery> query);
    void set_physics(std::shared_ptr<IBodyPhysics> physics);
    // Applied by the running session host on its next turn; a weather set
    // while nothing runs is dropped (every start begins with a stop).
    void set_weather(const wp::Weather& weather);
    // Queues work for the session host's next turn (the setters' own queue;
    // tests look into the session with it). Dropped by stop.
    void post(Task task);

    // Copies of the latest snapshots: at most about 100 ms old while the
    // session runs, empty before its first turn and after stop.
    std::vector<ParticipantInfo> participants() const;
    std::vector<EntityInfo> entities() const;

    // ---- Host thread only ----
    // The session host's send: a WebSocket frame for an id with bit 62
    // clear, a push to the registered pipe otherwise (dropped when none).
    void send(std::uint64_t id, std::string_view bytes, bool binary);
    // send() of bytes the caller holds: a WebSocket frame sends a large
    // payload from them rather than a copy; a pipe takes a copy, as send().
    void send_bytes(std::uint64_t id, std::shared_ptr<const std::string> bytes, bool binary);
    // send() of one message to many ids (ascending), the WebSocket frame
    // built once for all of them; a supersede key other than 0 lets a
    // connection that is behind drop its unsent older frame of that key.
    void send_many(std::span<const std::uint64_t> ids, std::string_view bytes, bool binary,
                   std::uint64_t supersede = 0);
    // The relay's group (ascending ids), and send() of one message to all of
    // it but `except` (0: none): one record of the frame for all the
    // WebSocket members, a push to each local one.
    void set_group(std::span<const std::uint64_t> ids);
    void send_group(std::uint64_t except, std::string_view bytes, bool binary, std::uint64_t supersede = 0);
    // Registers new local pipes, delivers what their clients sent, removes
    // the participants of closed pipes (their last messages undelivered).
    void pump_local();

    // For benchmarks: the host thread (its processor clock); not joinable
    // while stopped.
    std::thread& host_thread() { return thread_; }
    // For benchmarks, from any thread: the WebSocket server's send calls and
    // all the system calls of its passes so far.
    std::uint64_t send_calls() const { return server_.send_calls(); }
    std::uint64_t pass_calls() const { return server_.pass_calls(); }

private:
    static std::size_t socket_ids(std::span<const std::uint64_t> ids);
    void run();
    void turn(std::int64_t* snapshot_due);
    // Runs one unit of work; a fault is logged and swallowed.
    template <class F>
    void guarded(F&& work);

    const SessionEnv env_;
    mutable Mutex mutex_;
    std::vector<ParticipantInfo> participant_snapshot_ GUARDED_BY(mutex_);
    std::vector<EntityInfo> entity_snapshot_ GUARDED_BY(mutex_);
    std::vector<Task> tasks_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<LocalPipe>> new_pipes_ GUARDED_BY(mutex_);
    std::shared_ptr<const IWorldQuery> world_query_ GUARDED_BY(mutex_);
    std::shared_ptr<IBodyPhysics> physics_ GUARDED_BY(mutex_);

    // Owner thread only.
    std::vector<std::string> allowed_origins_;
    // Host thread only (or start and stop while no host thread runs).
    std::map<std::uint64_t, std::shared_ptr<LocalPipe>> pipes_;
    std::vector<std::uint64_t> local_group_;  // the local members of the relay's group
    std::uint64_t next_local_id_ = kLocalBit + 1;
    WsServer server_;
    std::unique_ptr<WorldHost> host_;
    LogFn log_;
    FaultLog faults_{"host error: ", env_, [this](const std::string& line) {
                         if (log_) log_(line);
                     }};

    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint16_t> port_{0};
    std::thread thread_;
};

}  // namespace kvo::world_host
