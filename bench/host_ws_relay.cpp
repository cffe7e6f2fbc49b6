// The WebSocket server against Boost.Beast on loopback, in one run:
// - the relay: N clients (100, 200, 400 and 500) each send one 200-byte binary
//   frame per 60 Hz tick, which the server relays to every other client the
//   way the host server does (one shared frame for all recipients, keyed by
//   its sender so that a receiver that is behind gets the newest), on 1 and
//   on 8 send threads; server CPU per round (every thread of the process but
//   the clients'), p99 delivery latency, system calls per round; beside a
//   syscall-minimal sender of the same bytes (the limit: one read per
//   readable connection per wait, one send per connection per round, on as
//   many send threads), our CPU per delivered frame as a ratio to its;
// - bulk: 64 KiB and 1 MiB messages server to client through our client and
//   through Beast's, 64 KiB masked messages client to server, as MB/s;
// - the round trip rate of 125-byte echoes;
// - the client's own ceiling: 1 MiB messages from each server to our client
//   and to a Beast client.
// The same WsClients (on threads of their own) drive both servers, so the
// ratios compare servers. Each case runs both and prints project/Beast; a
// table of every figure follows the benchmark output.
// Goals: bulk both ways at least 1.0x Beast at no more server CPU, echo at
// least 1.5x; the relay at 100, 200 and 400 clients every frame in order
// with p99 latency at most 50 ms and one send call per connection per round;
// at 500, poses at most 250 ms old (p99) with every sender's last frame
// delivered; our CPU per delivered frame at most 1.1x the limit's.
// (uWebSockets.js is not available here: Beast is the peer.)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "host/host_server.hpp"
#include "host/ws_client.hpp"
#include "host/ws_handshake.hpp"
#include "host/ws_server.hpp"
#include "wire/pose_frame.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using kvo::world_host::HostServer;
using kvo::world_host::WsClient;
using kvo::world_host::WsServer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigMessage = 1u << 20;
constexpr std::size_t kUpMessage = 64u << 10;
constexpr std::size_t kEchoMessage = 125;
constexpr std::size_t kRelayFrame = 200;
// The joints that make a pose frame of one entity kRelayFrame bytes long.
constexpr std::size_t kRelayJoints = (kRelayFrame - 64) / 4;
constexpr std::size_t kMessageMax = 16u << 20;
constexpr std::uint64_t kSourcePace = 4u << 20;  // queued bytes a bulk sender keeps

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string payload_of(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
    return s;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// System calls made by one thread, from the kernel's syscall-entry
// tracepoint; unavailable (-1) without tracefs or the permission.
class SyscallCounter {
public:
    explicit SyscallCounter(pid_t tid) {
        long id = -1;
        for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::ifstream f(path);
            if (f >> id) break;
            id = -1;
        }
        if (id < 0) return;
        perf_event_attr a{};
        a.type = PERF_TYPE_TRACEPOINT;
        a.size = sizeof a;
        a.config = static_cast<std::uint64_t>(id);
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, tid, -1, -1, 0));
    }
    ~SyscallCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    long long read() const {
        std::uint64_t v = 0;
        if (fd_ < 0 || ::read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return -1;
        return static_cast<long long>(v);
    }

private:
    int fd_ = -1;
};

enum class Mode { relay, echo, sink, source };

// A server on a thread of its own, in one of the benchmark's roles: relay
// every message to every other open connection, echo it, count it (sink), or
// send 1 MiB binary messages to every open connection as fast as it takes
// them (source).
class BenchServer {
public:
    virtual ~BenchServer() = default;
    virtual const char* name() const = 0;
    virtual bool start(Mode mode, std::string& error) = 0;
    virtual void stop() = 0;
    std::uint16_t port() const { return port_; }
    int open_count() const { return open_.load(); }
    std::uint64_t received_bytes() const { return received_.load(); }
    virtual std::uint64_t send_calls() const { return 0; }
    // System calls of the relay's passes, where the server counts them; -1
    // where it does not.
    virtual std::uint64_t pass_calls() const { return 0; }
    // The name of the server's send threads besides its own.
    virtual const char* helper_name() const { return ""; }
    pid_t tid() const { return tid_.load(); }
    double cpu_seconds() const {
        clockid_t clock{};
        timespec ts{};
        if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
            clock_gettime(clock, &ts) != 0)
            return 0.0;
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    // Waits until `n` connections are open; false after 20 s.
    bool wait_open(int n) const {
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (open_count() < n)
            if (Clock::now() > end) return false;
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        return true;
    }

protected:
    void started_thread() {
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        // Named, so that a profile tells the server from the clients.
        pthread_setname_np(pthread_self(), (std::string("server-") + name()).c_str());
    }
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::atomic<int> open_{0};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<pid_t> tid_{0};

public:
    // The size of the messages a source sends; before start().
    void set_source_size(std::size_t n) { source_message_ = payload_of(n); }

protected:
    std::string source_message_ = payload_of(kBigMessage);
};

// The project's WsServer, its poll loop on the server thread, sending on
// up to `threads` threads.
class ProjectServer final : public BenchServer {
public:
    explicit ProjectServer(int threads = 1) : server_(env_of(threads)) {}
    ~ProjectServer() override { stop(); }
    const char* name() const override { return "project"; }

    static kvo::SessionEnv env_of(int threads) {
        kvo::SessionEnv env;
        env.threads = threads;
        return env;
    }

    bool start(Mode mode, std::string& error) override {
        if (!server_.listen("127.0.0.1", 0, error)) return false;
        port_ = server_.port;
        server_.on_open = [this](std::uint64_t id, const std::string&) {
            open_ids_.push_back(id);  // ids grow: the list stays ascending
            server_.set_group(open_ids_);
            ++open_;
        };
        server_.on_close = [this](std::uint64_t id) {
            open_ids_.erase(std::remove(open_ids_.begin(), open_ids_.end(), id), open_ids_.end());
            server_.set_group(open_ids_);
            --open_;
        };
        server_.on_message = [this, mode](std::uint64_t id, std::string_view data, bool binary) {
            switch (mode) {
                case Mode::relay: {
                    // The host server's relay: everybody but the sender, one
                    // group frame, keyed by the sender.
                    server_.send_group(id, data, binary, id | (std::uint64_t{1} << 63));
                    break;
                }
                case Mode::echo: server_.send(id, data, binary); break;
                case Mode::sink: received_ += data.size(); break;
                case Mode::source: break;
            }
        };
        // One payload for every message, sent from its bytes as Beast writes
        // from its buffer (the host's chunk frames go the same way).
        source_payload_ = std::make_shared<const std::string>(source_message_);
        thread_ = std::thread([this, mode] {
            started_thread();
            while (!stop_.load(std::memory_order_relaxed)) {
                server_.poll(mode == Mode::source ? 1 : 50);
                if (mode != Mode::source) continue;
                // A bounded top-up: a connection that is closing takes nothing.
                for (const std::uint64_t id : open_ids_)
                    for (int k = 0; k < 64 && server_.queued_bytes(id) < kSourcePace; ++k)
                        server_.send(id, source_payload_, true);
            }
        });
        return true;
    }

