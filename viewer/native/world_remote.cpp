// The remote join of the loader thread (a world server over WebSocket): the
// join itself lives in RemoteJoin; this turn feeds it the share and the
// viewer, and applies what it answers to the world object.
#include <memory>
#include <utility>

#include "native/ZmbWorld.hpp"
#include "native/client_share.hpp"

namespace kvo {

void ZmbWorld::join_server_chunks(double n, double e, bool take_republish) {
    // Share mutex only; never together with world_mutex.
    ClientShare::Snapshot snap = client_share().take_snapshot();
    bool held = false;
    {
        MutexLock lock(world_mutex);
        held = held_region != nullptr;
    }
    const std::int64_t now_ns = env.now_ns();
    JoinResult r = remote_join.turn({std::move(snap), n, e, has_position.load(), take_republish, held, now_ns});

    for (std::string& text : r.posts) client_share().post(std::move(text));

    if (r.reset) {
        std::shared_ptr<const WorldPatch> old;
        {
            MutexLock lock(world_mutex);
            old = std::move(held_region);
            held_region.reset();
            ready = false;
            stage = "joining the world";
            progress = 0.0;
        }
        // The last reference to a region may be this one: dropped with no lock held.
        old.reset();
    }

    if (r.far_chunks) publish_far_ground(*r.far_chunks, r.far_i0, r.far_j0);

    if (r.stage || (!r.region && !r.status.empty())) {
        MutexLock lock(world_mutex);
        if (!ready && r.stage) {
            stage = *r.stage;
            progress = r.progress;
        }
        if (!r.region && !r.status.empty()) status = r.status;
    }

    if (r.region) publish(std::move(r.region), {}, r.new_place, r.origin_alt, r.status);
}

}  // namespace kvo
