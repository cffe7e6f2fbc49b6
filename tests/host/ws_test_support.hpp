#pragma once
// Fixtures of the transport tests: child processes for the independent
// peers, a WsServer polled on its own thread, and a scripted raw server for
// the client's cases.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ws_server.hpp"

namespace wstest {

// A child process with its standard input and output in pipes. The
// destructor ends it (SIGTERM, then SIGKILL) if it still runs.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Writes to its standard input; false once the child has closed it.
    bool write_input(const std::string& bytes);
    // The next line of output without its line end; empty on time-out or end.
    std::string read_line(int timeout_ms);
    // Waits for the exit and returns the status (-1: killed after the time-out
    // or by a signal); the rest of the output is then in out().
    int wait(int timeout_ms);
    bool running();
    const std::string& out() const { return out_; }
    std::string err() const;

private:
    void pump(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    std::string out_, err_path_;
    std::size_t line_pos_ = 0;
    int status_ = -1;
    bool done_ = false;
};

// A peer script under tests/host/ws_peers run with Debian's Python or with
// node; an empty pointer (and a test failure naming what to install) when the
// runtime or its WebSocket package is missing.
std::unique_ptr<Child> python_peer(const std::string& script, const std::vector<std::string>& args);
std::unique_ptr<Child> node_peer(const std::string& script, const std::vector<std::string>& args);


// One event of a polled server.
struct Event {
    char kind = 0;  // 'o' open, 'm' message, 'c' close
    std::uint64_t id = 0;
    std::string data;
    bool binary = false;
};

// A WsServer on 127.0.0.1 port 0 polled every 5 ms on its own thread. It
// records its callbacks and echoes every message while `echo` holds; `setup`
// runs before listening, `on_message` after the echo, both on that thread.
class ServerThread {
public:
    using Hook = std::function<void(kvo::world_host::WsServer&, const Event&)>;
    explicit ServerThread(std::function<void(kvo::world_host::WsServer&)> setup = {}, Hook on_message = {},
                          bool echo = true);
    ~ServerThread();

    std::uint16_t port() const { return port_; }
    std::vector<Event> events();
    // Waits until pred holds for the events so far; false after timeout_ms.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred, int timeout_ms);
    // Runs fn on the server's thread between two polls and waits for it.
    void run(const std::function<void(kvo::world_host::WsServer&)>& fn);

private:
    void record(Event e);
    kvo::world_host::WsServer server_;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<std::function<void(kvo::world_host::WsServer&)>> tasks_;
    std::uint64_t tasks_done_ = 0, tasks_posted_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

std::size_t count(const std::vector<Event>& events, char kind);

// A listening socket on 127.0.0.1 whose connections a test script serves on
// a thread: each accepted socket (blocking) goes to `serve` with the request
// head it sent (read up to the blank line; empty when `read_request` is off).
class ScriptedServer {
public:
    using Serve = std::function<void(int socket, const std::string& request)>;
    ScriptedServer(Serve serve, int connections = 1, bool read_request = true);
    ~ScriptedServer();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const;

private:
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Writes all bytes to a blocking socket.
void write_all(int socket, const std::string& bytes);
// The value of a header in a request head ("" when absent).
std::string header(const std::string& request, const std::string& name);
// The 101 answer that accepts a request.
std::string accept_response(const std::string& request);
// An unmasked server frame.
std::string server_frame(int opcode, const std::string& payload, bool fin = true);
// Milliseconds of a monotonic clock.
std::int64_t now_ms();

}  // namespace wstest
