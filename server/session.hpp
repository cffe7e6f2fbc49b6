#pragma once
// One run of the server after its command line: the session origin on the
// 0.1 degree lattice, the first region, the physics service and the host
// server on the listen address, the periodic status and the orderly stop.
//
// Console: progress lines "world: ...", the session line, the status blocks
// and "world server: stopped" go to standard output; the two start-up
// failures ("world: " + the world's error, "world server: " + the host's
// reason) to standard error. Every line is written whole and flushed.
//
// Threads: everything here runs on the calling thread, except the host's log
// lines (the host thread) and the signal handler, which only sets the stop
// flag. The stop order is the host server stopped, the physics reference of
// the run released, the world service destroyed, the host server destroyed
// (its last physics reference ends the physics thread), then the solid-feed
// threads are waited for, up to 5 s. A stop asked for while the first region
// builds ends that wait within about 100 ms: "world server: stopped", then
// the world service destroyed (which asks its build to stop), no host started.
// A second stop signal, while such a stop waits, ends the process at once
// with status 130.
//
// Start-up names the world it serves ("world: level data from DIR" or
// "world: sources from the catalog F") and, for a catalog, each source whose
// location cannot be read as written (no URL, not a file, no such folder).
#include <atomic>

#include "server/settings.hpp"

namespace kvo::server {

// Set by SIGINT and SIGTERM once their handler is installed; the handler
// ends the process with status 130 when the flag was already set.
extern std::atomic<bool> stop_requested;
void on_stop_signal(int);

// The session origin moved to the nearest point of the 0.1 degree lattice
// (halves away from zero) and the spawn point moved by the difference, so the
// place stays where viewers start. Changes `config`'s origin latitude and
// longitude and spawn north and east only.
void snap_origin(world_host::WorldHost::Config* config);

// Runs the session of `settings` until the stop flag is set; installs the
// stop handler first. Answers the exit status: 0 after an orderly stop (also
// one during the first region's build), 1 when the first region is not ready
// or the host cannot listen (also when a --levels folder does not exist).
// Without level data and without a height source in the catalog the world's
// failure reads "no height source in " + the catalog, preceded by "no level
// data in " + the default levels folder + " and " when that folder was looked
// at, and followed by ": the file " + why when the catalog could not be read.
int run_session(ServerSettings settings);

}  // namespace kvo::server