    std::uint64_t send_calls() const override { return server_.send_calls(); }
    std::uint64_t pass_calls() const override { return server_.pass_calls(); }
    const char* helper_name() const override { return "ws-send"; }

    void stop() override {
        if (!thread_.joinable()) return;
        stop_ = true;
        server_.wake();
        thread_.join();
        server_.close_all();
    }

private:
    WsServer server_;
    std::vector<std::uint64_t> open_ids_;  // server thread only
    std::shared_ptr<const std::string> source_payload_;
    std::atomic<bool> stop_{false};
};

// The host server itself: the session host behind its WebSocket server,
// with its checks of every pose frame and its group relay, sending on up to
// `threads` threads. Its participants say hello and spawn an entity before
// they send poses (join_host below).
class HostBenchServer final : public BenchServer {
public:
    explicit HostBenchServer(int threads) : server_(ProjectServer::env_of(threads)) {}
    ~HostBenchServer() override { stop(); }
    const char* name() const override { return "host"; }

    bool start(Mode mode, std::string& error) override {
        if (mode != Mode::relay) {
            error = "the host server only relays";
            return false;
        }
        if (!server_.start({}, "127.0.0.1", 0, error, {})) return false;
        running_ = true;
        port_ = server_.port();
        // The host thread's id, for its processor time.
        std::promise<pid_t> tid;
        auto got = tid.get_future();
        server_.post([&tid](kvo::world_host::WorldHost&) {
            // Named, so that a profile tells the host thread from the clients.
            pthread_setname_np(pthread_self(), "server-host");
            tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        });
        if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            error = "the host thread did not answer";
            return false;
        }
        tid_ = got.get();
        return true;
    }
    void stop() override {
        if (running_) server_.stop();
        running_ = false;
    }
    const char* helper_name() const override { return "ws-send"; }
    std::uint64_t send_calls() const override { return server_.send_calls(); }
    std::uint64_t pass_calls() const override { return server_.pass_calls(); }

private:
    HostServer server_;
    bool running_ = false;
};

// Boost.Beast on one Asio thread: the usual shared-message broadcast (one
// queue of shared buffers per connection, one write at a time).
class BeastServer final : public BenchServer {
public:
    ~BeastServer() override { stop(); }
    const char* name() const override { return "Beast"; }

    bool start(Mode mode, std::string& error) override {
        mode_ = mode;
        beast::error_code ec;
        const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(at.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(at, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            error = ec.message();
            return false;
        }
        port_ = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] {
            started_thread();
            ioc_.run();
        });
        return true;
    }

    void stop() override {
        if (!thread_.joinable()) return;
        ioc_.stop();
        thread_.join();
        sessions_.clear();
    }

private:
    class Session : public std::enable_shared_from_this<Session> {
    public:
        Session(tcp::socket s, BeastServer& server) : ws_(std::move(s)), server_(server) {}

        void start() {
            ws_.read_message_max(kMessageMax);
            ws_.auto_fragment(false);
            ws_.binary(true);
            ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
                if (ec) return;
                self->server_.sessions_.push_back(self.get());
                ++self->server_.open_;
                if (self->server_.mode_ == Mode::source) self->write_source();
                self->read();
            });
        }

        void deliver(const std::shared_ptr<const std::string>& m) {
            queue_.push_back(m);
            if (queue_.size() == 1) write_next();
        }

    private:
        void read() {
            ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                self->on_read(ec, n);
            });
        }

        void on_read(beast::error_code ec, std::size_t n) {
            if (ec) {
                auto& all = server_.sessions_;
                all.erase(std::remove(all.begin(), all.end(), this), all.end());
                --server_.open_;
                return;
            }
            switch (server_.mode_) {
                case Mode::relay: {
                    const auto m = std::make_shared<const std::string>(beast::buffers_to_string(buffer_.data()));
                    buffer_.consume(buffer_.size());
                    for (Session* s : server_.sessions_)
                        if (s != this) s->deliver(m);
                    break;
                }
                case Mode::echo:
                    ws_.async_write(buffer_.data(), [self = shared_from_this()](beast::error_code e, std::size_t) {
                        self->buffer_.consume(self->buffer_.size());
                        if (!e) self->read();
                    });
                    return;
                case Mode::sink:
                    server_.received_ += n;
                    buffer_.consume(buffer_.size());
                    break;
                case Mode::source: buffer_.consume(buffer_.size()); break;
            }
            read();
        }

        void write_next() {
            ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                self->queue_.pop_front();
                if (ec) {
                    self->queue_.clear();
                    return;
                }
                if (!self->queue_.empty()) self->write_next();
            });
        }

        void write_source() {
            ws_.async_write(asio::buffer(server_.source_message_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                if (!ec) self->write_source();
                            });
        }

        websocket::stream<tcp::socket> ws_;
        BeastServer& server_;
        beast::flat_buffer buffer_;
        std::deque<std::shared_ptr<const std::string>> queue_;
    };

    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
            if (!ec) {
                s.set_option(tcp::no_delay(true), ec);
                std::make_shared<Session>(std::move(s), *this)->start();
            }
            accept();
        });
    }

    Mode mode_ = Mode::relay;
    std::vector<Session*> sessions_;  // open ones, server thread only; outlives the handlers
    asio::io_context ioc_{1};
    tcp::acceptor acceptor_{ioc_};
};

// The limit: the relay's bytes delivered with the fewest system calls. It
// knows what the relay sends (every client one 200-byte masked binary frame
// per round) and parses nothing: each readable connection is read once per
// wait, its whole frames are unmasked into the slot of that sender in the
// round's buffer, and once every sender's frame of a round is in, every
// connection gets the round's other frames in one blocking sendmsg of two
// buffers (the slots before its own and those after). With several threads
// each sends a fixed share of the connections. No queues, no event changes.
class LimitServer final : public BenchServer {
public:
    LimitServer(int threads, int clients) : threads_(std::max(threads, 1)), clients_(clients) {}
    ~LimitServer() override { stop(); }
    const char* name() const override { return "limit"; }
    const char* helper_name() const override { return "limit-send"; }
    std::uint64_t send_calls() const override { return sends_.load(); }
    std::uint64_t pass_calls() const override { return sends_.load() + others_.load(); }

