#pragma once
// Per-participant solid feeds of the region store. `PatchQuery::make_feed`
// (service/patch_query.hpp) makes one: a detached thread of its own derives
// the static solids (trees, houses, buildings, pylons, structures, street
// props, rocks) around the newest requested centre with a private
// SolidSources set and queues the solid-feed messages, parsed, for `take`.
// A request replaces an older one the thread has not started; a request
// where no region is held is dropped (the place is recorded as wanted, so a
// later request is answered once the region is built).
//
// Threads: `request`, `take` and the destructor belong to the feed's owner
// and never wait for solid derivation; the destructor returns at once and
// the thread ends on its own after its current request. A fault while a
// request is handled is written as "solids: " + text (at most once a minute
// per text, on the store's env clock) through the env's fault sink, standard
// error when it has none, and the thread goes on with the next request. The
// env's feed probe (model/session_env.hpp) is called around every request.
#include <cstdint>
#include <functional>

namespace kvo::world_service {

// Waits until no feed thread of the process runs, or `milliseconds` have
// passed; true when none runs. Programs call it at their end, so that no feed
// thread is still working when the process's statics are destroyed.
bool wait_feed_threads(std::int64_t milliseconds);

// Feed threads running now.
int feed_threads_running();

}  // namespace kvo::world_service
