/*
 * Fits a circle to each paved line, groups the circles that nearly coincide, and accepts a group
 * when its arcs together go round most of the circle about once. candidate turns a line into a
 * Ring, which refers back to the line by index, so the line vector must not change size while
 * rings are in use. shape_roundabouts finds neighbours through a map of 4 m cells, adds up their
 * coverage with arc_bins, and edits the lines of accepted groups in place.
 */
#include "map/roundabouts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

#include "model/geo.hpp"

namespace kvo {
namespace {

constexpr int kBins = 72;  // 5 degree bins

struct Ring {
    std::size_t line = 0;
    double cn = 0.0;  // centre north
    double ce = 0.0;  // centre east
    double radius = 0.0;
    double start = 0.0;  // angle of the first point about the centre
    double sweep = 0.0;  // signed angle turned through about the centre
};

// Angles from east towards north: increasing means counter-clockwise.
double angle_about(double pn, double pe, double cn, double ce) { return std::atan2(pn - cn, pe - ce); }

// Puts a circle through three spread points and then tests every point against it. In a closed
// line the last point repeats the first, so the picks sit at thirds: 13 points give 0, 4 and 8. An
// open line uses its first, middle and last point.
bool candidate(const RoadLine& line, std::size_t index, Ring& out) {
    if (!road_class::paved_road(line.road_class) || line.points.size() < 6) return false;
    const std::size_t m = line.points.size() / 2;
    const auto pn = [&](std::size_t k) { return static_cast<double>(line.points[2 * k]); };
    const auto pe = [&](std::size_t k) { return static_cast<double>(line.points[2 * k + 1]); };
    const bool closed =
        std::hypot(line.points[0] - line.points[2 * m - 2], line.points[1] - line.points[2 * m - 1]) < 1.0f;
    const std::size_t k1 = closed ? m / 3 : m / 2;
    const std::size_t k2 = closed ? 2 * m / 3 : m - 1;
    const double x0 = pn(0), y0 = pe(0), x1 = pn(k1), y1 = pe(k1), x2 = pn(k2), y2 = pe(k2);
    const double d = 2.0 * ((y1 - y2) * x0 + (y2 - y0) * x1 + (y0 - y1) * x2);
    // Three points on one straight line make d zero and have no circle. The negated test also
    // turns away NaN.
    if (!(std::fabs(d) >= 1e-6)) return false;
    const double s0 = x0 * x0 + y0 * y0, s1 = x1 * x1 + y1 * y1, s2 = x2 * x2 + y2 * y2;
    const double cn = ((y1 - y2) * s0 + (y2 - y0) * s1 + (y0 - y1) * s2) / d;
    const double ce = ((x2 - x1) * s0 + (x0 - x2) * s1 + (x1 - x0) * s2) / d;
    const double r = std::hypot(x0 - cn, y0 - ce);
    // Written so that a NaN radius or centre is no candidate either.
    if (!(r >= 8.0 && r <= 70.0) || !(std::fabs(cn) < 1e12 && std::fabs(ce) < 1e12)) return false;
    double max_dev = 0.0, sweep = 0.0;
    double prev = angle_about(x0, y0, cn, ce);
    for (std::size_t j = 1; j < m; ++j) {
        const double dev = std::fabs(std::hypot(pn(j) - cn, pe(j) - ce) - r);
        max_dev = std::max(max_dev, dev);
        const double a = angle_about(pn(j), pe(j), cn, ce);
        // remainder brings each step into -pi to pi, so crossing the jump of atan2 does no harm:
        // from 3.1 to -3.1 counts as about +0.08, not -6.2.
        sweep += std::remainder(a - prev, 2.0 * kPi);
        prev = a;
    }
    // The tolerance is 8% of the radius but at least 1.5 m: 1.5 m at radius 10, 4 m at radius 50.
    // A NaN point slips past std::max but makes the sweep NaN, which the second test catches.
    if (!(max_dev <= std::max(0.08 * r, 1.5)) || !std::isfinite(sweep)) return false;
    out = Ring{index, cn, ce, r, angle_about(x0, y0, cn, ce), sweep};
    return true;
}

// Flags the 5 degree bins an arc covers, once each.
void arc_bins(const Ring& ring, std::array<std::uint8_t, kBins>& flags) {
    flags.fill(0);
    const double lo = std::min(ring.start, ring.start + ring.sweep);
    const double hi = std::max(ring.start, ring.start + ring.sweep);
    const double bin = kPi / 36.0;
    // Half a bin per step, so the walk cannot jump over a bin.
    const double step = kPi / 72.0;
    if (hi - lo > 2.0 * kPi + bin) {  // more than a full turn covers every bin
        flags.fill(1);
        return;
    }
    for (double a = lo; a < hi; a += step) {
        // Adding 8 pi, four whole turns, makes the quotient positive without changing the bin: an
        // angle of -1 gives 276, and 276 % 72 is bin 60.
        long long b = static_cast<long long>(std::floor((a + 8.0 * kPi) / bin)) % kBins;
        if (b < 0) b += kBins;
        flags[static_cast<std::size_t>(b)] = 1;
    }
}

using CellKey = std::pair<std::int64_t, std::int64_t>;

// The cell side equals the 4 m limit on centre distance, so all possible partners lie in the 3 by
// 3 block around a ring's cell. candidate bounds the centres, which keeps the casts in range.
CellKey cell_of(const Ring& r) {
    return {static_cast<std::int64_t>(std::floor(r.cn / 4.0)), static_cast<std::int64_t>(std::floor(r.ce / 4.0))};
}

void reverse_points(std::vector<float>& pts) {
    const std::size_t m = pts.size() / 2;
    // Without the check for m, an empty line would wrap b round to a huge index.
    for (std::size_t a = 0, b = m ? m - 1 : 0; a < b; ++a, --b) {
        std::swap(pts[2 * a], pts[2 * b]);
        std::swap(pts[2 * a + 1], pts[2 * b + 1]);
    }
}

}  // namespace

void shape_roundabouts(std::vector<RoadLine>& lines) {
    std::vector<Ring> rings;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Ring r;
        if (candidate(lines[i], i, r)) rings.push_back(r);
    }
    if (rings.empty()) return;