    bool start(Mode mode, std::string& error) override {
        if (mode != Mode::relay) {
            error = "the limit only relays";
            return false;
        }
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, SOMAXCONN) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            error = std::strerror(errno);
            return false;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            started_thread();
            run();
        });
        return true;
    }

    void stop() override {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        for (const int fd : fds_) ::close(fd);
        fds_.clear();
        ::close(listen_);
    }

private:
    static constexpr std::size_t kIn = kRelayFrame + 8;   // 2 + 2 length + 4 key
    static constexpr std::size_t kOut = kRelayFrame + 4;  // 2 + 2 length
    static constexpr std::size_t kRounds = 256;           // rounds a client may run ahead

    // The upgrade, blocking; false when the request is not one.
    static bool upgrade(int fd) {
        std::string req;
        char b[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0) return false;
            req.append(b, static_cast<std::size_t>(n));
        }
        const std::size_t at = req.find("Sec-WebSocket-Key:");
        if (at == std::string::npos) return false;
        std::size_t from = at + 18;
        while (req[from] == ' ') ++from;
        const std::string key = req.substr(from, req.find("\r\n", from) - from);
        const std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            kvo::world_host::ws_accept_key(key) + "\r\n\r\n";
        return ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
    }

    void run() {
        for (int i = 0; i < clients_ && !stop_; ++i) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || !upgrade(fd)) return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fds_.push_back(fd);
            ++open_;
        }
        const auto n = static_cast<std::size_t>(clients_);
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < n; ++i) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = i;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &e);
        }
        std::vector<std::string> in(n);
        std::vector<std::uint64_t> got(n, 0);  // frames received from each
        rounds_.assign(kRounds, std::string(n * kOut, '\0'));
        for (std::string& r : rounds_)
            for (std::size_t i = 0; i < n; ++i) {
                r[i * kOut] = '\x82';
                r[i * kOut + 1] = 126;
                r[i * kOut + 2] = static_cast<char>(kRelayFrame >> 8);
                r[i * kOut + 3] = static_cast<char>(kRelayFrame & 0xFF);
            }
        std::vector<std::thread> helpers;
        for (int k = 1; k < threads_; ++k)
            helpers.emplace_back([this, k] {
                pthread_setname_np(pthread_self(), "limit-send");
                std::uint64_t seen = 0;
                for (;;) {
                    go_.wait(seen);
                    seen = go_.load();
                    if (stop_helpers_) return;
                    send_share(static_cast<std::size_t>(k));
                    if (left_.fetch_sub(1) == 1) left_.notify_one();
                }
            });
        std::vector<epoll_event> events(n);
        std::uint64_t next = 0;  // the round to send next
        char buf[1 << 16];
        while (!stop_) {
            const int r = ::epoll_wait(ep, events.data(), static_cast<int>(n), 50);
            ++others_;
            for (int k = 0; k < r; ++k) {
                const std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
                const ssize_t m = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
                ++others_;
                if (m <= 0) continue;
                std::string& pending = in[i];
                const char* p = buf;
                std::size_t left = static_cast<std::size_t>(m);
                if (!pending.empty()) {
                    pending.append(buf, left);
                    p = pending.data();
                    left = pending.size();
                }
                std::size_t used = 0;
                for (; left - used >= kIn; used += kIn) {
                    if (got[i] - next >= kRounds) return;  // a client ran too far ahead
                    char* slot = rounds_[got[i]++ % kRounds].data() + i * kOut + 4;
                    const char* f = p + used;
                    for (std::size_t b = 0; b < kRelayFrame; ++b) slot[b] = static_cast<char>(f[8 + b] ^ f[4 + (b & 3)]);
                }
                pending.assign(p + used, left - used);
            }
            while (*std::min_element(got.begin(), got.end()) > next) {
                round_ = &rounds_[next++ % kRounds];
                if (threads_ == 1) {
                    send_share(0);
                    continue;
                }
                left_ = threads_ - 1;
                go_.fetch_add(1);
                go_.notify_all();
                send_share(0);
                for (int w = left_.load(); w != 0; w = left_.load()) left_.wait(w);
            }
        }
        stop_helpers_ = true;
        go_.fetch_add(1);
        go_.notify_all();
        for (std::thread& t : helpers) t.join();
        ::close(ep);
    }

    void send_share(std::size_t k) {
        const std::size_t n = fds_.size(), t = static_cast<std::size_t>(threads_);
        char* base = round_->data();
        for (std::size_t i = k * n / t; i < (k + 1) * n / t; ++i) {
            iovec iov[2] = {{base, i * kOut}, {base + (i + 1) * kOut, (n - 1 - i) * kOut}};
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = 2;
            ssize_t sent = ::sendmsg(fds_[i], &m, MSG_NOSIGNAL);
            ++sends_;
            // A blocking send takes everything unless a signal cuts it short.
            std::size_t rest = (n - 1) * kOut - static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
            while (sent > 0 && rest > 0) {
                const std::size_t done = (n - 1) * kOut - rest;
                const char* from = done < i * kOut ? base + done : base + done + kOut;
                const std::size_t len = done < i * kOut ? i * kOut - done : rest;
                sent = ::send(fds_[i], from, len, MSG_NOSIGNAL);
                ++sends_;
                if (sent > 0) rest -= static_cast<std::size_t>(sent);
            }
        }
    }

    const int threads_, clients_;
    int listen_ = -1;
    std::vector<int> fds_;
    std::vector<std::string> rounds_;
    std::string* round_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stop_helpers_{false};
    std::atomic<std::uint64_t> go_{0};
    std::atomic<int> left_{0};
    std::atomic<std::uint64_t> sends_{0}, others_{0};
};

enum class Kind { project, host, beast, limit };

std::unique_ptr<BenchServer> make_server(Kind kind, int threads = 1, int clients = 0) {
    switch (kind) {
        case Kind::beast: return std::make_unique<BeastServer>();
        case Kind::limit: return std::make_unique<LimitServer>(threads, clients);
        case Kind::host: return std::make_unique<HostBenchServer>(threads);
        case Kind::project: break;
    }
    return std::make_unique<ProjectServer>(threads);
}

std::unique_ptr<BenchServer> make_server(bool beast, int threads = 1) {
    return make_server(beast ? Kind::beast : Kind::project, threads);
}

