// The host server: the host thread's turn, local-pipe traffic, routing by
// connection id, start and stop.
#include "host/host_server.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace kvo::world_host {

namespace {


}  // namespace

// An exception that left the host thread's function would end the process, so the socket
// callbacks, pump_local() and turn() pass their work through here in small pieces. A fault in one
// message or task then skips only the rest of that piece, and the turn carries on.
template <class F>
void HostServer::guarded(F&& work) {
    faults_.guarded(std::forward<F>(work), "unknown fault");
}

// server_ is built from the member env_, not from the parameter, which has been moved from by
// then. This relies on env_ being declared before server_.
HostServer::HostServer(SessionEnv env) : env_(std::move(env)), server_(env_) {}

// The thread's function uses this object, and destroying a joinable std::thread ends the process,
// so the join must come before the members go.
HostServer::~HostServer() { stop(); }

bool HostServer::start(WorldHost::Config config, const std::string& bind, std::uint16_t port, std::string& error,
                       LogFn log) {
    stop();
    // Read here because config is moved into the session host further down.
    server_.message_limit = config.limits.max_message_bytes;
    server_.allowed_origins = allowed_origins_;
    port_.store(0);
    if (!bind.empty()) {
        if (!server_.listen(bind, port, error)) return false;
        port_.store(server_.port);
    }

    // A copy, since log itself is moved into the session host below; faults_ writes through log_.
    log_ = log;
    faults_.clear();
    host_ = std::make_unique<WorldHost>(
        std::move(config), [this](std::uint64_t id, std::string_view bytes, bool binary) { send(id, bytes, binary); },
        env_, std::move(log));
    host_->send_many = [this](std::span<const std::uint64_t> ids, std::string_view bytes, bool binary,
                              std::uint64_t supersede) { send_many(ids, bytes, binary, supersede); };
    host_->set_group = [this](std::span<const std::uint64_t> ids) { set_group(ids); };
    host_->send_group = [this](std::uint64_t except, std::string_view bytes, bool binary, std::uint64_t supersede) {
        send_group(except, bytes, binary, supersede);
    };
    host_->send_bytes = [this](std::uint64_t id, std::shared_ptr<const std::string> bytes, bool binary) {
        send_bytes(id, std::move(bytes), binary);
    };
    // In-process clients are paced by what waits in their pipe, as sockets are
    // by their output queue: a whole region's chunks never overflow a pipe.
    host_->queued_bytes = [this](std::uint64_t id) -> std::uint64_t {
        if (id & kLocalBit) {
            const auto it = pipes_.find(id);
            return it == pipes_.end() ? 0 : it->second->queued_for_client();
        }
        return server_.queued_bytes(id);
    };

    server_.on_open = [this](std::uint64_t id, const std::string& peer) {
        guarded([&] { host_->add_participant(id, peer); });
    };
    server_.on_message = [this](std::uint64_t id, std::string_view data, bool binary) {
        guarded([&] {
            if (binary) {
                host_->on_pose_frame(id, data);
            } else {
                host_->on_text(id, data);
            }
        });
    };
    server_.on_close = [this](std::uint64_t id) { guarded([&] { host_->remove_participant(id); }); };

    {
        // Under the mutex, so a setter either is seen here or queues its task.
        MutexLock lock(mutex_);
        host_->world_query = world_query_;
        host_->physics = physics_;
        // Cleared before the thread exists; otherwise run() would find the flag left by the stop()
        // above and return at once.
        stop_.store(false);
        running_.store(true);
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
        error = std::string("cannot start the host thread: ") + e.what();
        // No thread was created, so stop() skips the join and just takes back the rest: host_ is
        // dropped and running_ is false again.
        stop();
        return false;
    }
    return true;
}

