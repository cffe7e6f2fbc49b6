// The WebSocket link and its reconnecting thread.
#include <chrono>
#include <exception>
#include <utility>

#include "host/links.hpp"
#include "host/ws_client.hpp"

namespace kvo::world_host {

WsLink::WsLink(std::string url) : url_(std::move(url)) { thread_ = std::thread([this] { run(); }); }

WsLink::~WsLink() { close(); }

bool WsLink::send(std::string data, bool binary) {
    if (state_.load() != 1) return false;
    MutexLock lock(mutex_);
    outbox_.push_back({std::move(data), binary});
    return true;
}

std::vector<LinkMessage> WsLink::receive(std::uint64_t* generation) {
    MutexLock lock(mutex_);
    if (generation) *generation = connections_;
    inbox_bytes_ = 0;
    return std::exchange(inbox_, {});
}

int WsLink::state() const { return state_.load(); }

std::string WsLink::peer() const { return url_; }

std::string WsLink::last_error() const {
    MutexLock lock(mutex_);
    return last_error_;
}

void WsLink::close() {
    stop_.store(true);
    // Taking the mutex once orders the flag before a wait that is about to
    // begin, so the wake-up below cannot be missed.
    { MutexLock lock(mutex_); }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    state_.store(2);
}

void WsLink::run() {
    while (!stop_.load()) {
        state_.store(0);
        try {
            WsClient client;
            std::string error;
            if (client.connect(url_, kConnectTimeoutMs, error)) {
                {
                    MutexLock lock(mutex_);
                    // What belonged to the last connection means nothing to this one.
                    inbox_.clear();
                    outbox_.clear();
                    inbox_bytes_ = 0;
                    last_error_.clear();
                    ++connections_;
                }
                state_.store(1);
                serve_connection(client);
                client.close();
                if (stop_.load()) break;
                state_.store(0);
                MutexLock lock(mutex_);
                if (last_error_.empty()) last_error_ = "connection lost";
            } else {
                MutexLock lock(mutex_);
                last_error_ = error;
            }
        } catch (const std::exception& e) {
            // Out of memory or no random bytes: count it as a lost connection.
            state_.store(0);
            MutexLock lock(mutex_);
            last_error_ = e.what();
        }
        if (stop_.load()) break;
        MutexLock lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(kRetryMs), [this] { return stop_.load(); });
    }
    state_.store(2);
}

void WsLink::serve_connection(WsClient& client) {
    std::vector<LinkMessage> batch;
    while (!stop_.load() && client.socket != -1) {
        {
            MutexLock lock(mutex_);
            batch.swap(outbox_);
        }
        // A refused message closes the client; the rest of the batch then
        // meets a closed client and is dropped.
        for (LinkMessage& m : batch) client.send(m.data, m.binary);
        batch.clear();

        std::vector<WsClient::Message> got = client.receive(kReceiveWaitMs);
        if (got.empty()) continue;
        MutexLock lock(mutex_);
        for (WsClient::Message& m : got) {
            inbox_bytes_ += m.data.size();
            inbox_.push_back({std::move(m.data), m.binary});
        }
        if (inbox_bytes_ > kInboxCap) {
            last_error_ = "the owner stopped reading: reconnecting";
            return;
        }
    }
}

}  // namespace kvo::world_host
