#pragma once
// ClientShare: the one record of the process through which the session
// client (ZmbClient, engine thread) and the world object (its loader thread)
// exchange what they need of each other; neither holds a reference to the
// other. The client writes what the last "welcome" said (session id, origin,
// spawn, credits) and, in a WebSocket session, queues the "chunks"
// announcements and chunk frames it receives; the world thread takes those
// queues and posts its "want" and "interest" texts into the outbox, which
// the client sends once welcomed.
//
// Locking: every field is touched under `mutex` only. No other lock is ever
// taken while it is held, and it is never taken while another lock is held,
// so it has no place in any lock order. Queues leave the record whole; their
// elements are handled after the mutex is released. The operations below are
// the only ways the viewer touches the record; each holds the mutex once.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "util/mutex.hpp"

namespace kvo {

struct ClientShare {
    Mutex mutex;
    bool remote GUARDED_BY(mutex) = false;                       // joined over WebSocket (open_url), not in-process
    std::uint64_t welcome_count GUARDED_BY(mutex) = 0;           // welcomes handled with no in-process host attached
    std::string session_id GUARDED_BY(mutex);                    // from the last such welcome (UTF-8)
    double origin_lat GUARDED_BY(mutex) = 0.0;                   // degrees
    double origin_lon GUARDED_BY(mutex) = 0.0;
    double origin_alt GUARDED_BY(mutex) = 0.0;                   // metres
    double spawn_n GUARDED_BY(mutex) = 0.0;                      // metres north of the origin
    double spawn_e GUARDED_BY(mutex) = 0.0;                      // metres east of the origin
    std::vector<std::string> credit_texts GUARDED_BY(mutex);     // of the last welcome, either mode
    std::vector<std::string> credit_licenses GUARDED_BY(mutex);  // parallel to credit_texts
    std::vector<std::string> chunk_messages GUARDED_BY(mutex);   // "chunks" texts not yet taken, oldest first
    std::vector<std::string> chunk_frames GUARDED_BY(mutex);     // "ZMWC" frames not yet taken, oldest first
    std::vector<std::string> outbox GUARDED_BY(mutex);           // texts for the session, oldest first

    // What a remote welcome tells the world object.
    struct Welcome {
        std::string session_id;
        double origin_lat = 0.0, origin_lon = 0.0, origin_alt = 0.0;
        double spawn_n = 0.0, spawn_e = 0.0;
        std::vector<std::string> credit_texts, credit_licenses;
    };

    // One turn of the world thread: the copied state and the queues taken.
    struct Snapshot {
        bool remote = false;
        std::uint64_t welcome_count = 0;
        Welcome welcome;
        std::vector<std::string> chunk_messages;
        std::vector<std::string> chunk_frames;
    };

    // Queues a text for the session while joined remotely; drops it otherwise.
    void post(std::string text);

    // A new join: `remote` set as given, the three queues emptied.
    void begin_join(bool remote_join);
    // A welcome while no host is attached: the session fields and credits
    // replaced, welcome_count + 1, the three queues emptied.
    void remote_welcome(Welcome welcome);
    // A welcome while a host is attached: only the credits replaced.
    void local_welcome(std::vector<std::string> texts, std::vector<std::string> licenses);
    void add_chunk_message(std::string text);
    void add_chunk_frame(std::string bytes);
    // The outbox, taken whole.
    std::vector<std::string> take_outbox();
    // The world thread's turn: everything copied, both chunk queues taken.
    Snapshot take_snapshot();
    // Copies of both credit lists.
    void credits(std::vector<std::string>* texts, std::vector<std::string>* licenses);
};

// The record of the process: made (all zero and empty) by the first call,
// thread-safely, and destroyed at exit.
ClientShare& client_share();

}  // namespace kvo