void HostServer::stop() {
    stop_.store(true);
    // The flag is set before the wake, so the loop check after the interrupted poll sees it.
    // Without the wake the join could have to wait out the poll's time-out.
    server_.wake();
    if (thread_.joinable()) thread_.join();
    // No host thread from here on: its state is ours. The clients are told
    // it is a stop, not a crash.
    server_.close_all_orderly(kStopDrainMs);
    for (auto& [id, pipe] : pipes_) pipe->detach();
    pipes_.clear();
    host_.reset();
    // Must come before the locked block below. A connect_local() that takes the mutex first has
    // its pipe detached there; one that takes it later sees running_ false and adds nothing. In
    // the other order a pipe could be queued after the block and stay open with no host.
    running_.store(false);
    port_.store(0);

    // The lists are swapped into these locals and destroyed at the end of the function, after the
    // mutex is released, so destructors of whatever the tasks captured do not run under it.
    std::vector<ParticipantInfo> participants;
    std::vector<EntityInfo> entities;
    std::vector<Task> tasks;
    std::vector<std::shared_ptr<LocalPipe>> pending;
    {
        MutexLock lock(mutex_);
        for (const auto& pipe : new_pipes_) pipe->detach();
        pending.swap(new_pipes_);
        participants.swap(participant_snapshot_);
        entities.swap(entity_snapshot_);
        tasks.swap(tasks_);
    }
}

std::shared_ptr<ILink> HostServer::connect_local() {
    if (!running_.load()) return nullptr;
    // The client's link can keep the pipe alive longer than this server, so the captured pointer
    // is only good until stop() detaches the pipe, which discards this function.
    auto pipe = std::make_shared<LocalPipe>([this] { server_.wake(); });
    {
        MutexLock lock(mutex_);
        // A stop that ran meanwhile has already detached the pending pipes.
        if (!running_.load()) return nullptr;
        new_pipes_.push_back(pipe);
    }
    server_.wake();
    return std::make_shared<LocalLink>(std::move(pipe));
}

void HostServer::post(Task task) {
    MutexLock lock(mutex_);
    // Nothing wakes the poll here, so a task may wait up to kPollMs before the turn gets to the
    // queue.
    tasks_.push_back(std::move(task));
}

void HostServer::set_world_query(std::shared_ptr<const IWorldQuery> query) {
    MutexLock lock(mutex_);
    world_query_ = query;
    // The running session host reads its query on the host thread, so the change goes there as a
    // task. When nothing runs, the member alone is enough, as start() copies it under this same
    // mutex. set_physics() works the same way.
    if (running_.load()) tasks_.push_back([query](WorldHost& h) { h.world_query = query; });
}

void HostServer::set_physics(std::shared_ptr<IBodyPhysics> physics) {
    MutexLock lock(mutex_);
    physics_ = physics;
    if (running_.load()) tasks_.push_back([physics](WorldHost& h) { h.physics = physics; });
}

void HostServer::set_weather(const wp::Weather& weather) {
    post([weather](WorldHost& h) { h.set_weather(weather); });
}

std::vector<ParticipantInfo> HostServer::participants() const {
    MutexLock lock(mutex_);
    return participant_snapshot_;
}

std::vector<EntityInfo> HostServer::entities() const {
    MutexLock lock(mutex_);
    return entity_snapshot_;
}

void HostServer::send(std::uint64_t id, std::string_view bytes, bool binary) {
    if (id & kLocalBit) {
        const auto it = pipes_.find(id);
        if (it != pipes_.end()) it->second->push_to_client(bytes, binary);
        return;
    }
    server_.send(id, bytes, binary);
}

void HostServer::send_bytes(std::uint64_t id, std::shared_ptr<const std::string> bytes, bool binary) {
    if (id & kLocalBit) {
        // A null pointer is sent to a local client as an empty message.
        send(id, bytes ? std::string_view(*bytes) : std::string_view(), binary);
        return;
    }
    server_.send(id, std::move(bytes), binary);
}

// How many of the ascending ids are WebSocket ones: they come first, as
// local ids have bit 62 set.
std::size_t HostServer::socket_ids(std::span<const std::uint64_t> ids) {
    // A binary search, so the ids must be ascending. For 3, 7 and 2^62 + 1 it returns 2: the first
    // two go to the WebSocket server and the rest to pipes.
    return static_cast<std::size_t>(
        std::partition_point(ids.begin(), ids.end(), [](std::uint64_t id) { return (id & kLocalBit) == 0; }) -
        ids.begin());
}

void HostServer::send_many(std::span<const std::uint64_t> ids, std::string_view bytes, bool binary,
                           std::uint64_t supersede) {
    const std::size_t sockets = socket_ids(ids);
    server_.send_shared(ids.first(sockets), bytes, binary, supersede);
    for (const std::uint64_t id : ids.subspan(sockets)) send(id, bytes, binary);
}

