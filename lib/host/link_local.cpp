// The local pipe and its client end, the local link.
#include <utility>

#include "host/links.hpp"

namespace kvo::world_host {

LocalPipe::LocalPipe(std::function<void()> wake) : wake_(std::move(wake)) {}

// The closed flag and the messages are read under one lock, so the host cannot mistake a closed
// pipe's last messages for those of an open one.
std::vector<LinkMessage> LocalPipe::take_from_client(bool* closed) {
    MutexLock lock(mutex_);
    *closed = closed_;
    return std::exchange(to_host_, {});
}

void LocalPipe::push_to_client(std::string_view bytes, bool binary) {
    MutexLock lock(mutex_);
    if (closed_) return;
    queued_for_client_ += bytes.size();
    // Exactly kClientCap bytes may wait. With 16777000 waiting, a push of 300 makes 16777300, over
    // 16777216, and closes the pipe. The host finds out at its next take_from_client().
    if (queued_for_client_ > kClientCap) {
        // The client stopped reading: cut it off, and free what it never took.
        closed_ = true;
        to_client_ = {};
        queued_for_client_ = 0;
        return;
    }
    to_client_.push_back({std::string(bytes), binary});
}

std::uint64_t LocalPipe::queued_for_client() const {
    MutexLock lock(mutex_);
    return queued_for_client_;
}

void LocalPipe::detach() {
    MutexLock lock(mutex_);
    closed_ = true;
    // Since wake_ is called under the same mutex, no call can be in progress or begin once this
    // returns, and the host may then be destroyed.
    wake_ = nullptr;
}

bool LocalPipe::send_to_host(std::string data, bool binary) {
    MutexLock lock(mutex_);
    if (closed_) return false;
    to_host_.push_back({std::move(data), binary});
    if (wake_) wake_();
    return true;
}

std::vector<LinkMessage> LocalPipe::take_for_client() {
    MutexLock lock(mutex_);
    // Reset together with the queue, so the count matches what still waits.
    queued_for_client_ = 0;
    return std::exchange(to_client_, {});
}

void LocalPipe::close() {
    MutexLock lock(mutex_);
    closed_ = true;
    // Wakes the poll early, so the participant is removed without waiting for the time-out.
    if (wake_) wake_();
}

bool LocalPipe::closed() const {
    MutexLock lock(mutex_);
    return closed_;
}

LocalLink::LocalLink(std::shared_ptr<LocalPipe> pipe) : pipe_(std::move(pipe)) {}

LocalLink::~LocalLink() { close(); }

bool LocalLink::send(std::string data, bool binary) { return pipe_ && pipe_->send_to_host(std::move(data), binary); }

std::vector<LinkMessage> LocalLink::receive(std::uint64_t* generation) {
    if (generation) *generation = 1;
    return pipe_ ? pipe_->take_for_client() : std::vector<LinkMessage>{};
}

// Never 0: a pipe is open from its creation, so there is no connecting phase.
int LocalLink::state() const { return !pipe_ || pipe_->closed() ? 2 : 1; }

std::string LocalLink::peer() const { return "local"; }

void LocalLink::close() {
    if (pipe_) pipe_->close();
}

}  // namespace kvo::world_host
