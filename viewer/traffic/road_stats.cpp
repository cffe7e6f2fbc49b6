// One line of car statistics for the viewer's scripts.
#include <cmath>

#include "util/number_text.hpp"
#include "traffic/road_traffic.hpp"

namespace kvo {

// Sums up the state of the simulation as text, for checking how well traffic flows. stats_text
// sorts the standing cars by what holds them and calls overlap_count, which compares every pair of
// cars by freshly computed poses, so its cost grows with the square of the number of cars. Both
// only read the state.
std::int32_t RoadTraffic::overlap_count() const {
    std::vector<CarPose> p;
    p.reserve(cars.size());
    for (const Car& c : cars) p.push_back(car_pose(c));
    std::int32_t count = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        // Starting at i + 1 counts each pair once; three cars all on one spot give 3.
        for (std::size_t j = i + 1; j < p.size(); ++j) {
            if (std::hypot(p[i].x - p[j].x, p[i].y - p[j].y) >= 2.6) continue;
            const bool ni = std::isnan(p[i].height), nj = std::isnan(p[j].height);
            // On a bridge and under it is no overlap.
            const bool same_level = (ni && nj) || (!ni && !nj && std::fabs(p[i].height - p[j].height) < 2.5);
            if (same_level) ++count;
        }
    }
    return count;
}

std::string RoadTraffic::stats_text() const {
    std::uint64_t stopped = 0, yield = 0, junction = 0, dead_end = 0, behind = 0, long_wait = 0, u_turns = 0;
    for (const Car& c : cars) {
        if (c.speed <= 0.3) {
            ++stopped;
            // The first matching reason wins, so the four counts add up to stopped. The long waits
            // are counted on top and overlap them.
            if (c.in_junction) {
                ++junction;
            } else if (c.next_lane < 0) {
                ++dead_end;
            } else if (c.yielding) {
                ++yield;
            } else {
                ++behind;
            }
            if (c.wait > 15.0) ++long_wait;
        }
        // Both directions of a segment share its road number, so an equal number means turning
        // back. Moving cars count too.
        if (c.next_lane >= 0 && valid_lane(c.next_lane) && valid_lane(c.lane) &&
            lanes[c.next_lane].road == lanes[c.lane].road)
            ++u_turns;
    }
    std::string s = "cars ";
    append_integer(s, cars.size());
    s += " stopped ";
    append_integer(s, stopped);
    s += " (yield ";
    append_integer(s, yield);
    s += ", in junction ";
    append_integer(s, junction);
    s += ", dead end ";
    append_integer(s, dead_end);
    s += ", behind ";
    append_integer(s, behind);
    s += ", >15 s ";
    append_integer(s, long_wait);
    s += ") overlaps ";
    append_integer(s, static_cast<std::uint64_t>(overlap_count()));
    s += " u-turns ";
    append_integer(s, u_turns);
    s += " lanes ";
    append_integer(s, lanes.size());
    s += " nodes ";
    append_integer(s, nodes.size());
    return s;
}

}  // namespace kvo