// The ids of this process's threads whose name is `name`.
std::vector<pid_t> threads_named(const std::string& name) {
    std::vector<pid_t> out;
    const std::string dir = "/proc/self/task";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(e.path() / "comm");
        std::string comm;
        if (std::getline(f, comm) && comm == name) out.push_back(static_cast<pid_t>(std::stol(e.path().filename())));
    }
    return out;
}

// Processor seconds a thread has run, from the scheduler's count (ns).
double thread_run_seconds(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    return f >> ns ? ns * 1e-9 : 0.0;
}

std::string url_of(const BenchServer& s) { return "ws://127.0.0.1:" + std::to_string(s.port()) + "/"; }

// ---- the summary table ----

struct Row {
    std::string bench, metric, project, beast, ratio, goal;
};
std::vector<Row>& table() {
    static std::vector<Row> rows;
    return rows;
}

std::string num(double v, const char* format = "%.3g") {
    if (v < 0) return "-";
    char b[64];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

std::string times(double r) { return r > 0 ? num(r, "%.2fx") : "-"; }

void add_row(const std::string& bench, const std::string& metric, double project, double beast, bool ratio,
             const std::string& goal = "", const char* format = "%.3g") {
    table().push_back({bench, metric, num(project, format), num(beast, format),
                       ratio && beast > 0 ? times(project / beast) : "", goal});
}

void print_table() {
    const auto& rows = table();
    if (rows.empty()) return;
    std::vector<Row> all{{"case", "figure", "project", "Beast", "project/Beast", "goal"}};
    all.insert(all.end(), rows.begin(), rows.end());
    std::size_t w[6] = {};
    for (const Row& r : all) {
        const std::string* c[6] = {&r.bench, &r.metric, &r.project, &r.beast, &r.ratio, &r.goal};
        for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], c[i]->size());
    }
    std::printf("\n");
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Row& r = all[k];
        const std::string* c[6] = {&r.bench, &r.metric, &r.project, &r.beast, &r.ratio, &r.goal};
        std::string line;
        for (int i = 0; i < 6; ++i) {
            line += *c[i] + std::string(w[i] - c[i]->size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
        if (k == 0) {
            std::string dash;
            for (int i = 0; i < 6; ++i) dash += std::string(w[i], '-') + (i < 5 ? "  " : "");
            std::printf("%s\n", dash.c_str());
        }
    }
    std::fflush(stdout);
}

// ---- the relay ----

// Delivery latencies: microsecond buckets to 200 ms, millisecond ones beyond.
struct Histogram {
    std::vector<std::uint32_t> us = std::vector<std::uint32_t>(200000);
    std::vector<std::uint32_t> ms = std::vector<std::uint32_t>(120000);
    std::uint64_t count = 0;
    void add(std::int64_t ns) {
        const std::int64_t u = std::max<std::int64_t>(0, ns / 1000);
        if (u < static_cast<std::int64_t>(us.size())) ++us[static_cast<std::size_t>(u)];
        else ++ms[static_cast<std::size_t>(std::min<std::int64_t>(u / 1000, static_cast<std::int64_t>(ms.size()) - 1))];
        ++count;
    }
    void merge(const Histogram& o) {
        for (std::size_t i = 0; i < us.size(); ++i) us[i] += o.us[i];
        for (std::size_t i = 0; i < ms.size(); ++i) ms[i] += o.ms[i];
        count += o.count;
    }
    // In milliseconds; -1 when empty.
    double percentile(double p) const {
        if (count == 0) return -1;
        const auto want = static_cast<std::uint64_t>(p * static_cast<double>(count - 1)) + 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < us.size(); ++i)
            if ((seen += us[i]) >= want) return static_cast<double>(i) * 1e-3;
        for (std::size_t i = 0; i < ms.size(); ++i)
            if ((seen += ms[i]) >= want) return static_cast<double>(i);
        return static_cast<double>(ms.size());
    }
};

struct RelayFigures {
    double cpu_ms_per_round = -1, p99_ms = -1, p50_ms = -1, syscalls_per_round = -1;
    double delivered = 0;  // fraction of N(N-1) frames per tick
    int dropped = 0;       // clients closed during the run
    int out_of_order = 0;
    int threads_used = 1;  // the server's threads that ran
    double skipped = 0;         // frames superseded before they were sent
    double latest_missing = 0;  // receivers without a sender's last frame
    double poll_ms_per_round = -1;            // of the CPU, the poll thread's
    double sends_per_connection_round = -1;   // send calls (not Beast's)
    double calls_per_connection_round = -1;   // system calls of the passes (not Beast's)
    double cpu_us_per_frame = -1;             // server CPU per delivered frame
};

// The frame: sender index, tick, send time (steady clock, ns), filler; for
// the host server a pose frame of the sender's entity of the same length,
// with the send time (seconds) as its time and the sender and tick as the
// entity's position.
std::string relay_frame(std::uint32_t sender, std::uint32_t tick, std::uint32_t entity) {
    if (entity != 0) {
        kvo::wp::PoseFrame frame;
        frame.time = static_cast<double>(now_ns()) * 1e-9;
        kvo::wp::EntityPose& e = frame.entities.emplace_back();
        e.id = entity;
        e.pose.pos = {static_cast<double>(sender), static_cast<double>(tick), 0.0};
        e.joints.assign(kRelayJoints, 0.0f);
        const auto bytes = kvo::wp::write_pose_frame(frame);
        return std::string(bytes.begin(), bytes.end());
    }
    std::string f(kRelayFrame, '\x5a');
    const std::int64_t t = now_ns();
    std::memcpy(f.data(), &sender, 4);
    std::memcpy(f.data() + 4, &tick, 4);
    std::memcpy(f.data() + 8, &t, 8);
    return f;
}

// What relay_frame() wrote: the sender, the tick and the send time (ns).
void read_relay_frame(const std::string& f, bool pose, std::uint32_t* sender, std::uint32_t* tick,
                      std::int64_t* sent) {
    if (!pose) {
        std::memcpy(sender, f.data(), 4);
        std::memcpy(tick, f.data() + 4, 4);
        std::memcpy(sent, f.data() + 8, 8);
        return;
    }
    double time = 0, x = 0, y = 0;
    std::memcpy(&time, f.data() + 8, 8);
    std::memcpy(&x, f.data() + 24, 8);
    std::memcpy(&y, f.data() + 32, 8);
    *sender = static_cast<std::uint32_t>(x);
    *tick = static_cast<std::uint32_t>(y);
    *sent = std::llround(time * 1e9);
}

