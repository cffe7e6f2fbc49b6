/*
 * Matches lane-count lines to road lines by position and direction, and cuts each eligible road
 * line where the matched count changes. The lane-count segments are first listed under 64 m grid
 * cells. A road segment then looks up the cell of its midpoint and takes the count of the nearest
 * roughly parallel segment. Runs of equal counts become pieces with their own lanes, width and
 * class, written in order to a new list that replaces the old one.
 */
#include "map/lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

namespace kvo {
namespace {

constexpr double kCell = 64.0;
// Lane counts come from outside replies: segments farther out than this, or
// spanning more cells than this, are not indexed.
constexpr double kMaxCoord = 1.0e9;
constexpr std::int64_t kMaxCells = std::int64_t{1} << 20;

struct LaneSeg {
    float an, ae, bn, be;
    std::int32_t lanes;
};

using CellKey = std::pair<std::int64_t, std::int64_t>;
using LaneIndex = std::map<CellKey, std::vector<LaneSeg>>;

bool usable(double v) { return std::isfinite(v) && std::fabs(v) < kMaxCoord; }

std::int64_t cell_index(double v) { return static_cast<std::int64_t>(std::floor(v / kCell)); }

LaneIndex build_index(const std::vector<LaneCount>& counts) {
    LaneIndex index;
    for (const LaneCount& lc : counts) {
        if (lc.lanes < 1 || lc.lanes > 7) continue;  // not a lane count a road can carry
        const std::size_t m = lc.points.size() / 2;
        for (std::size_t i = 1; i < m; ++i) {
            const LaneSeg s{lc.points[2 * i - 2], lc.points[2 * i - 1], lc.points[2 * i], lc.points[2 * i + 1],
                            lc.lanes};
            if (!usable(s.an) || !usable(s.ae) || !usable(s.bn) || !usable(s.be)) continue;
            // The margin of 5 exceeds the distance of 3 within which match accepts a segment, so
            // match can look in the midpoint's own cell alone.
            const std::int64_t i0 = cell_index(std::min(s.an, s.bn) - 5.0), i1 = cell_index(std::max(s.an, s.bn) + 5.0);
            const std::int64_t j0 = cell_index(std::min(s.ae, s.be) - 5.0), j1 = cell_index(std::max(s.ae, s.be) + 5.0);
            if ((i1 - i0 + 1) * (j1 - j0 + 1) > kMaxCells) continue;
            for (std::int64_t ci = i0; ci <= i1; ++ci)
                for (std::int64_t cj = j0; cj <= j1; ++cj) index[{ci, cj}].push_back(s);
        }
    }
    return index;
}

// Lane count matched by the road segment a -> b, 0 when none.
std::int32_t match(const LaneIndex& index, double an, double ae, double bn, double be) {
    const double mn = 0.5 * (an + bn), me = 0.5 * (ae + be);
    if (!usable(mn) || !usable(me)) return 0;
    const auto it = index.find({cell_index(mn), cell_index(me)});
    if (it == index.end()) return 0;
    const double rn = bn - an, re = be - ae;
    const double len = std::hypot(rn, re);
    std::int32_t best = 0;
    // The start value is also the limit: a match must be closer than 3, and the first of equal
    // distances wins.
    double best_d = 3.0;
    for (const LaneSeg& s : it->second) {
        const double ln = static_cast<double>(s.bn) - s.an, le = static_cast<double>(s.be) - s.ae;
        const double l2 = ln * ln + le * le;
        if (l2 < 1e-6) continue;
        // Requires a cosine of at least 0.94, about 20 degrees; fabs accepts lines drawn in
        // opposite directions. A road segment of zero length passes and is matched on distance
        // alone.
        if (std::fabs(rn * ln + re * le) < 0.94 * len * std::sqrt(l2)) continue;
        const double t = std::clamp(((mn - s.an) * ln + (me - s.ae) * le) / l2, 0.0, 1.0);
        const double d = std::hypot(mn - (s.an + t * ln), me - (s.ae + t * le));
        if (d < best_d) {
            best_d = d;
            best = s.lanes;
        }
    }
    return best;
}

void cut_line(RoadLine& line, const LaneIndex& index, std::vector<RoadLine>& out) {
    const std::size_t m = line.points.size() / 2;
    if (m < 2) return;  // a taken line without a segment disappears
    RoadLine piece;
    bool open = false;
    // match does not return -1, so the first segment opens a run even when it is unmatched (g =
    // 0).
    std::int32_t c = -1;
    const auto emit = [&] {
        if (open && piece.points.size() >= 4) out.push_back(std::move(piece));
        piece = RoadLine{};
        open = false;
    };
    for (std::size_t k = 0; k + 1 < m; ++k) {
        const float an = line.points[2 * k], ae = line.points[2 * k + 1];
        const float bn = line.points[2 * k + 2], be = line.points[2 * k + 3];
        const std::int32_t g = match(index, an, ae, bn, be);
        bool new_run = false;
        // An unmatched segment shorter than 3 does not end a run that has lanes. Counts 2, 0 (2 m
        // long), 2, 3 give two pieces: three segments with 2 lanes, then one with 3.
        if (c > 0 && g == 0) {
            if (!(std::hypot(bn - an, be - ae) < 3.0f)) {
                c = 0;
                new_run = true;
            }
        } else if (g != c) {
            c = g;
            new_run = true;
        }
        if (new_run) {
            emit();
            // The new piece starts at the point where the last one ended, so the pieces join
            // without a gap.
            piece = line_with_points(line, {an, ae});
            if (c >= 1) {
                // A line with no lane number of its own stays at 0 for one or two matched lanes;
                // only three or more give it a number.
                if (line.lanes != 0 || c > 2) {
                    const float cf = static_cast<float>(c);
                    const float w = cf * (line.width >= 10.0f ? 3.75f : 3.4f) + (c == 1 ? 1.2f : 1.0f);
                    piece.lanes = static_cast<std::uint8_t>(c);
                    piece.width = w;
                    piece.road_class = w >= 7.0f ? road_class::main : road_class::paved;
                } else {
                    piece.lanes = 0;
                }
            }
            open = true;
        }
        piece.points.push_back(bn);
        piece.points.push_back(be);
    }
    emit();
}

}  // namespace

void apply_lanes(std::vector<RoadLine>& lines, const std::vector<LaneCount>& lane_counts) {
    if (lane_counts.empty()) return;
    const LaneIndex index = build_index(lane_counts);
    std::vector<RoadLine> out;
    out.reserve(lines.size());
    for (RoadLine& line : lines) {
        const bool taken = road_class::paved_road(line.road_class) &&
                           !(line.lanes == 0 && line.width < 4.4f) && !(line.width > 25.0f);
        // Lines that are not taken go to the same output in turn, which keeps the original order.
        if (!taken) {
            out.push_back(std::move(line));
            continue;
        }
        cut_line(line, index, out);
    }
    lines = std::move(out);
}

}  // namespace kvo
