#pragma once
// WsSendCrew: the WebSocket server's send threads. One call runs the parts
// of one piece of work, part 0 on the calling thread and the others on
// helper threads (taken by whichever is free first), and returns when every
// part is done; the helpers sleep in between. The helpers are made on the
// first call that has work for them, so a server that never sends much
// starts none.
//
// Threads: run() is called by one thread (the server's); a part must not
// touch what another part touches. What a part throws reaches run()'s
// caller (the first fault, once every part has ended).
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "util/mutex.hpp"

namespace kvo::world_host {

class WsSendCrew {
public:
    // At most `threads` threads in all, the caller's included (at least 1).
    explicit WsSendCrew(int threads);
    ~WsSendCrew();
    WsSendCrew(const WsSendCrew&) = delete;
    WsSendCrew& operator=(const WsSendCrew&) = delete;

    // The most parts that run at once.
    std::size_t threads() const { return threads_; }
    // work(k) for every k below `parts`.
    void run(std::size_t parts, const std::function<void(std::size_t)>& work);

private:
    void helper();
    // Takes parts and runs them until none is left; the mutex is held on
    // entry and on return, and let go while a part runs.
    void take_parts() REQUIRES(mutex_);

    const std::size_t threads_;
    Mutex mutex_;
    std::condition_variable_any wake_, done_;
    std::uint64_t round_ GUARDED_BY(mutex_) = 0;
    const std::function<void(std::size_t)>* work_ GUARDED_BY(mutex_) = nullptr;
    std::size_t parts_ GUARDED_BY(mutex_) = 0;
    std::size_t next_ GUARDED_BY(mutex_) = 0;
    std::size_t running_ GUARDED_BY(mutex_) = 0;  // parts taken, not finished
    std::exception_ptr fault_ GUARDED_BY(mutex_);
    bool stop_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> helpers_;
};

}  // namespace kvo::world_host