// The first text of that type on `c` (others are passed by); null after 20 s.
nlohmann::json wait_text(WsClient& c, const std::string& type) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end && c.socket != -1)
        for (const WsClient::Message& m : c.receive(100)) {
            if (m.binary) continue;
            nlohmann::json j = nlohmann::json::parse(m.data, nullptr, false);
            if (j.is_object() && j.value("type", "") == type) return j;
        }
    return nullptr;
}

// A participant of the host server: says hello and spawns an entity of
// kRelayJoints joints; its id, or 0 with `error`.
std::uint32_t join_host(WsClient& c, int k, std::string& error) {
    using nlohmann::json;
    json nodes = json::array({{{"name", "root"}}});
    for (std::size_t j = 0; j < kRelayJoints; ++j)
        nodes.push_back({{"name", "j" + std::to_string(j)}, {"parent", "root"}, {"joint", {{"type", "hinge"}}}});
    const std::string n = std::to_string(k);
    c.send(json{{"type", "hello"}, {"protocol", "zembrat/world"}, {"version", 2}, {"name", "p" + n}}.dump(), false);
    if (wait_text(c, "welcome").is_null()) {
        error = "no welcome for participant " + n;
        return 0;
    }
    c.send(json{{"type", "spawn"}, {"id", 1}, {"entities", json::array({{{"name", "e" + n}, {"nodes", nodes}}})}}.dump(),
           false);
    const json r = wait_text(c, "result");
    if (r.is_null() || !r.contains("entity_ids") || r["entity_ids"].empty()) {
        error = "no spawn result for participant " + n;
        return 0;
    }
    return r["entity_ids"][0].get<std::uint32_t>();
}

struct RelayThread {
    std::vector<WsClient*> clients;
    std::vector<std::uint32_t> index;  // of each client among all
    std::vector<std::uint32_t> entity;  // of each client on the host server (0: none)
    bool pose = false;                  // frames are pose frames
    Histogram latency;
    std::uint64_t delivered = 0;
    int out_of_order = 0;
    std::uint64_t skipped = 0;        // frames a receiver never got (superseded)
    std::uint64_t latest_missing = 0;  // (receiver, sender) pairs without the last tick
};

// One client thread: sends a frame from each of its clients at every tick,
// and receives in between until it has every frame or the deadline passes.
void relay_clients(RelayThread& t, int n, int ticks, Clock::time_point start, Clock::duration period,
                   Clock::time_point deadline) {
    const std::size_t own = t.clients.size();
    const std::uint64_t expected = static_cast<std::uint64_t>(own) * static_cast<std::uint64_t>(n - 1) *
                                   static_cast<std::uint64_t>(ticks);
    // Next tick expected from each sender, per receiving client.
    std::vector<std::uint32_t> next(own * static_cast<std::size_t>(n), 0);
    std::vector<pollfd> fds(own);
    int tick = 0;
    for (;;) {
        const auto now = Clock::now();
        if (tick < ticks && now >= start + tick * period) {
            for (std::size_t i = 0; i < own; ++i)
                t.clients[i]->send(relay_frame(t.index[i], static_cast<std::uint32_t>(tick), t.entity[i]), true);
            ++tick;
            continue;
        }
        if (now >= deadline || (tick == ticks && t.delivered >= expected)) break;
        // Once every receiver has every sender's last frame, nothing more comes.
        if (tick == ticks && t.delivered + t.skipped >= expected) break;
        const auto until = tick < ticks ? start + tick * period : deadline;
        const int wait = static_cast<int>(std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0, 10));
        for (std::size_t i = 0; i < own; ++i) fds[i] = {t.clients[i]->socket, POLLIN, 0};
        if (::poll(fds.data(), fds.size(), wait) <= 0) continue;
        for (std::size_t i = 0; i < own; ++i) {
            if (fds[i].revents == 0) continue;
            for (const WsClient::Message& m : t.clients[i]->receive(0)) {
                if (m.data.size() != kRelayFrame || !m.binary) continue;
                const std::int64_t got = now_ns();
                std::uint32_t sender = 0, seq = 0;
                std::int64_t sent = 0;
                read_relay_frame(m.data, t.pose, &sender, &seq, &sent);
                t.latency.add(got - sent);
                ++t.delivered;
                // Every sender's frames in tick order; one that was
                // superseded leaves a gap, never a step back.
                if (sender >= static_cast<std::uint32_t>(n)) continue;
                std::uint32_t& want = next[i * static_cast<std::size_t>(n) + sender];
                if (seq < want) {
                    ++t.out_of_order;
                } else {
                    t.skipped += seq - want;
                    want = seq + 1;
                }
            }
        }
    }
    for (std::size_t i = 0; i < own; ++i)
        for (int s = 0; s < n; ++s)
            if (s != static_cast<int>(t.index[i]) &&
                next[i * static_cast<std::size_t>(n) + static_cast<std::size_t>(s)] != static_cast<std::uint32_t>(ticks))
                ++t.latest_missing;
}

