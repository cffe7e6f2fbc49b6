// The world object's loader thread: in local mode it takes the chunk sets of
// the attached host's world service, assembles the region and publishes it.
#include <chrono>
#include <cstdio>

#include "native/ZmbWorld.hpp"
#include "service/world_service.hpp"
#include "wire/chunk_frame.hpp"

namespace kvo {
namespace {

// Every turn of the loader starts with this wait, so it also spaces out the retries after a turn
// that threw.
constexpr auto kCycleWait = std::chrono::milliseconds(50);

// Adds the assembly time to the service's status line, rounded to whole milliseconds: 12.6 gives
// "; chunks assembled in 13 ms". snprintf cuts the text off at the buffer's size rather than
// writing past it.
std::string assembled_text(const std::string& line, double ms) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "; chunks assembled in %.0f ms", ms);
    return line + buf;
}

}  // namespace

// The key is the origin followed by the chunk keys of one level in index order, so origin 3, -2
// starts it with "3,-2:". A changed, added, dropped or reordered chunk of that level gives another
// key, while changes in other levels leave it alone.
std::string ZmbWorld::chunk_cache_key(std::int32_t i0, std::int32_t j0, const std::vector<ChunkEntry>& entries,
                                      std::uint8_t level) {
    std::string key = std::to_string(i0) + "," + std::to_string(j0) + ":";
    for (const auto& e : entries) {
        if (e.level == level) key += e.key;
    }
    return key;
}

// A failed turn must not end the thread: the message goes to status and the next turn starts.
// Unwinding has already released the locks of loader_cycle when a handler takes world_mutex.
void ZmbWorld::loader_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        try {
            loader_cycle(stop);
        } catch (const std::exception& e) {
            MutexLock lock(world_mutex);
            status = std::string("the world could not be published: ") + e.what();
        } catch (...) {
            MutexLock lock(world_mutex);
            status = "the world could not be published: unknown error";
        }
    }
}

// One turn: waits, copies the shared state under world_mutex, then works from the copies so that
// fetching and assembling do not hold up the methods that need the lock.
void ZmbWorld::loader_cycle(std::stop_token stop) {
    godot::Ref<ZmbHost> attached;
    bool take_republish = false;
    double n = 0.0, e = 0.0;
    std::shared_ptr<const WorldPatch> old_region;
    std::shared_ptr<const world_host::ChunkSet> old_chunks;
    {
        MutexLock lock(world_mutex);
        // Only a stop ends the wait early.
        wake.wait_for(lock, stop, kCycleWait, [] { return false; });
        if (stop.stop_requested()) return;
        attached = host;
        // The request is taken here and cleared in one step. From now on this turn owns it, and
        // local_turn sets the flag again when there is no service or no chunk set yet.
        take_republish = std::exchange(republish, false);
        n = pos_n;
        e = pos_e;
        // A reset forgets what was held. The old objects are moved into locals declared outside
        // this block, so the lock is not held while a whole region may be destroyed.
        if (std::exchange(join_reset, false)) {
            held_generation = 0;
            old_chunks = std::move(held_chunks);
            old_region = std::move(held_region);
            held_chunks.reset();
            held_region.reset();
            remote_join.reset();
        }
    }
    old_region.reset();
    old_chunks.reset();
    if (attached.is_null()) {
        join_server_chunks(n, e, take_republish);
        return;
    }
    local_turn(attached, n, e, take_republish);
    // The reference may be the host's last one: dropped with no lock held.
    attached = godot::Ref<ZmbHost>();
}

