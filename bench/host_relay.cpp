// The WebSocket relay on loopback: clients on their own threads each send one
// 200-byte binary frame per tick and the server sends it to every other
// client. Measured over the rounds after a warm-up: the server thread's
// processor time, time waiting for a processor, system calls and passes per
// round, delivery latency after each tick, the longest any client went
// without a frame, the most the server queued, and the process's peak memory.
// Args: clients, tick rate (Hz); 424 clients are about twice the relay work
// of 300. Goals: 400 clients at 60 Hz with at most 8 ms of server processor
// time per round; under overload every client still gets frames within a
// second. The server thread runs at a raised priority so that hundreds of
// client threads on the same machine do not starve it.
// Builds against a server without the shared-frame send too (it then sends
// per recipient), so an older tree can be measured with the same driver.
#include <benchmark/benchmark.h>

#include <linux/perf_event.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/relay_swarm.hpp"

namespace {

double thread_cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counts the system calls one thread makes (the raw_syscalls tracepoint);
// -1 where the kernel does not let us.
int open_syscall_counter(long tid) {
    long id = -1;
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
        std::ifstream in(path);
        if (in >> id) break;
    }
    if (id < 0) return -1;
    perf_event_attr a{};
    a.type = PERF_TYPE_TRACEPOINT;
    a.size = sizeof a;
    a.config = static_cast<std::uint64_t>(id);
    return static_cast<int>(::syscall(__NR_perf_event_open, &a, static_cast<pid_t>(tid), -1, -1, 0));
}

std::int64_t read_counter(int fd) {
    std::int64_t n = 0;
    if (fd < 0 || ::read(fd, &n, sizeof n) != sizeof n) return -1;
    return n;
}

// Nanoseconds the thread has waited for a processor while runnable.
double run_delay_seconds(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double run = 0, wait = 0;
    in >> run >> wait;
    return wait * 1e-9;
}

long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

void BM_Relay(benchmark::State& state) {
    constexpr int kWarmup = 60;
    constexpr int kMeasured = 300;
    relay::Config config;
    config.clients = static_cast<int>(state.range(0));
    config.hz = static_cast<double>(state.range(1));
    config.rounds = kWarmup + kMeasured;
    config.measure_from = kWarmup;
    config.check_bytes = false;  // the clients must keep up with the server
    for (auto _ : state) {
        relay::RelayServer server;
        if (!server.listening()) {
            state.SkipWithError("cannot listen");
            return;
        }
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(server.tid()), -10);
        clockid_t clock{};
        pthread_getcpuclockid(server.thread().native_handle(), &clock);
        const int calls = open_syscall_counter(server.tid());
        double cpu0 = 0, cpu1 = 0;
        std::uint64_t pass0 = 0, pass1 = 0;
        double wait0 = 0, wait1 = 0;
        std::int64_t sys0 = 0, sys1 = 0;
        relay::Swarm swarm(server.port(), config);
        const relay::Result r = swarm.run([&](int round) {
            if (round == kWarmup) {
                cpu0 = thread_cpu_seconds(clock);
                pass0 = server.passes();
                wait0 = run_delay_seconds(server.tid());
                sys0 = read_counter(calls);
            } else if (round == config.rounds - 1) {
                cpu1 = thread_cpu_seconds(clock);
                pass1 = server.passes();
                wait1 = run_delay_seconds(server.tid());
                sys1 = read_counter(calls);
            }
        });
        if (calls >= 0) ::close(calls);
        if (!r.error.empty()) {
            state.SkipWithError(r.error.c_str());
            return;
        }
        const double rounds = kMeasured - 1;
        state.counters["cpu_ms_per_round"] = (cpu1 - cpu0) * 1e3 / rounds;
        state.counters["syscalls_per_round"] = calls >= 0 ? static_cast<double>(sys1 - sys0) / rounds : -1.0;
        state.counters["latency_p50_ms"] = r.latencies.percentile(0.50) * 1e3;
        state.counters["latency_p99_ms"] = r.latencies.percentile(0.99) * 1e3;
        state.counters["latency_max_ms"] = r.latencies.percentile(1.0) * 1e3;
        state.counters["runqueue_ms_per_round"] = (wait1 - wait0) * 1e3 / rounds;
        state.counters["passes_per_round"] = static_cast<double>(pass1 - pass0) / rounds;
        state.counters["longest_pass_ms"] = server.longest_pass_s() * 1e3;
        state.counters["longest_gap_ms"] = r.longest_gap_s * 1e3;
        state.counters["queued_max_MiB"] = static_cast<double>(server.most_queued()) / (1 << 20);
        state.counters["peak_rss_MiB"] = static_cast<double>(status_kib("VmHWM")) / 1024.0;
    }
}
BENCHMARK(BM_Relay)
    ->Args({100, 60})
    ->Args({200, 60})
    ->Args({300, 60})
    ->Args({400, 60})
    ->Args({424, 60})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