RelayFigures run_relay(Kind kind, int n, int ticks, int send_threads) {
    RelayFigures f;
    const bool beast = kind == Kind::beast;
    auto server = make_server(kind, send_threads, n);
    std::string error;
    if (!server->start(Mode::relay, error)) return f;
    std::vector<std::unique_ptr<WsClient>> clients;
    std::vector<std::uint32_t> entity(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<WsClient>());
        if (!clients.back()->connect(url_of(*server), 10000, error)) return f;
        if (kind == Kind::host && (entity[static_cast<std::size_t>(i)] = join_host(*clients.back(), i, error)) == 0) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return f;
        }
    }
    if (kind == Kind::host) {
        // The announcements of every spawn to every participant go first.
        for (int quiet = 0; quiet < 3;) {
            std::size_t got = 0;
            for (auto& c : clients) got += c->receive(0).size();
            quiet = got == 0 ? quiet + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } else if (!server->wait_open(n)) {
        return f;
    }
    const int threads = std::min(16, std::max(std::min(n, 4), n / 25));
    std::vector<RelayThread> parts(static_cast<std::size_t>(threads));
    for (int i = 0; i < n; ++i) {
        RelayThread& p = parts[static_cast<std::size_t>(i % threads)];
        p.clients.push_back(clients[static_cast<std::size_t>(i)].get());
        p.index.push_back(static_cast<std::uint32_t>(i));
        p.entity.push_back(entity[static_cast<std::size_t>(i)]);
        p.pose = kind == Kind::host;
    }

    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60));
    const auto run_ticks = [&](std::vector<RelayThread>& on, int count) {
        const auto start = Clock::now() + std::chrono::milliseconds(20);
        // Bounded: a server that falls behind is measured on what it delivered.
        const auto deadline = start + count * period + std::chrono::seconds(1);
        std::vector<std::thread> running;
        for (RelayThread& p : on)
            running.emplace_back(
                [&p, n, count, start, period, deadline] { relay_clients(p, n, count, start, period, deadline); });
        for (std::thread& t : running) t.join();
    };
    // A few rounds first for ours: the send threads start and the buffers
    // settle. (Beast falls so far behind that its late frames would be
    // counted in the measured rounds.)
    if (!beast) {
        std::vector<RelayThread> warm = parts;
        run_ticks(warm, 10);
    }
    // The server's threads: its poll thread and its send threads.
    std::vector<pid_t> tids = threads_named(server->helper_name());
    tids.push_back(server->tid());
    std::vector<std::unique_ptr<SyscallCounter>> counters;
    for (const pid_t t : tids) counters.push_back(std::make_unique<SyscallCounter>(t));
    const auto cpu_now = [&] {
        double s = 0;
        for (const pid_t t : tids) s += thread_run_seconds(t);
        return s;
    };
    const auto syscalls_now = [&] {
        long long s = 0;
        for (const auto& c : counters) {
            const long long v = c->read();
            if (v < 0) return -1LL;
            s += v;
        }
        return s;
    };
    f.threads_used = static_cast<int>(tids.size());
    const double cpu0 = cpu_now(), poll0 = thread_run_seconds(server->tid());
    const long long sys0 = syscalls_now();
    const std::uint64_t sends0 = server->send_calls(), calls0 = server->pass_calls();
    run_ticks(parts, ticks);
    const double cpu = cpu_now() - cpu0, poll_cpu = thread_run_seconds(server->tid()) - poll0;
    const long long sys1 = syscalls_now();
    const std::uint64_t sends = server->send_calls() - sends0, calls = server->pass_calls() - calls0;

    Histogram all;
    std::uint64_t delivered = 0;
    for (const RelayThread& p : parts) {
        all.merge(p.latency);
        delivered += p.delivered;
        f.out_of_order += p.out_of_order;
        f.skipped += static_cast<double>(p.skipped);
        f.latest_missing += static_cast<double>(p.latest_missing);
    }
    for (const auto& c : clients) f.dropped += c->socket == -1;
    const double per_round = static_cast<double>(n) * static_cast<double>(n - 1);
    const double rounds = static_cast<double>(delivered) / per_round;
    f.delivered = rounds / ticks;
    if (rounds > 0) {
        f.cpu_ms_per_round = cpu * 1e3 / rounds;
        f.poll_ms_per_round = poll_cpu * 1e3 / rounds;
        f.cpu_us_per_frame = cpu * 1e6 / static_cast<double>(delivered);
        if (!beast) {
            f.sends_per_connection_round = static_cast<double>(sends) / rounds / n;
            f.calls_per_connection_round = static_cast<double>(calls) / rounds / n;
        }
        if (sys0 >= 0 && sys1 >= 0) f.syscalls_per_round = static_cast<double>(sys1 - sys0) / rounds;
    }
    f.p99_ms = all.percentile(0.99);
    f.p50_ms = all.percentile(0.50);
    clients.clear();
    server->stop();
    return f;
}

