#pragma once
// FaultLog: the once-a-minute rule for fault texts. A thread that must go on
// after a fault (a host turn, a physics tick, a feed request) reports what it
// caught here; each distinct text is written at most once a minute, as the
// prefix followed by the text, one line through the sink.
//
// Bound: at most `cap` texts are remembered. When a new text finds the log
// full, the texts whose minute is over are forgotten first; if the log is
// still full, the new text is neither written nor remembered. So a text never
// repeats within its minute, a storm of distinct texts writes at most `cap`
// lines a minute, and memory stays bounded.
//
// Made from a session's env (the usual way: every holder of a session's work
// reports through one rule), the log takes what the env gives and fills in
// what it leaves out: the env's sink, else the holder's own fallback, else
// standard error; the env's clock, else the steady clock. No fault log lives
// for the whole process: each belongs to the session part that holds it.
//
// Threads: report and guarded may be called from any thread; a mutex guards
// the remembered texts and is never held while the sink runs. The sink and
// the clock must not call back into the log. Nothing here throws: a fault
// while reporting is swallowed (nothing is left to report it with).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/mutex.hpp"
#include "model/session_env.hpp"
#include "util/thread_annotations.hpp"

namespace kvo {

class FaultLog {
public:
    using Sink = std::function<void(const std::string&)>;  // one whole line, without a line end
    using Clock = std::function<std::int64_t()>;            // monotonic, ns

    static constexpr std::size_t kDefaultCap = 1024;
    static constexpr std::int64_t kQuietNs = 60'000'000'000;  // one minute

    // An empty sink writes to standard error (the line and "\n"); an empty
    // clock is the steady clock. A cap of 0 counts as 1.
    explicit FaultLog(std::string prefix, Sink sink = {}, Clock clock = {}, std::size_t cap = kDefaultCap);
    // The env's sink and clock; `fallback` takes the lines when the env has
    // no sink (empty: standard error).
    FaultLog(std::string prefix, const SessionEnv& env, Sink fallback = {});
    FaultLog(const FaultLog&) = delete;
    FaultLog& operator=(const FaultLog&) = delete;

    // Writes prefix + text unless the text was written less than a minute
    // ago or the log is full (see above).
    void report(const std::string& text) noexcept;

    // Runs the work; whatever it throws is reported (its what(), or
    // `unknown` for anything not derived from std::exception) and swallowed.
    template <class F>
    void guarded(F&& work, const char* unknown = "unknown error") noexcept {
        try {
            std::forward<F>(work)();
        } catch (const std::exception& e) {
            report(e.what());
        } catch (...) {
            report(unknown);
        }
    }

    // Forgets every remembered text.
    void clear() noexcept;
    // How many texts are remembered now.
    std::size_t remembered() const;

private:
    struct Entry {
        std::string text;
        std::int64_t at = 0;  // when last written
    };

    const std::string prefix_;
    const Sink sink_;
    const Clock clock_;
    const std::size_t cap_;

    mutable Mutex mutex_;
    // Oldest write first: a text written again moves to the back, so the
    // texts whose minute is over are always at the front.
    std::list<Entry> order_ GUARDED_BY(mutex_);
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_ GUARDED_BY(mutex_);  // views into order_
};

}  // namespace kvo
