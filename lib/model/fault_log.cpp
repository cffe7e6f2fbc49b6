/*
 * Limits how often a fault text is written. report looks the text up in an index over a list
 * ordered by last write, records the write under the lock, then calls the sink after releasing it.
 */
#include "model/fault_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kvo {

namespace {

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void to_stderr(const std::string& line) {
    const std::string out = line + "\n";
    std::fputs(out.c_str(), stderr);
}

}  // namespace

// A cap of at least 1 keeps report from calling front() on an empty list.
FaultLog::FaultLog(std::string prefix, Sink sink, Clock clock, std::size_t cap)
    : prefix_(std::move(prefix)),
      sink_(sink ? std::move(sink) : Sink(&to_stderr)),
      clock_(clock ? std::move(clock) : Clock(&steady_ns)),
      cap_(std::max<std::size_t>(cap, 1)) {}

FaultLog::FaultLog(std::string prefix, const SessionEnv& env, Sink fallback)
    : FaultLog(std::move(prefix), env.report ? env.report : std::move(fallback), env.clock) {}

void FaultLog::report(const std::string& text) noexcept {
    try {
        const std::int64_t now = clock_();
        {
            MutexLock lock(mutex_);
            const auto it = index_.find(text);
            if (it != index_.end()) {
                // A silenced repeat leaves the time alone, so a constant fault still appears once
                // a minute.
                if (now - it->second->at < kQuietNs) return;
                it->second->at = now;
                // splice moves the node itself, so the index's iterator and text view stay valid.
                order_.splice(order_.end(), order_, it->second);
            } else {
                while (order_.size() >= cap_ && now - order_.front().at >= kQuietNs) {
                    // The index goes first: its key is a view into the entry about to be
                    // destroyed.
                    index_.erase(order_.front().text);
                    order_.pop_front();
                }
                if (order_.size() >= cap_) return;
                order_.push_back(Entry{text, now});
                try {
                    index_.emplace(order_.back().text, std::prev(order_.end()));
                } catch (...) {
                    // Keeps list and index in step when the insertion throws.
                    order_.pop_back();
                    throw;
                }
            }
        }
        sink_(prefix_ + text);
    } catch (...) {
        // Nothing is left to report a fault of the report with.
    }
}

void FaultLog::clear() noexcept {
    MutexLock lock(mutex_);
    index_.clear();
    order_.clear();
}

std::size_t FaultLog::remembered() const {
    MutexLock lock(mutex_);
    return order_.size();
}

}  // namespace kvo
