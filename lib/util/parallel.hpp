#pragma once
// Row-parallel loop: thread t runs rows t, t+T, t+2T, ... so uneven rows spread
// evenly. All workers are joined before return; the first exception thrown by
// a row is rethrown on the calling thread after the join.
//
// parallel_tasks: the same for tasks of very uneven cost, which each worker
// takes in turn as it becomes free (task order ascending). Only for work
// whose result does not depend on which thread runs a task. fn(task) or
// fn(task, worker), worker 0 .. min(threads, tasks) - 1 (0 is the calling
// thread), for scratch space of each worker's own. After a task throws, the
// tasks not yet taken are skipped.
#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/mutex.hpp"

namespace kvo {

template <class Fn>
void parallel_rows(int rows, int threads, Fn&& fn) {
    if (rows < 1) return;
    if (rows == 1 || threads <= 1) {
        for (int r = 0; r < rows; ++r) fn(r);
        return;
    }
    const int t_count = std::min(threads, rows);
    std::exception_ptr first;
    Mutex err_mutex;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(t_count));
    auto worker = [&](int t) {
        try {
            for (int r = t; r < rows; r += t_count) fn(r);
        } catch (...) {
            MutexLock lock(err_mutex);
            if (!first) first = std::current_exception();
        }
    };
    try {
        for (int t = 0; t < t_count; ++t) pool.emplace_back(worker, t);
    } catch (...) {
        // Could not start every thread: finish the started ones, then report.
        for (auto& th : pool) th.join();
        throw;
    }
    for (auto& th : pool) th.join();
    if (first) std::rethrow_exception(first);
}

// The number of workers parallel_tasks starts for this many tasks and threads.
inline int task_workers(int tasks, int threads) { return tasks < 1 ? 0 : std::max(1, std::min(threads, tasks)); }

template <class Fn>
void parallel_tasks(int tasks, int threads, Fn&& fn) {
    const auto run = [&fn](int task, int worker) {
        if constexpr (std::is_invocable_v<Fn&, int, int>)
            fn(task, worker);
        else
            fn(task);
    };
    if (tasks < 1) return;
    if (tasks == 1 || threads <= 1) {
        for (int t = 0; t < tasks; ++t) run(t, 0);
        return;
    }
    const int t_count = std::min(threads, tasks);
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    Mutex err_mutex;
    auto worker = [&](int w) {
        try {
            for (int t = next.fetch_add(1); t < tasks && !failed.load(std::memory_order_relaxed);
                 t = next.fetch_add(1))
                run(t, w);
        } catch (...) {
            failed = true;
            MutexLock lock(err_mutex);
            if (!first) first = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(t_count - 1));
    try {
        for (int t = 1; t < t_count; ++t) pool.emplace_back(worker, t);
    } catch (...) {
        failed = true;
        for (auto& th : pool) th.join();
        throw;
    }
    worker(0);  // the calling thread takes tasks too
    for (auto& th : pool) th.join();
    if (first) std::rethrow_exception(first);
}

}  // namespace kvo
