/*
 * Holds what the session client and the users of its chunks exchange, with one mutex around every
 * access. Chunk messages and frames queue up until take_snapshot() removes them; posted texts wait
 * in the outbox for take_outbox(). Welcome data is copied out instead and stays for later
 * snapshots.
 */
#include "native/client_share.hpp"

#include <utility>

namespace kvo {

void ClientShare::post(std::string text) {
    MutexLock lock(mutex);
    // In-process the world object reads the host's chunk sets itself; nobody would send these.
    if (remote) outbox.push_back(std::move(text));
}

// Empties the queues for the new session but leaves the last welcome and its count in place.
void ClientShare::begin_join(bool remote_join) {
    MutexLock lock(mutex);
    remote = remote_join;
    chunk_messages.clear();
    chunk_frames.clear();
    outbox.clear();
}

void ClientShare::remote_welcome(Welcome welcome) {
    MutexLock lock(mutex);
    session_id = std::move(welcome.session_id);
    origin_lat = welcome.origin_lat;
    origin_lon = welcome.origin_lon;
    origin_alt = welcome.origin_alt;
    spawn_n = welcome.spawn_n;
    spawn_e = welcome.spawn_e;
    credit_texts = std::move(welcome.credit_texts);
    credit_licenses = std::move(welcome.credit_licenses);
    // Raised under the same lock that clears the queues, so no snapshot pairs the new welcome with
    // chunks of the session before. A changed count tells the reader that a welcome arrived.
    ++welcome_count;
    // What came before belongs to the previous session.
    chunk_messages.clear();
    chunk_frames.clear();
    outbox.clear();
}

void ClientShare::local_welcome(std::vector<std::string> texts, std::vector<std::string> licenses) {
    MutexLock lock(mutex);
    credit_texts = std::move(texts);
    credit_licenses = std::move(licenses);
}

void ClientShare::add_chunk_message(std::string text) {
    MutexLock lock(mutex);
    chunk_messages.push_back(std::move(text));
}

void ClientShare::add_chunk_frame(std::string bytes) {
    MutexLock lock(mutex);
    chunk_frames.push_back(std::move(bytes));
}

std::vector<std::string> ClientShare::take_outbox() {
    MutexLock lock(mutex);
    return std::exchange(outbox, {});
}

ClientShare::Snapshot ClientShare::take_snapshot() {
    MutexLock lock(mutex);
    Snapshot s;
    s.remote = remote;
    s.welcome_count = welcome_count;
    s.welcome = Welcome{session_id, origin_lat, origin_lon, origin_alt, spawn_n, spawn_e, credit_texts, credit_licenses};
    // The exchange leaves an empty queue behind, so each entry reaches exactly one snapshot,
    // unless a join or welcome clears it first.
    s.chunk_messages = std::exchange(chunk_messages, {});
    s.chunk_frames = std::exchange(chunk_frames, {});
    return s;
}

void ClientShare::credits(std::vector<std::string>* texts, std::vector<std::string>* licenses) {
    MutexLock lock(mutex);
    *texts = credit_texts;
    *licenses = credit_licenses;
}

ClientShare& client_share() {
    // Built on the first call, which C++ makes safe even when several threads arrive together.
    static ClientShare share;
    return share;
}

}  // namespace kvo
