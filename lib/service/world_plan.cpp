/*
 * Picks the points around which regions are wanted. follow_motion estimates a speed from recent
 * places and projects a point ahead of a fast one; choose_targets turns the places and that motion
 * into distinct targets snapped to chunks. A place near an existing key normally yields no target
 * and refreshes that key's use time instead. The sample history and the use times belong to the
 * caller, who must pass the same history again for a speed to emerge.
 */
#include "service/world_plan.hpp"

#include <algorithm>
#include <cmath>

#include "util/noise.hpp"

namespace kvo::world_service {

namespace {

using Place = PatchQuery::Place;

constexpr std::int64_t kHistory = 2'500'000'000;  // samples kept: 2.5 s
constexpr double kMinSpan = 0.4;                  // seconds of samples before a speed counts
constexpr double kFastPlace = 15.0;               // m/s
constexpr double kKeepRadius = 700.0;             // a place this close to a region's centre uses it

double key_distance(double n, double e, const RegionKey& k) {
    return std::hypot(n - static_cast<double>(k.first), e - static_cast<double>(k.second));
}

}  // namespace

// Speed is the straight line from the oldest to the newest kept sample over their time span, so a
// place that circles back within the window counts as slow.
Motion follow_motion(const std::vector<Place>& recent, std::vector<Place>& history) {
    Motion m;
    if (recent.empty()) {
        // Otherwise samples from before the gap could be paired with later ones.
        history.clear();
        return m;
    }
    m.newest = recent.front();
    if (history.empty() || history.back().time != m.newest.time) history.push_back(m.newest);
    // With the newest sample at 10.0 s, one at 7.5 s stays and one at 7.4 s goes.
    std::erase_if(history, [&](const Place& s) { return m.newest.time - s.time > kHistory; });
    if (history.size() < 2) return m;
    const Place& first = history.front();
    const Place& last = history.back();
    const double span = static_cast<double>(last.time - first.time) / 1e9;
    if (!(span > kMinSpan)) return m;
    const double vn = (last.north - first.north) / span;
    const double ve = (last.east - first.east) / span;
    const double speed = std::hypot(vn, ve);
    if (!(speed > kFastPlace)) return m;
    // Far enough ahead that the region is built before the place gets there.
    const double lead = std::min(3.0 * speed + 960.0, 7000.0);
    // At 20 m/s the lead is 3 * 20 + 960 = 1020 m.
    m.moving = true;
    m.lead_n = m.newest.north + vn / speed * lead;
    m.lead_e = m.newest.east + ve / speed * lead;
    return m;
}

std::vector<std::pair<double, double>> choose_targets(const std::vector<RegionKey>& keys,
                                                      const std::vector<Place>& places, const Motion& motion,
                                                      std::map<RegionKey, std::int64_t>& use_times) {
    std::vector<std::pair<double, double>> targets;
    auto add = [&](double n, double e) {
        // Snapping comes before the comparison, so places that snap to the same point share one
        // target.
        const std::pair t{snap_to_chunk(n), snap_to_chunk(e)};
        if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
    };
    // The nearest key within reach takes the place (the later key on equal
    // distances); false when none is in reach.
    auto serve = [&](const Place& p) {
        const RegionKey* best = nullptr;
        double best_d = 0.0;
        for (const RegionKey& k : keys) {
            const double d = key_distance(p.north, p.east, k);
            if (d <= kKeepRadius && (!best || d <= best_d)) {
                best = &k;
                best_d = d;
            }
        }
        if (!best) return false;
        std::int64_t& used = use_times[*best];
        // Places may come in any time order; the maximum keeps an older one from moving the use
        // time back.
        used = std::max(used, p.time);
        return true;
    };
    // Unlike serve, this leaves the use times alone.
    auto in_reach = [&](double n, double e) {
        return std::any_of(keys.begin(), keys.end(),
                           [&](const RegionKey& k) { return key_distance(n, e, k) <= kKeepRadius; });
    };
    for (const Place& p : places) {
        const bool newest = motion.moving && p.time == motion.newest.time && p.north == motion.newest.north;
        if (!newest) {
            if (keys.empty() || !serve(p)) add(p.north, p.east);
            continue;
        }
        const bool same = p.east == motion.newest.east;
        if (keys.empty()) {
            if (same)
                add(motion.lead_n, motion.lead_e);
            else
                add(p.north, p.east);
            continue;
        }
        const bool served = serve(p);
        // The fast place's own position is not added even when no key serves it; only the point
        // ahead can become a target.
        if (same) {
            if (!in_reach(motion.lead_n, motion.lead_e)) add(motion.lead_n, motion.lead_e);
        } else if (!served) {
            add(p.north, p.east);
        }
    }
    return targets;
}

}  // namespace kvo::world_service
