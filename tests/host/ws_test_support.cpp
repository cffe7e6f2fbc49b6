/*
 * Runs WebSocket tests against real peers: it starts scripts as child processes, polls a WsServer
 * on a background thread, and plays a hand-written server over a raw socket. A child's output
 * gathers in one buffer that is filled whenever a caller reads a line or waits for the exit.
 * Server callbacks append to an event list under a mutex, and tests block on a condition variable
 * until the list satisfies them. Work for the server itself is queued to its thread, so it does
 * not run alongside a poll. The helpers at the end build handshake answers and frames byte by byte
 * for the raw server.
 */
#include "ws_test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/ws_handshake.hpp"
#include "testing/test_support.hpp"

namespace wstest {

namespace {

std::filesystem::path peers_dir() { return zwtest::source_dir() / "tests" / "host" / "ws_peers"; }

}  // namespace

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Child::Child(const std::vector<std::string>& argv) {
    int fds[2], in[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // Close-on-exec keeps a child started later from inheriting the write end, which would hold
    // this child's input open. The dup2 below clears the flag on the copy that becomes descriptor
    // 0.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Errors go to a file, not a pipe, so nothing has to drain them while the child runs.
    err_path_ = (zwtest::temp_dir("peer") / "stderr").string();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        dup2(fds[1], 1);
        const int e = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e >= 0) dup2(e, 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, and wait() then reports 127.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or read would never report the end of output
    // that pump() and wait() rely on.
    close(fds[1]);
    out_fd_ = fds[0];
    close(in[0]);
    in_fd_ = in[1];
}

bool Child::write_input(const std::string& bytes) {
    // A child that has gone raises no SIGPIPE here: the write just fails.
    const auto old = ::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (in_fd_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::signal(SIGPIPE, old);
    return done == bytes.size();
}

Child::~Child() {
    if (!done_ && pid_ > 0) {
        kill(pid_, SIGTERM);
        // wait() gives -1 both for a time-out and for a death by signal, so done_ tells them
        // apart: a child already reaped must not be signalled again.
        if (wait(2000) == -1 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (in_fd_ >= 0) close(in_fd_);
}

// Does at most one poll and one read. End of output or a read error closes the descriptor and sets
// it to -1, which the callers take as the end mark.
void Child::pump(int timeout_ms) {
    if (out_fd_ < 0) return;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[65536];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n > 0) {
        out_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

// Searches the buffer before checking the time, so a line already read is returned even with a
// time-out of 0. With "ready\n80" buffered, the first call returns "ready" and moves line_pos_ to
// 6; the next finds no line end and leaves "80" in place for a later call. A blank line also comes
// back empty.
std::string Child::read_line(int timeout_ms) {
    const std::int64_t end = now_ms() + timeout_ms;
    for (;;) {
        const std::size_t nl = out_.find('\n', line_pos_);
        if (nl != std::string::npos) {
            std::string line = out_.substr(line_pos_, nl - line_pos_);
            line_pos_ = nl + 1;
            return line;
        }
        const std::int64_t left = end - now_ms();
        if (left <= 0 || out_fd_ < 0) return {};
        pump(static_cast<int>(left));
    }
}

bool Child::running() {
    // Once reaped, the process id may belong to another process, so waitpid is not called again.
    if (done_) return false;
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        done_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    return true;
}

// A time-out returns -1 and leaves the child running; a later call can wait again, or the
// destructor ends it.
int Child::wait(int timeout_ms) {
    const std::int64_t end = now_ms() + timeout_ms;
    while (running()) {
        const std::int64_t left = end - now_ms();
        if (left <= 0) return -1;
        if (out_fd_ >= 0) {
            // Output is drained while waiting, since a child blocked on a full pipe could not
            // exit. The 50 ms cap makes the loop check for the exit regularly even when the child
            // is silent.
            pump(static_cast<int>(std::min<std::int64_t>(left, 50)));
        } else {
            // The child has closed its output but still runs, so there is nothing to poll.
            usleep(5000);
        }
    }
    while (out_fd_ >= 0) pump(100);
    return status_;
}

std::string Child::err() const {
    std::ifstream f(err_path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::unique_ptr<Child> python_peer(const std::string& script, const std::vector<std::string>& args) {
    // Probing the import first turns a missing package into a clear failure here. ADD_FAILURE does
    // not stop the test, so callers must check for a null pointer.
    const auto probe = zwtest::run({ZW_PYTHON, "-c", "import websockets"});
    if (probe.status != 0) {
        ADD_FAILURE() << "Debian's python3-websockets is missing for " << ZW_PYTHON
                      << ": install it with scripts/install-deps.sh (apt-get install python3-websockets)";
        return nullptr;
    }
    std::vector<std::string> argv{ZW_PYTHON, (peers_dir() / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv);
}

std::unique_ptr<Child> node_peer(const std::string& script, const std::vector<std::string>& args) {
    if (!zwtest::have_program("node")) {
        ADD_FAILURE() << "node is missing: install nodejs and npm, then run scripts/install-deps.sh";
        return nullptr;
    }
    if (!std::filesystem::exists(peers_dir() / "node_modules" / "ws" / "package.json")) {
        ADD_FAILURE() << "the npm package ws is missing: run scripts/install-deps.sh "
                         "(npm ci in tests/host/ws_peers)";
        return nullptr;
    }
    std::vector<std::string> argv{"node", (peers_dir() / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv);
}

std::size_t count(const std::vector<Event>& events, char kind) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.kind == kind;
    return n;
}

// The callbacks are installed before setup runs, so setup can replace them. Setup and listen both
// run on the constructing thread, before the polling thread exists; port() is therefore valid once
// the constructor returns.
ServerThread::ServerThread(std::function<void(kvo::world_host::WsServer&)> setup, Hook on_message, bool echo) {
    using kvo::world_host::WsServer;
    server_.on_open = [this](std::uint64_t id, const std::string& peer) { record({'o', id, peer, false}); };
    server_.on_close = [this](std::uint64_t id) { record({'c', id, {}, false}); };
    server_.on_message = [this, on_message, echo](std::uint64_t id, std::string_view data, bool binary) {
        Event e{'m', id, std::string(data), binary};
        if (echo) server_.send(id, data, binary);
        if (on_message) on_message(server_, e);
        // Recorded last, so a test that sees the 'm' event knows the echo was handed to send and
        // the hook has returned.
        record(std::move(e));
    };
    if (setup) setup(server_);
    std::string error;
    if (!server_.listen("127.0.0.1", 0, error)) throw std::runtime_error(error);
    port_ = server_.port;
    thread_ = std::thread([this] {
        for (;;) {
            std::vector<std::function<void(WsServer&)>> tasks;
            {
                std::lock_guard lock(mu_);
                if (stop_) break;
                // Tasks are taken out under the lock but run without it, because a callback they
                // trigger may call record(), which locks the same mutex.
                tasks.swap(tasks_);
            }
            for (auto& t : tasks) t(server_);
            if (!tasks.empty()) {
                std::lock_guard lock(mu_);
                tasks_done_ += tasks.size();
                cv_.notify_all();
            }
            server_.poll(5);
        }
        server_.close_all();
    });
}

ServerThread::~ServerThread() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    server_.wake();
    // The thread uses the members, so it must end before they are destroyed.
    thread_.join();
}

void ServerThread::record(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
}

std::vector<Event> ServerThread::events() {
    std::lock_guard lock(mu_);
    return events_;
}

// The predicate runs with mu_ held, so it must not call events() or run(). Events recorded before
// the call count too.
bool ServerThread::wait_for(const std::function<bool(const std::vector<Event>&)>& pred, int timeout_ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(events_); });
}

// Tickets number the tasks in posting order. With two tasks done, a third gets ticket 3; if it
// finishes in a batch with a fourth, tasks_done_ jumps to 4 and both callers wake. Call it from
// another thread than the server's, which alone raises tasks_done_.
void ServerThread::run(const std::function<void(kvo::world_host::WsServer&)>& fn) {
    std::unique_lock lock(mu_);
    tasks_.push_back(fn);
    const std::uint64_t ticket = ++tasks_posted_;
    server_.wake();
    cv_.wait(lock, [&] { return tasks_done_ >= ticket; });
}

ScriptedServer::ScriptedServer(Serve serve, int connections, bool read_request) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the system pick a free port; getsockname then overwrites the address
    // with the chosen one.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("scripted server: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve, connections, read_request] {
        for (int i = 0; i < connections; ++i) {
            const int s = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) return;
            std::string request;
            if (read_request) {
                char ch;
                // Reading byte by byte stops exactly after the blank line, so frames sent right
                // behind the request stay in the socket for serve.
                while (request.size() < 65536 && request.find("\r\n\r\n") == std::string::npos &&
                       recv(s, &ch, 1, 0) == 1) {
                    request += ch;
                }
            }
            serve(s, request);
            // The socket is closed here, so serve must not close it. Connections are handled one
            // after another.
            close(s);
        }
    });
}

ScriptedServer::~ScriptedServer() {
    shutdown(listen_, SHUT_RDWR);  // ends a pending accept
    thread_.join();
    // Closed only after the join, so the descriptor number cannot be reused while the thread may
    // still accept on it.
    close(listen_);
}

std::string ScriptedServer::url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

// Stops quietly when the peer has gone; MSG_NOSIGNAL prevents a SIGPIPE.
void write_all(int socket, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string header(const std::string& request, const std::string& name) {
    // The leading line break ties the match to the start of a line after the request line. The
    // name is case-sensitive and needs exactly one space after the colon.
    const std::string needle = "\r\n" + name + ": ";
    const std::size_t at = request.find(needle);
    if (at == std::string::npos) return {};
    const std::size_t b = at + needle.size();
    return request.substr(b, request.find("\r\n", b) - b);
}

std::string accept_response(const std::string& request) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           kvo::world_host::ws_accept_key(header(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
}

// The length takes the shortest of three forms, high byte first. Text "Hi" with opcode 1 gives
// 0x81, 2, 'H', 'i'; 300 bytes give 126, 1, 44, as 300 = 256 + 44; 65536 bytes give 127 and eight
// length bytes. Opcode and size are not checked against each other.
std::string server_frame(int opcode, const std::string& payload, bool fin) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const std::uint64_t n = payload.size();
    if (n <= 125) {
        f += static_cast<char>(n);
    } else if (n <= 65535) {
        f += static_cast<char>(126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
    }
    return f + payload;
}

}  // namespace wstest
