// The world object's solids thread: keeps the static solids within reach of
// the viewer for the published region and queues the solid-feed messages.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "native/ZmbWorld.hpp"
#include "native/client_engine.hpp"

namespace kvo {
namespace {

// The solids thread waits, copies the shared state under world_mutex, feeds the solids builder
// with no lock held, then locks again to publish the new list and queue its messages. Script calls
// touch only the queue and two flags, which the next cycle reads. The memo fields hold the inputs
// of the last build, so a cycle with nearly the same inputs builds nothing.
constexpr auto kCycleWait = std::chrono::milliseconds(50);

}  // namespace

godot::PackedStringArray ZmbWorld::take_solids() {
    return engine_glue::guarded("ZmbWorld.take_solids", godot::PackedStringArray(), [&] {
        std::vector<std::string> taken;
        {
            // The swap empties the queue in one short hold of the lock; the text conversion then
            // runs without blocking the solids thread.
            MutexLock lock(world_mutex);
            taken.swap(solid_messages);
        }
        godot::PackedStringArray out;
        for (const auto& m : taken) out.push_back(engine_glue::from_utf8(m));
        return out;
    });
}

void ZmbWorld::restart_solids() {
    engine_glue::guarded("ZmbWorld.restart_solids", [&] {
        MutexLock lock(world_mutex);
        // Messages queued so far describe a state the restart discards. The flag also makes a
        // build already under way drop its messages at the end.
        solid_messages.clear();
        solids_restart = true;
        solids_on = true;
    });
}

void ZmbWorld::stop_solids() {
    engine_glue::guarded("ZmbWorld.stop_solids", [&] {
        MutexLock lock(world_mutex);
        solids_on = false;
        solid_messages.clear();
    });
}

void ZmbWorld::solids_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // A throw ends one cycle, not the thread. Each cycle waits first, so a lasting fault is
        // retried about every 50 ms and does not spin.
        try {
            solids_cycle(stop);
        } catch (const std::exception& e) {
            warn_solids(e.what());
        } catch (...) {
            warn_solids("unknown error");
        }
    }
}

void ZmbWorld::warn_solids(const char* what) {
    std::uint64_t current = 0;
    {
        MutexLock lock(world_mutex);
        current = rev;
    }
    // One warning per drawing revision, so a fault that repeats every cycle
    // does not flood the engine's log.
    if (solids_warned_ && solids_warned_rev_ == current) return;
    solids_warned_ = true;
    solids_warned_rev_ = current;
    engine_glue::warn_fault("solids", what);
}

void ZmbWorld::solids_cycle(std::stop_token stop) {
    std::shared_ptr<const WorldPatch> region;
    std::uint64_t place = 0, drawing = 0;
    bool restart = false, on = false, with_houses = true;
    std::int32_t tree_option = 1;
    double n = 0.0, e = 0.0, d = 0.0, radius = 0.0;
    {
        MutexLock lock(world_mutex);
        // The predicate is constantly false, so only the timeout or a stop request ends the wait;
        // the mutex is free meanwhile.
        wake.wait_for(lock, stop, kCycleWait, [] { return false; });
        if (stop.stop_requested()) return;
        region = patch;
        place = place_rev;
        restart = std::exchange(solids_restart, false);
        on = solids_on;
        with_houses = houses;
        tree_option = trees;
        n = pos_n;
        e = pos_e;
        d = pos_d;
        drawing = rev;
        radius = reach;
        if (!ready) return;
    }
    solids.set_detail(std::clamp(tree_option, 0, 2));
    solids.set_built(with_houses);
    if (solids_rev_seen_ != drawing) solids.set_patch(region);
    const bool off = !on || !region;

    bool build = false;
    if (solids_place_seen_ != place || restart) {
        solids.clear();
        memo_valid = false;
        build = !off;
    } else if (!off) {
        const bool same_key = memo_valid && memo_rev == drawing && memo_trees == tree_option && memo_houses == with_houses;
        const bool near = std::hypot(n - memo_n, e - memo_e) <= 5.0;
        // With a build made for a reach of 300 m, 304 m or a smaller reach keeps it, while 306 m
        // or a move of more than 5 m builds again.
        build = !(same_key && near && radius <= memo_reach + 5.0);
    }

    if (build) {
        memo_valid = true;
        memo_rev = drawing;
        memo_trees = tree_option;
        memo_houses = with_houses;
        memo_n = n;
        memo_e = e;
        memo_reach = radius;
        std::vector<std::string> messages = solids.update(Vec3{n, e, d}, radius);
        auto list = std::make_shared<const std::vector<SolidObject>>(solids.collect());
        // Declared before the lock, so the replaced list is destroyed after the mutex is released.
        std::shared_ptr<const std::vector<SolidObject>> old;
        MutexLock lock(world_mutex);
        old = std::exchange(near_solids, std::move(list));
        // Update ran unlocked, so a restart, a stop or a new place may have come in between; its
        // messages would then be stale.
        if (!solids_restart && solids_on && place_rev == place) {
            for (auto& m : messages) solid_messages.push_back(std::move(m));
        }
    }
    solids_rev_seen_ = drawing;
    solids_place_seen_ = place;
}

}  // namespace kvo
