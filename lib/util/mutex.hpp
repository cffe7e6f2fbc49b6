#pragma once
// A mutex and its scoped lock with the marks of util/thread_annotations.hpp,
// so that clang checks every access to a member GUARDED_BY the mutex.
//
// MutexLock holds the mutex from construction to destruction; unlock() and
// lock() let go of it and take it again in between (the analysis follows
// both). A MutexLock is BasicLockable, so std::condition_variable_any waits
// on it directly: the wait lets go of the mutex and holds it again on return,
// so to the analysis it stays held. A wait predicate that reads guarded
// members is marked REQUIRES(the mutex).
//
// Threads: as std::mutex. Neither type throws but where std::mutex::lock does
// (std::system_error).
#include <mutex>

#include "util/thread_annotations.hpp"

namespace kvo {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Takes the mutex again after unlock(); only then.
    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    // Lets go of the mutex before the end of the scope.
    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

}  // namespace kvo
