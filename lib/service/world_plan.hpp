#pragma once
// The build thread's choice of regions, as plain functions of the wanted
// places and the held region keys: how the newest place moves, and which
// region centres (on the 960 m lattice) the places ask for. The build loop
// calls them once per turn; they hold no state of their own.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "service/patch_query.hpp"

namespace kvo::world_service {

using RegionKey = PatchQuery::Key;

// How the newest wanted place moves.
struct Motion {
    bool moving = false;  // faster than 15 m/s over more than 0.4 s
    PatchQuery::Place newest;
    double lead_n = 0.0;  // the point ahead of it that asks for a region
    double lead_e = 0.0;
};

// Follows the newest of the places touched in the last 3 s (`recent`,
// newest first) through `history`, the samples of the last 2.5 s, which it
// updates. No place: the history is cleared and nothing moves.
Motion follow_motion(const std::vector<PatchQuery::Place>& recent, std::vector<PatchQuery::Place>& history);

// The region centres the places of the last 30 s (`places`, newest first)
// ask for, in order, without repeats. A place within 700 m of a held key
// only refreshes that region's use time in `use_times`; while the newest
// place moves, the region ahead of it is asked for instead of its own.
std::vector<std::pair<double, double>> choose_targets(const std::vector<RegionKey>& keys,
                                                      const std::vector<PatchQuery::Place>& places,
                                                      const Motion& motion,
                                                      std::map<RegionKey, std::int64_t>& use_times);

}  // namespace kvo::world_service