void BM_Relay(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int send_threads = static_cast<int>(state.range(1));
    // ZW_RELAY_TICKS sets a longer run (3600: a minute) where the latency over
    // time is wanted.
    const char* env_ticks = std::getenv("ZW_RELAY_TICKS");
    const int ticks = env_ticks ? std::clamp(std::atoi(env_ticks), 10, 36000) : 120;
    // ZW_RELAY_BEAST=0 leaves Beast out (it falls far behind from 200 on).
    const char* env_beast = std::getenv("ZW_RELAY_BEAST");
    const bool with_beast = !env_beast || std::strcmp(env_beast, "0") != 0;
    RelayFigures ours, host, limit, theirs;
    for (auto _ : state) {
        ours = run_relay(Kind::project, n, ticks, send_threads);
        host = run_relay(Kind::host, n, ticks, send_threads);
        limit = run_relay(Kind::limit, n, ticks, send_threads);
        if (with_beast) theirs = run_relay(Kind::beast, n, ticks, 1);
    }
    if (ours.delivered == 0 || host.delivered == 0 || limit.delivered == 0 || (with_beast && theirs.delivered == 0))
        state.SkipWithError("a relay delivered nothing");
    state.counters["cpu_us_per_frame"] = ours.cpu_us_per_frame;
    state.counters["limit_cpu_us_per_frame"] = limit.cpu_us_per_frame;
    state.counters["vs_limit"] = limit.cpu_us_per_frame > 0 ? ours.cpu_us_per_frame / limit.cpu_us_per_frame : -1;
    state.counters["cpu_ms"] = ours.cpu_ms_per_round;
    state.counters["beast_cpu_ms"] = theirs.cpu_ms_per_round;
    state.counters["p99_ms"] = ours.p99_ms;
    state.counters["beast_p99_ms"] = theirs.p99_ms;
    state.counters["syscalls"] = ours.syscalls_per_round;
    state.counters["beast_syscalls"] = theirs.syscalls_per_round;
    state.counters["delivered"] = ours.delivered;
    state.counters["beast_delivered"] = theirs.delivered;
    state.counters["server_threads"] = ours.threads_used;
    const std::string bench =
        "relay " + std::to_string(n) + " clients, " + std::to_string(send_threads) + " send thread(s)";
    add_row(bench, "server CPU per round, ms", ours.cpu_ms_per_round, theirs.cpu_ms_per_round, true,
            n >= 400 ? "<= 8 ms" : "");
    add_row(bench, "p99 delivery latency, ms", ours.p99_ms, theirs.p99_ms, true);
    add_row(bench, "p50 delivery latency, ms", ours.p50_ms, theirs.p50_ms, true);
    add_row(bench, "of it the poll thread, ms", ours.poll_ms_per_round, theirs.poll_ms_per_round, true);
    add_row(bench, "server syscalls per round", ours.syscalls_per_round, theirs.syscalls_per_round, true, "", "%.0f");
    add_row(bench, "send calls per connection per round", ours.sends_per_connection_round, -1, false, "1", "%.2f");
    // Against the syscall-minimal sender of the same run: the columns here
    // are the project and the limit.
    const auto vs_limit = [&](const std::string& metric, double a, double b, const std::string& goal,
                              const char* format, const char* who = "project") {
        table().push_back({bench, metric + ": " + who + " | limit", num(a, format), num(b, format),
                           times(b > 0 && a >= 0 ? a / b : -1), goal});
    };
    vs_limit("server CPU per delivered frame, us", ours.cpu_us_per_frame, limit.cpu_us_per_frame, "<= 1.10x", "%.3f");
    vs_limit("send calls per connection per round", ours.sends_per_connection_round, limit.sends_per_connection_round,
             "", "%.2f");
    vs_limit("system calls per connection per round", ours.calls_per_connection_round,
             limit.calls_per_connection_round, "", "%.2f");
    vs_limit("p99 delivery latency, ms", ours.p99_ms, limit.p99_ms, "", "%.3g");
    // The host server's whole path: its pose checks, its relay, its turns.
    vs_limit("server CPU per delivered frame, us", host.cpu_us_per_frame, limit.cpu_us_per_frame, "", "%.3f",
             "host server");
    vs_limit("p99 delivery latency, ms", host.p99_ms, limit.p99_ms, "<= 50 ms", "%.3g", "host server");
    vs_limit("send calls per connection per round", host.sends_per_connection_round, limit.sends_per_connection_round,
             "", "%.2f", "host server");
    vs_limit("system calls per connection per round", host.calls_per_connection_round,
             limit.calls_per_connection_round, "", "%.2f", "host server");
    vs_limit("share of frames delivered", host.delivered, limit.delivered, "1", "%.3f", "host server");
    vs_limit("frames out of order", host.out_of_order, limit.out_of_order, "0", "%.0f", "host server");
    vs_limit("latest frame missing (pairs)", host.latest_missing, limit.latest_missing, "0", "%.0f", "host server");
    state.counters["host_cpu_us_per_frame"] = host.cpu_us_per_frame;
    state.counters["host_p99_ms"] = host.p99_ms;
    add_row(bench, "share of frames delivered", ours.delivered, theirs.delivered, false, "1", "%.3f");
    add_row(bench, "clients dropped", ours.dropped, theirs.dropped, false, "0", "%.0f");
    add_row(bench, "frames out of order", ours.out_of_order, theirs.out_of_order, false, "0", "%.0f");
    add_row(bench, "frames superseded", ours.skipped, theirs.skipped, false, "", "%.0f");
    add_row(bench, "latest frame missing (pairs)", ours.latest_missing, theirs.latest_missing, false, "0", "%.0f");
}
BENCHMARK(BM_Relay)
    ->ArgNames({"clients", "threads"})
    ->Args({100, 1})
    ->Args({100, 8})
    ->Args({200, 8})
    ->Args({400, 1})
    ->Args({400, 8})
    ->Args({500, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- bulk and echo ----

// One measured run: the rate, and processor seconds of the server thread and
// of the client (this thread) per unit (GiB or round trip). Processor time
// per unit varies less than rates on a loaded machine.
struct Run {
    double rate = -1, server_cpu = -1, client_cpu = -1;
};

double this_thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Fills the figures of a run of `units` units over the time since t0.
Run finish(const BenchServer& server, double units, double rate_units, Clock::time_point t0, double server0,
           double client0) {
    Run r;
    r.rate = rate_units / seconds_since(t0);
    r.server_cpu = (server.cpu_seconds() - server0) / units;
    r.client_cpu = (this_thread_cpu() - client0) / units;
    return r;
}

constexpr double kGiB = 1073741824.0;

// Our client takes `count` messages of `size` bytes from a source server; MB/s.
Run down_with_our_client(const BenchServer& server, int count, std::size_t size = kBigMessage) {
    WsClient c;
    std::string error;
    if (!c.connect(url_of(server), 5000, error)) return {};
    const double s0 = server.cpu_seconds(), c0 = this_thread_cpu();
    const auto t0 = Clock::now();
    int got = 0;
    while (got < count && c.socket != -1)
        for (const auto& m : c.receive(10)) got += m.data.size() == size;
    if (got < count) return {};
    const double bytes = static_cast<double>(count) * static_cast<double>(size);
    return finish(server, bytes / kGiB, bytes / 1e6, t0, s0, c0);
}

// A Beast client (blocking reads) takes `count` messages of `size` bytes; MB/s.
Run down_with_beast_client(const BenchServer& server, int count, std::size_t size = kBigMessage) {
    try {
        asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        s.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.read_message_max(kMessageMax);
        ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/");
        beast::flat_buffer b;
        const double s0 = server.cpu_seconds(), c0 = this_thread_cpu();
        const auto t0 = Clock::now();
        for (int i = 0; i < count; ++i) {
            ws.read(b);
            if (b.size() != size) return {};
            b.consume(b.size());
        }
        const double bytes = static_cast<double>(count) * static_cast<double>(size);
        const Run r = finish(server, bytes / kGiB, bytes / 1e6, t0, s0, c0);
        beast::error_code ec;
        ws.next_layer().close(ec);
        return r;
    } catch (const std::exception&) {
        return {};
    }
}

// Our client sends `count` masked 64 KiB messages, keeping at most 1 MiB in
// its own queue; MB/s until the server has all of them.
Run up_with_our_client(const BenchServer& server, int count) {
    WsClient c;
    std::string error;
    if (!c.connect(url_of(server), 5000, error)) return {};
    const std::string m = payload_of(kUpMessage);
    const std::uint64_t before = server.received_bytes();
    const std::uint64_t total = static_cast<std::uint64_t>(count) * kUpMessage;
    const double s0 = server.cpu_seconds(), c0 = this_thread_cpu();
    const auto t0 = Clock::now();
    int sent = 0;
    while (c.socket != -1 && (sent < count || !c.out.empty())) {
        if (sent < count && c.out.size() < (1u << 20)) {
            c.send(m, true);
            ++sent;
            continue;
        }
        pollfd p{c.socket, POLLOUT, 0};
        ::poll(&p, 1, 100);
        c.flush();
    }
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (server.received_bytes() - before < total && Clock::now() < end) std::this_thread::yield();
    if (server.received_bytes() - before < total) return {};
    const double bytes = static_cast<double>(total);
    return finish(server, bytes / kGiB, bytes / 1e6, t0, s0, c0);
}

// 125-byte binary messages echoed one at a time; round trips per second.
Run echo_with_our_client(const BenchServer& server, int count) {
    WsClient c;
    std::string error;
    if (!c.connect(url_of(server), 5000, error)) return {};
    const std::string m = payload_of(kEchoMessage);
    const double s0 = server.cpu_seconds(), c0 = this_thread_cpu();
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!c.send(m, true)) return {};
        std::size_t got = 0;
        while (got == 0 && c.socket != -1) got = c.receive(100).size();
        if (got != 1) return {};
    }
    return finish(server, count, count, t0, s0, c0);
}