    std::map<CellKey, std::vector<std::size_t>> cells;
    for (std::size_t i = 0; i < rings.size(); ++i) cells[cell_of(rings[i])].push_back(i);

    std::vector<bool> used(rings.size(), false);
    std::vector<std::size_t> near, members;
    std::array<std::uint8_t, kBins> flags{};
    std::array<int, kBins> counts{};
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (used[i]) continue;
        const Ring& ri = rings[i];
        const CellKey ck = cell_of(ri);
        near.clear();
        for (std::int64_t di = -1; di <= 1; ++di)
            for (std::int64_t dj = -1; dj <= 1; ++dj) {
                const auto it = cells.find({ck.first + di, ck.second + dj});
                if (it != cells.end()) near.insert(near.end(), it->second.begin(), it->second.end());
            }
        std::sort(near.begin(), near.end());
        members.clear();
        counts.fill(0);
        for (std::size_t u : near) {
            // Earlier rings have already had their turn as the seed. The seed itself passes these
            // tests and so is one of its own members.
            if (u < i || used[u]) continue;
            const Ring& ru = rings[u];
            if (!(std::hypot(ru.cn - ri.cn, ru.ce - ri.ce) < 4.0) || !(std::fabs(ru.radius - ri.radius) < 4.0))
                continue;
            members.push_back(u);
            arc_bins(ru, flags);
            for (int b = 0; b < kBins; ++b) counts[static_cast<std::size_t>(b)] += flags[static_cast<std::size_t>(b)];
        }
        int once = 0, twice = 0;
        for (int c : counts) {
            if (c >= 1) ++once;
            if (c >= 2) ++twice;
        }
        // Needs at least 54 of 72 bins, 270 degrees, with at most 10 bins covered twice. Two half
        // circles pass, while two copies of a full circle fail. A failed group stays unmarked, so
        // its other rings can still join a later seed.
        if (once <= 53 || twice >= 11) continue;
        for (std::size_t u : members) {
            used[u] = true;
            RoadLine& line = lines[rings[u].line];
            line.oneway = 1;
            // Angles grow counter-clockwise, so a negative sweep means the points run clockwise.
            if (rings[u].sweep < 0.0) reverse_points(line.points);
        }
    }
}

}  // namespace kvo