// Compares the service's current chunk set with what is held and does the least work needed:
// nothing, a republication of the held region, a new far ground, or a full assembly. The far
// ground and the near region have separate keys, so a change in one does not rebuild the other.
void ZmbWorld::local_turn(const godot::Ref<ZmbHost>& attached, double n, double e, bool take_republish) {
    std::shared_ptr<world_service::WorldService> service;
    std::uint64_t generation = 0;
    {
        // Service and generation are read as a pair under the host's lock. That lock is released
        // before world_mutex is taken below, so the two are not nested here, and the shared
        // pointer keeps the service alive for the turn.
        MutexLock lock(attached->host_mutex);
        service = attached->world;
        generation = attached->world_generation;
    }
    if (!service) {
        // A republish asked for now is owed to the world this host builds later.
        if (take_republish) {
            MutexLock lock(world_mutex);
            republish = true;
        }
        return;
    }
    // Another generation means another world, so nothing held may be reused, even if its chunk
    // keys match. held_generation keeps its old value until an assembly succeeds, because
    // new_place is derived from that difference.
    if (generation != held_generation) {
        MutexLock lock(world_mutex);
        held_region.reset();
        held_chunks.reset();
    }

    const bool positioned = has_position.load();
    if (positioned) service->query->touch(n, e);
    std::shared_ptr<const world_host::ChunkSet> set =
        positioned ? service->query->chunks_at(n, e) : service->query->chunks_at(0.0, 0.0);

    if (!set) {
        const std::string service_stage = service->stage();
        const std::string service_error = service->error();
        const double fraction = service->fraction.load();
        const bool service_failed = service->failed.load();
        MutexLock lock(world_mutex);
        // Nothing to publish yet: keep the republish for the turn that has a set.
        if (take_republish) republish = true;
        // Loading progress is shown only before the first publication; a world that is already
        // drawn keeps its stage and status.
        if (!ready) {
            stage = service_stage;
            progress = fraction;
            failed = service_failed;
            if (service_failed) status = "no world: " + service_error;
        }
        return;
    }

    std::shared_ptr<const WorldPatch> region_held;
    {
        MutexLock lock(world_mutex);
        region_held = held_region;
    }
    // The same set object means unchanged chunks, so comparing pointers is enough and no keys need
    // building.
    if (set == held_chunks) {
        if (take_republish && region_held) {
            publish(region_held, nullptr, false, service->origin_ground.load(), service->status_line());
        }
        return;
    }

    std::vector<ChunkEntry> entries;
    entries.reserve(set->index.size());
    for (const auto& item : set->index) entries.push_back({item.level, item.i, item.j, chunk_key(item.hash)});

    // The chunk map of the items of `level` (all levels when negative).
    auto chunk_map = [&](int level) {
        ChunkMap map;
        for (const auto& item : set->index) {
            if (level >= 0 && item.level != level) continue;
            const auto found = set->chunks.find(item.hash);
            if (found == set->chunks.end() || !found->second) continue;
            const ChunkKey key{item.level, item.i, item.j};
            if (map.count(key)) continue;
            wp::WorldChunk chunk;
            const std::string& bytes = *found->second;
            if (!try_read_chunk({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, chunk)) continue;
            map.emplace(key, std::move(chunk));
        }
        return map;
    };

    if (set->far_count > 0) {
        const std::string key = chunk_cache_key(set->far_i0, set->far_j0, entries, 1);
        if (key != far_key) {
            const ChunkMap far_map = chunk_map(1);
            // Stored before publishing, so a far ground that cannot be read is not tried again
            // until its key changes.
            far_key = key;
            publish_far_ground(far_map, set->far_i0, set->far_j0);
        }
    }

    const std::string key = chunk_cache_key(set->i0, set->j0, entries, 0);
    if (key == near_key && region_held && generation == held_generation) {
        // A new set with the same near chunks (its far part changed): the
        // held region stands, but a republish asked for is still owed.
        held_chunks = set;
        if (take_republish)
            publish(region_held, nullptr, false, service->origin_ground.load(), service->status_line());
        return;
    }
    near_key = key;
    // The near key covers level 0 only, but the assembly is given the chunks of all levels.
    const ChunkMap map = chunk_map(-1);
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    std::optional<WorldPatch> region = assemble(map, set->i0, set->j0, error);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!region) {
        MutexLock lock(world_mutex);
        status = "the own server's chunks do not make a world: " + error;
        held_chunks = set;
        return;
    }
    // Not tried again should the publication fail.
    held_chunks = set;
    // Must be worked out before held_generation is overwritten on the next line, otherwise it
    // would be false every time.
    const bool new_place = held_generation != generation;
    held_generation = generation;
    publish(std::make_shared<const WorldPatch>(std::move(*region)), nullptr, new_place,
            service->origin_ground.load(), assembled_text(service->status_line(), ms));
}

}  // namespace kvo