// The medians of several runs.
struct Figures {
    double rate = -1, server_cpu = -1, client_cpu = -1;
};

Figures medians(const std::vector<Run>& runs) {
    std::vector<double> a, b, c;
    for (const Run& r : runs) {
        a.push_back(r.rate);
        b.push_back(r.server_cpu);
        c.push_back(r.client_cpu);
    }
    return {median(a), median(b), median(c)};
}

// Runs `measure` on a fresh server of each kind, alternating, `repeats`
// times: the medians for the project's server and for Beast's; rates of -1
// when a run failed.
template <class Measure>
std::pair<Figures, Figures> both(Mode mode, int repeats, Measure measure, std::size_t source_size = kBigMessage) {
    std::vector<Run> runs[2];
    for (int r = 0; r < repeats; ++r) {
        for (const bool beast : {false, true}) {
            auto server = make_server(beast);
            server->set_source_size(source_size);
            std::string error;
            if (!server->start(mode, error)) return {};
            const Run v = measure(*server);
            server->stop();
            if (v.rate < 0) return {};
            runs[beast].push_back(v);
        }
    }
    return {medians(runs[0]), medians(runs[1])};
}

bool ratio_counters(benchmark::State& state, const std::pair<Figures, Figures>& v, const char* unit) {
    if (v.first.rate < 0 || v.second.rate < 0) {
        state.SkipWithError("a run failed");
        return false;
    }
    state.counters[unit] = v.first.rate;
    state.counters[std::string("beast_") + unit] = v.second.rate;
    state.counters["vs_beast"] = v.first.rate / v.second.rate;
    return true;
}

// Server to client through our client and through Beast's (the faster
// reader, so the servers are what is compared), 256 MiB a run.
void BM_BulkServerToClient(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const int count = static_cast<int>((256u << 20) / size);
    std::pair<Figures, Figures> ours, beast;
    for (auto _ : state) {
        ours = both(Mode::source, 5, [&](const BenchServer& s) { return down_with_our_client(s, count, size); }, size);
        beast = both(Mode::source, 5, [&](const BenchServer& s) { return down_with_beast_client(s, count, size); }, size);
    }
    if (!ratio_counters(state, beast, "MBps")) return;
    state.counters["our_client_MBps"] = ours.first.rate;
    state.counters["our_client_beast_MBps"] = ours.second.rate;
    const std::string bench = "bulk server->client, " + std::to_string(size >> 10) + " KiB";
    add_row(bench, "MB/s (Beast's client)", beast.first.rate, beast.second.rate, true, ">= 1.0x", "%.0f");
    add_row(bench, "server CPU s per GiB (Beast's client)", beast.first.server_cpu, beast.second.server_cpu, true,
            "<= 1.0x");
    add_row(bench, "MB/s (our client)", ours.first.rate, ours.second.rate, true, ">= 1.0x", "%.0f");
    add_row(bench, "server CPU s per GiB (our client)", ours.first.server_cpu, ours.second.server_cpu, true);
    add_row(bench, "our client's CPU s per GiB", ours.first.client_cpu, ours.second.client_cpu, true);
}
BENCHMARK(BM_BulkServerToClient)
    ->ArgName("bytes")
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_BulkClientToServer(benchmark::State& state) {
    std::pair<Figures, Figures> v;
    for (auto _ : state) v = both(Mode::sink, 5, [](const BenchServer& s) { return up_with_our_client(s, 4096); });
    if (!ratio_counters(state, v, "MBps")) return;
    const std::string bench = "bulk client->server, 64 KiB";
    add_row(bench, "MB/s (our client)", v.first.rate, v.second.rate, true, ">= 1.0x", "%.0f");
    add_row(bench, "server CPU s per GiB", v.first.server_cpu, v.second.server_cpu, true);
    add_row(bench, "our client's CPU s per GiB", v.first.client_cpu, v.second.client_cpu, true);
}
BENCHMARK(BM_BulkClientToServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Echo(benchmark::State& state) {
    std::pair<Figures, Figures> v;
    for (auto _ : state) v = both(Mode::echo, 5, [](const BenchServer& s) { return echo_with_our_client(s, 10000); });
    if (!ratio_counters(state, v, "round_trips_per_s")) return;
    const std::string bench = "echo 125 B";
    add_row(bench, "round trips/s (our client)", v.first.rate, v.second.rate, true, ">= 1.5x", "%.0f");
    add_row(bench, "server CPU us per round trip", v.first.server_cpu * 1e6, v.second.server_cpu * 1e6, true);
}
BENCHMARK(BM_Echo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Our client against a Beast client on the same server (the project's, then
// Beast's): the client must not be what limits bulk delivery.
void BM_ClientCeiling(benchmark::State& state) {
    std::vector<Run> ours[2], theirs[2];
    for (auto _ : state) {
        for (int r = 0; r < 5; ++r) {
            for (const bool beast : {false, true}) {
                auto server = make_server(beast);
                std::string error;
                if (!server->start(Mode::source, error)) continue;
                ours[beast].push_back(down_with_our_client(*server, 256));
                theirs[beast].push_back(down_with_beast_client(*server, 256));
                server->stop();
            }
        }
    }
    // Here the two columns are the clients, on one server.
    for (const bool beast : {false, true}) {
        const Figures a = medians(ours[beast]), b = medians(theirs[beast]);
        const std::string bench = std::string("client ceiling, ") + (beast ? "Beast" : "project") + " server";
        state.counters[std::string(beast ? "beast" : "project") + "_server_ours_MBps"] = a.rate;
        state.counters[std::string(beast ? "beast" : "project") + "_server_beast_client_MBps"] = b.rate;
        table().push_back({bench, "MB/s: our client | Beast client", num(a.rate, "%.0f"), num(b.rate, "%.0f"),
                           times(b.rate > 0 ? a.rate / b.rate : -1), ">= 1.0x"});
        table().push_back({bench, "client CPU s per GiB: ours | Beast's", num(a.client_cpu), num(b.client_cpu),
                           times(b.client_cpu > 0 ? a.client_cpu / b.client_cpu : -1), ""});
    }
}
BENCHMARK(BM_ClientCeiling)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
