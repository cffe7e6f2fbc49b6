#pragma once
// Participant links: how a participant's program reaches a session host.
// Both kinds queue whole messages in each direction so that the owner's
// thread never blocks on the network or on the host thread: it queues what
// it sends and, once per step, takes everything that has arrived.
//
// - LocalLink is the client end of a LocalPipe shared with the host thread of
//   an in-process host server (HostServer::connect_local makes both).
// - WsLink connects to a host's "ws://" URL with a WsClient driven by a
//   thread of its own and reconnects 2 s after every failure or loss until
//   it is closed.
//
// The connection generation, written by receive(), changes exactly when the
// link has made a new connection: the participant then says hello again. A
// local link's generation is always 1, a WebSocket link's the number of
// connections it has completed (0 before the first).
//
// Caps: more than 16 MiB waiting for a local client closes its pipe; more
// than 64 MiB in a WebSocket link's inbox drops that connection.
//
// Threads: the owner's thread calls the ILink operations; a pipe's host side
// runs on the host thread; each WebSocket link's client belongs to its link
// thread alone. Nothing throws except std::bad_alloc (and std::system_error
// when a thread cannot be started).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/mutex.hpp"

namespace kvo::world_host {

class WsClient;

// One whole message on a participant link.
struct LinkMessage {
    std::string data;     // the text of a text message, or the bytes of a binary one
    bool binary = false;  // false: text
};

class ILink {
public:
    virtual ~ILink() = default;
    // Queues one whole message for the host; false while the link takes no messages.
    virtual bool send(std::string data, bool binary) = 0;
    // Every message that has arrived, oldest first; the connection
    // generation goes to *generation when it is given.
    virtual std::vector<LinkMessage> receive(std::uint64_t* generation) = 0;
    // 0 connecting, 1 open, 2 closed.
    virtual int state() const = 0;
    // What the link is connected to.
    virtual std::string peer() const = 0;
    // Closes the link for good.
    virtual void close() = 0;
};

// The two queues between one in-process client and the host thread. Every
// operation holds the pipe's mutex for its whole length, the call of the
// wake function included; once closed, a pipe stays closed.
class LocalPipe {
public:
    // `wake` wakes the host thread's poll; it must take no lock of the host.
    explicit LocalPipe(std::function<void()> wake = {});
    LocalPipe(const LocalPipe&) = delete;
    LocalPipe& operator=(const LocalPipe&) = delete;

    // ---- Host side (the host thread) ----
    // Everything the client queued, oldest first; *closed tells whether the
    // pipe is closed (the host then drops the messages).
    std::vector<LinkMessage> take_from_client(bool* closed);
    // Queues a copy for the client; dropped on a closed pipe. The push that
    // brings the bytes waiting for the client above kClientCap closes the
    // pipe and drops everything waiting for it, this message included.
    void push_to_client(std::string_view bytes, bool binary);
    // Bytes pushed since the client last took its messages.
    std::uint64_t queued_for_client() const;
    // The host lets go: closed, and the wake function forgotten.
    void detach();

    // ---- Client side (the owner's thread, through LocalLink) ----
    // False on a closed pipe; otherwise queued and the host woken.
    bool send_to_host(std::string data, bool binary);
    // Everything waiting for the client, oldest first (also once closed).
    std::vector<LinkMessage> take_for_client();
    // Marks the pipe closed and wakes the host.
    void close();
    bool closed() const;

    // Largest number of bytes that may wait for the client.
    static constexpr std::uint64_t kClientCap = 16777216;

private:
    mutable Mutex mutex_;
    std::vector<LinkMessage> to_host_ GUARDED_BY(mutex_);
    std::vector<LinkMessage> to_client_ GUARDED_BY(mutex_);
    std::uint64_t queued_for_client_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
    std::function<void()> wake_ GUARDED_BY(mutex_);
};

// The client end of a local pipe: open from its creation until the pipe
// closes; peer "local". Destroying it closes the pipe.
class LocalLink : public ILink {
public:
    explicit LocalLink(std::shared_ptr<LocalPipe> pipe);
    ~LocalLink() override;
    LocalLink(const LocalLink&) = delete;
    LocalLink& operator=(const LocalLink&) = delete;

    bool send(std::string data, bool binary) override;
    std::vector<LinkMessage> receive(std::uint64_t* generation) override;
    int state() const override;
    std::string peer() const override;
    void close() override;

private:
    std::shared_ptr<LocalPipe> pipe_;
};

// A WebSocket connection to a host, kept up by a thread of its own: it
// connects with a 2000 ms time-out, moves messages between the socket and the
// queues, and waits 2 s after a failure or a loss before it tries again.
// Messages queued or received before a new connection are dropped by it.
class WsLink : public ILink {
public:
    // Starts the link thread; the link connects in the background.
    explicit WsLink(std::string url);
    ~WsLink() override;
    WsLink(const WsLink&) = delete;
    WsLink& operator=(const WsLink&) = delete;

    // False unless open; the link thread sends it within about 2 ms.
    bool send(std::string data, bool binary) override;
    std::vector<LinkMessage> receive(std::uint64_t* generation) override;
    int state() const override;
    std::string peer() const override;  // the URL
    // Returns within one loop turn or one connection attempt (at most 2 s).
    void close() override;
    // Empty while connected, else the reason of the last failure: the
    // client's connect reason, "connection lost", or "the owner stopped
    // reading: reconnecting".
    std::string last_error() const;

    // More than this many bytes in the inbox after a batch drop the connection.
    static constexpr std::uint64_t kInboxCap = 67108864;
    static constexpr int kConnectTimeoutMs = 2000;
    static constexpr int kRetryMs = 2000;
    static constexpr int kReceiveWaitMs = 2;

private:
    void run();
    void serve_connection(WsClient& client);

    const std::string url_;
    mutable Mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<LinkMessage> inbox_ GUARDED_BY(mutex_);
    std::vector<LinkMessage> outbox_ GUARDED_BY(mutex_);
    std::uint64_t inbox_bytes_ GUARDED_BY(mutex_) = 0;
    std::string last_error_ GUARDED_BY(mutex_);
    std::atomic<int> state_{0};
    std::uint64_t connections_ GUARDED_BY(mutex_) = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kvo::world_host
