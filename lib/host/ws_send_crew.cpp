/*
 * run() publishes a round under the mutex, then the caller and the woken helpers claim part
 * numbers from one shared counter. The mutex is released around the work itself, so parts overlap.
 * Helpers wait until the round number changes or the destructor stops them.
 */
#include "host/ws_send_crew.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace kvo::world_host {

namespace {

// Helper threads a crew makes at most, whatever the budget says.
constexpr int kMostThreads = 16;

}  // namespace

WsSendCrew::WsSendCrew(int threads)
    : threads_(static_cast<std::size_t>(std::clamp(threads, 1, kMostThreads))) {}

WsSendCrew::~WsSendCrew() {
    {
        MutexLock lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : helpers_) t.join();
}

void WsSendCrew::take_parts() {
    while (next_ < parts_) {
        const std::size_t k = next_++;
        ++running_;
        const std::function<void(std::size_t)>* work = work_;
        mutex_.unlock();
        std::exception_ptr fault;
        try {
            (*work)(k);
        } catch (...) {
            fault = std::current_exception();
        }
        mutex_.lock();
        if (fault && !fault_) fault_ = fault;
        --running_;
    }
}

void WsSendCrew::helper() {
    // Named, so that profiles and benchmarks can tell them apart.
    pthread_setname_np(pthread_self(), "ws-send");
    MutexLock lock(mutex_);
    // A helper that first gets the mutex after run() has begun the round sits it out; the caller
    // still claims whatever parts are left.
    std::uint64_t seen = round_;
    for (;;) {
        wake_.wait(lock, [&]() REQUIRES(mutex_) { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        take_parts();
        if (running_ == 0 && next_ >= parts_) done_.notify_all();
    }
}

void WsSendCrew::run(std::size_t parts, const std::function<void(std::size_t)>& work) {
    if (parts == 0) return;
    // The caller works too: 3 parts with 8 threads want 2 helpers.
    const std::size_t wanted = std::min(parts, threads_) - 1;
    // A helper that cannot be made leaves its parts to the others.
    while (helpers_.size() < wanted) {
        try {
            helpers_.emplace_back([this] { helper(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    MutexLock lock(mutex_);
    work_ = &work;
    parts_ = parts;
    next_ = 0;
    fault_ = nullptr;
    ++round_;
    lock.unlock();
    if (parts > 1 && !helpers_.empty()) wake_.notify_all();
    lock.lock();
    take_parts();
    // Claimed parts may still be using `work`, so an exhausted counter alone is not enough to
    // return.
    done_.wait(lock, [&]() REQUIRES(mutex_) { return running_ == 0 && next_ >= parts_; });
    work_ = nullptr;
    // A helper that wakes after the round finds no parts and never touches the null work_.
    parts_ = 0;
    std::exception_ptr fault = std::exchange(fault_, nullptr);
    lock.unlock();
    if (fault) std::rethrow_exception(fault);
}

}  // namespace kvo::world_host
