#pragma once
// Row-parallel loop: thread t runs rows t, t+T, t+2T, ... so uneven rows spread
// evenly. All workers are joined before return; the first exception thrown by
// a row is rethrown on the calling thread after the join.
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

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
    std::mutex err_mutex;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(t_count));
    auto worker = [&](int t) {
        try {
            for (int r = t; r < rows; r += t_count) fn(r);
        } catch (...) {
            std::lock_guard<std::mutex> lock(err_mutex);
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

}  // namespace kvo