void HostServer::set_group(std::span<const std::uint64_t> ids) {
    const std::size_t sockets = socket_ids(ids);
    server_.set_group(ids.first(sockets));
    const auto local = ids.subspan(sockets);
    local_group_.assign(local.begin(), local.end());
}

void HostServer::send_group(std::uint64_t except, std::string_view bytes, bool binary, std::uint64_t supersede) {
    // A local id is no WebSocket member, so the server gets 0, which matches none as its ids start
    // at 1. An except of 0 also excludes nobody in the loop below, since local ids have bit 62
    // set.
    server_.send_group(except & kLocalBit ? 0 : except, bytes, binary, supersede);
    for (const std::uint64_t id : local_group_)
        if (id != except) send(id, bytes, binary);
}

void HostServer::pump_local() {
    if (!host_) return;
    std::vector<std::shared_ptr<LocalPipe>> fresh;
    {
        MutexLock lock(mutex_);
        // Taken out in one swap so that add_participant() below runs without the mutex.
        fresh.swap(new_pipes_);
    }
    for (auto& pipe : fresh) {
        // The counter is not reset by stop(), so a local id is not used again after a restart.
        const std::uint64_t id = next_local_id_++;
        // Registered before add_participant(), so that anything sent to this id while it joins
        // finds its pipe.
        pipes_.emplace(id, std::move(pipe));
        guarded([&] { host_->add_participant(id, "local"); });
    }

    // Closed pipes are collected first and erased after the loop, because erasing the current
    // entry would invalidate the iterator the loop stands on.
    std::vector<std::uint64_t> closed;
    for (const auto& [key, pipe] : pipes_) {
        const std::uint64_t id = key;  // captured below: this clang cannot capture a structured binding
        bool is_closed = false;
        std::vector<LinkMessage> messages = pipe->take_from_client(&is_closed);
        if (is_closed) {
            // Whatever it sent in its last turn is not handled.
            closed.push_back(id);
            continue;
        }
        for (const LinkMessage& m : messages) {
            guarded([&] {
                if (m.binary) {
                    host_->on_pose_frame(id, m.data);
                } else {
                    host_->on_text(id, m.data);
                }
            });
        }
    }
    for (const std::uint64_t id : closed) {
        // The guard also makes sure that the pipe is erased when the removal throws; otherwise the
        // same id would be removed again on the next turn.
        guarded([&] { host_->remove_participant(id); });
        pipes_.erase(id);
    }
}

void HostServer::run() {
    // Due at once, so the first turn already publishes snapshots.
    std::int64_t snapshot_due = env_.now_ns();
    while (!stop_.load()) turn(&snapshot_due);
}

void HostServer::turn(std::int64_t* snapshot_due) {
    guarded([&] { server_.poll(kPollMs); });
    guarded([&] { pump_local(); });

    std::vector<Task> tasks;
    {
        MutexLock lock(mutex_);
        tasks.swap(tasks_);
    }
    // The mutex is free here, so a task may itself call post(); what it adds lands in the emptied
    // tasks_ and runs on the next turn.
    for (Task& task : tasks) guarded([&] { task(*host_); });
    tasks.clear();

    guarded([&] { host_->tick(); });

    const std::int64_t now = env_.now_ns();
    // The next due time counts from now, not from the missed one, so a slow turn causes no burst
    // of catching up: due at 100 ms but reached at 130 ms, the next is at 230 ms. It is set before
    // the work, so a failing snapshot also waits its full interval.
    if (now < *snapshot_due) return;
    *snapshot_due = now + std::chrono::nanoseconds(kSnapshotEvery).count();
    guarded([&] {
        std::vector<ParticipantInfo> participants = host_->snapshot_participants();
        std::vector<EntityInfo> entities = host_->snapshot_entities();
        {
            // Both lists are built before locking, so readers wait only for two swaps.
            MutexLock lock(mutex_);
            participant_snapshot_.swap(participants);
            entity_snapshot_.swap(entities);
        }
        // The old lists are freed here, outside the mutex.
    });
}

}  // namespace kvo::world_host
