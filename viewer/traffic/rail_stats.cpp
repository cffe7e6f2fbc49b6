// One line of train statistics for the viewer's scripts.
#include "traffic/rail_traffic.hpp"

#include "util/number_text.hpp"

namespace kvo {

// Sums up the current state of the trains without changing it. overlap_count compares the
// stretches stored in occupancy, while stats_text counts trains, tracks and closed crossings into
// one line of text. Both report what the last update left behind, so they are only as fresh as
// those lists.
std::uint32_t RailTraffic::overlap_count() const {
    std::uint32_t count = 0;
    for (const std::vector<Occupancy>& list : occupancy) {
        for (std::size_t j = 0; j < list.size(); ++j) {
            for (std::size_t k = j + 1; k < list.size(); ++k) {
                if (list[j].train == list[k].train) continue;
                // Overlaps of up to 1 m are tolerated: 0 to 50 against 49 to 80 does not count,
                // against 48 to 80 it does.
                if (list[k].hi - 1.0 > list[j].lo && list[j].hi - 1.0 > list[k].lo) ++count;
            }
        }
    }
    return count;
}

std::string RailTraffic::stats_text() const {
    std::uint64_t moving = 0, at_platforms = 0, held = 0, standing = 0, cars = 0;
    for (const Train& t : trains) {
        cars += t.cars.size();
        if (t.parked) {
            ++standing;
            continue;
        }
        ++moving;
        // Below 0.1 m/s a train counts as standing, and time left in dwell tells a platform stop
        // from being held.
        if (t.speed < 0.1) {
            if (t.dwell > 0.0) {
                ++at_platforms;
            } else {
                ++held;
            }
        }
    }
    std::uint64_t main = 0, closed = 0;
    for (const Track& t : tracks)
        if (t.kind == 0) ++main;
    // The flags are 0 or 1, so their sum is the number closed.
    for (const std::uint8_t c : crossing_closed) closed += c;
    std::string s = "tracks ";
    append_integer(s, tracks.size());
    s += " (main ";
    append_integer(s, main);
    s += "), crossings ";
    append_integer(s, crossings.size());
    s += " (closed ";
    append_integer(s, closed);
    s += "); trains ";
    append_integer(s, moving);
    s += " moving (";
    append_integer(s, at_platforms);
    s += " at platforms, ";
    append_integer(s, held);
    s += " held), ";
    append_integer(s, standing);
    s += " parked, ";
    append_integer(s, cars);
    s += " cars";
    return s;
}

}  // namespace kvo
