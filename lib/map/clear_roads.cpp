/*
 * Tests building outlines against road bodies and shifts or drops the buildings that stand on
 * them. Road lines become segments listed under the 32 m grid cells they may touch, and a point
 * lookup reads the entries of a single cell. An outline is sampled by many such lookups, which add
 * up to a hit share, a depth and a push direction. That result sets a trial shift, the same
 * sampling checks it, and the first share decides on removal when no shift works. Buildings are
 * handled in parallel over a shared index that is only read; the list is compacted afterwards.
 */
#include "map/clear_roads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "util/parallel.hpp"

namespace kvo {
namespace {

// The cell size and the coordinate limit below go together: 6.0e10 / 32 is 1.875e9, which still
// fits a signed 32-bit index. A smaller cell needs a smaller limit.
constexpr double kCell = 32.0;
constexpr double kMinPenetration = 0.25;
// Cell indices must fit in 32 bits; farther points are never looked up.
constexpr double kMaxCoord = 6.0e10;

bool usable(double v) { return std::isfinite(v) && std::fabs(v) < kMaxCoord; }

// The casts through uint32 keep a negative index from spreading its sign bits over the other half:
// j = -1 fills only the low 32 bits.
std::uint64_t cell_key(std::int64_t i, std::int64_t j) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(i))) << 32) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(j)));
}

// Rounding down, not towards zero, puts -1.0 in cell -1 instead of merging it with cell 0.
std::int64_t cell_index(double v) { return static_cast<std::int64_t>(std::floor(v / kCell)); }

struct PointHit {
    double pen = 0.0;
    double dir_n = 0.0, dir_e = 0.0;
};

// Deepest penetration of P into a road body, 0 when P lies outside all.
PointHit test_point(const RoadSegmentIndex& index, double pn, double pe) {
    PointHit best;
    if (!usable(pn) || !usable(pe)) return best;
    const std::uint64_t key = cell_key(cell_index(pn), cell_index(pe));
    // Segment numbers start at 0, so this lands on the first entry of the cell. One cell is enough
    // because build lists an indexed segment in every cell its widened bounding box touches.
    auto it = std::lower_bound(index.entries.begin(), index.entries.end(), std::make_pair(key, std::int32_t{0}));
    for (; it != index.entries.end() && it->first == key; ++it) {
        const RoadSegment& s = index.segments[static_cast<std::size_t>(it->second)];
        const double dn = s.b_north - s.a_north, de = s.b_east - s.a_east;
        const double len2 = dn * dn + de * de;
        double t = 0.0;
        // Nearest point on the segment, ends included. For a segment (0,0) to (10,0) of half width
        // 4 and P at (3,1): t = 0.3, dist = 1, pen = 3, and the push direction is (0,1).
        if (len2 > 0.0) t = std::clamp(((pn - s.a_north) * dn + (pe - s.a_east) * de) / len2, 0.0, 1.0);
        const double nn = s.a_north + t * dn, ne = s.a_east + t * de;
        const double dist = std::hypot(pn - nn, pe - ne);
        const double pen = s.half_width - dist;
        if (!(pen > 0.0) || !(pen > best.pen)) continue;
        best.pen = pen;
        if (dist > 1e-6) {
            best.dir_n = (pn - nn) / dist;
            best.dir_e = (pe - ne) / dist;
        } else if (len2 > 0.0) {
            const double len = std::sqrt(len2);
            best.dir_n = -de / len;
            best.dir_e = dn / len;
        } else {
            // A segment of zero length has no normal: the point counts, but
            // pushes nowhere.
            best.dir_n = best.dir_e = 0.0;
        }
    }
    return best;
}

struct Sampler {
    Sampler(const RoadSegmentIndex& idx, double shift_n, double shift_e) : index(idx), dn(shift_n), de(shift_e) {}

    const RoadSegmentIndex& index;
    double dn, de;
    long long samples = 0, hits = 0;
    RoadOverlap out;

    void test(double x, double y) {
        ++samples;
        const PointHit h = test_point(index, x + dn, y + de);
        if (h.pen > kMinPenetration) {
            ++hits;
            out.depth = std::max(out.depth, h.pen);
            // Samples on opposite sides of a centre line cancel, so an evenly straddling outline
            // ends with almost no push and clear_roads tries no shift for it.
            out.push_north += h.dir_n * h.pen;
            out.push_east += h.dir_e * h.pen;
        }
    }
};

double push_length(const RoadOverlap& o) { return std::hypot(o.push_north, o.push_east); }

}  // namespace

RoadSegmentIndex RoadSegmentIndex::build(const std::vector<RoadLine>& roads) {
    RoadSegmentIndex idx;
    for (const RoadLine& line : roads) {
        if (!road_class::paved_road(line.road_class) && line.road_class != road_class::unpaved) continue;
        if (line.bridge_layer != 0) continue;
        const std::size_t m = line.points.size() / 2;
        const double half = static_cast<double>(line.width) * 0.5;
        for (std::size_t i = 1; i < m; ++i)
            idx.segments.push_back(RoadSegment{line.points[2 * i - 2], line.points[2 * i - 1], line.points[2 * i],
                                               line.points[2 * i + 1], half});
    }
    // Segments skipped here stay in the vector, since entries refer to segments by position.
    for (std::size_t s = 0; s < idx.segments.size(); ++s) {
        const RoadSegment& g = idx.segments[s];
        const double h = g.half_width;
        const double n_lo = std::min(g.a_north, g.b_north) - h, n_hi = std::max(g.a_north, g.b_north) + h;
        const double e_lo = std::min(g.a_east, g.b_east) - h, e_hi = std::max(g.a_east, g.b_east) + h;
        // A segment with a wild coordinate or width is left out of the index
        // rather than walked over millions of cells.
        if (!usable(n_lo) || !usable(n_hi) || !usable(e_lo) || !usable(e_hi)) continue;
        const std::int64_t i0 = cell_index(n_lo), i1 = cell_index(n_hi);
        const std::int64_t j0 = cell_index(e_lo), j1 = cell_index(e_hi);
        if ((i1 - i0 + 1) * (j1 - j0 + 1) > (std::int64_t{1} << 22)) continue;
        for (std::int64_t i = i0; i <= i1; ++i)
            for (std::int64_t j = j0; j <= j1; ++j) idx.entries.emplace_back(cell_key(i, j), static_cast<std::int32_t>(s));
    }
    std::sort(idx.entries.begin(), idx.entries.end());
    return idx;
}

RoadOverlap road_overlap(const Footprint& fp, const RoadSegmentIndex& index, double shift_north,
                         double shift_east) {
    Sampler sm(index, shift_north, shift_east);
    // Steps of 1 up to an area of 300, then wider ones that keep the inner samples near 300: area
    // 1200 gives s = 2.
    const double s = std::max(1.0, std::sqrt(std::max(fp.area(), 1.0) / 300.0));
    if (std::isfinite(fp.min_x) && std::isfinite(fp.max_x) && std::isfinite(fp.min_y) && std::isfinite(fp.max_y) &&
        std::isfinite(s) &&
        // A wild outline (huge bounds, next to no area) is not sampled cell by cell.
        (fp.max_x - fp.min_x) / s * ((fp.max_y - fp.min_y) / s) < 16777216.0) {
        for (double x = fp.min_x + 0.5 * s; x < fp.max_x; x += s)
            for (double y = fp.min_y + 0.5 * s; y < fp.max_y; y += s)
                if (fp.contains(x, y)) sm.test(x, y);
    }
    // The corners of the first ring are tested as well, so an outline too small or thin for the
    // grid still gets samples.
    if (!fp.rings.empty()) {
        const std::vector<float>& ring = fp.rings.front();
        for (std::size_t i = 0; i + 1 < ring.size(); i += 2) sm.test(ring[i], ring[i + 1]);
    }
    sm.out.share = sm.samples > 0 ? static_cast<double>(sm.hits) / static_cast<double>(sm.samples) : 0.0;
    return sm.out;
}

std::pair<std::int32_t, std::int32_t> clear_roads(std::vector<Building>& buildings,
                                                  const std::vector<RoadLine>& roads, int threads) {
    if (buildings.empty()) return {0, 0};
    const RoadSegmentIndex index = RoadSegmentIndex::build(roads);
    if (index.segments.empty()) return {0, 0};

    // One byte per building, because threads may write neighbouring elements at once, which the
    // packed bits of vector<bool> would not allow. Erasing waits until after the loop so that row
    // numbers stay valid.
    std::vector<std::uint8_t> remove(buildings.size(), 0);
    std::atomic<std::int32_t> moved{0}, removed{0};
    parallel_rows(static_cast<int>(buildings.size()), threads, [&](int row) {
        Building& b = buildings[static_cast<std::size_t>(row)];
        if (!b.outline || b.outline->rings.empty() || b.min_height > 3.0f) return;
        const Footprint& fp = *b.outline;
        const RoadOverlap o = road_overlap(fp, index, 0.0, 0.0);
        if (!(o.share > 0.0)) return;
        // These values are for imported buildings; the branch below replaces them for the others,
        // of which those with an area of 120 or more stay untouched.
        double limit = 3.0, remove_share = 0.15;
        if (!b.imported) {
            if (fp.area() >= 120.0) return;
            limit = 1.5;
            remove_share = 0.5;
        }
        const double plen = push_length(o);
        if (plen > 1e-6) {
            double sn = o.push_north / plen * (o.depth + 0.3);
            double se = o.push_east / plen * (o.depth + 0.3);
            // The second try adds a correction from the overlap left after the first. The limit
            // holds for the total shift: a depth of 1.0 asks for 1.3, within both limits, while
            // 1.25 asks for 1.55 and is tried only for imported buildings.
            for (int attempt = 0; attempt < 2 && std::hypot(sn, se) <= limit; ++attempt) {
                const RoadOverlap t = road_overlap(fp, index, sn, se);
                if (t.share <= 0.0) {
                    auto shifted = std::make_shared<Footprint>(fp);
                    for (auto& ring : shifted->rings)
                        for (std::size_t i = 0; i + 1 < ring.size(); i += 2) {
                            ring[i] = static_cast<float>(ring[i] + sn);
                            ring[i + 1] = static_cast<float>(ring[i + 1] + se);
                        }
                    // road_overlap samples between the stored bounds, so they must follow the
                    // moved points.
                    shifted->update_bounds();
                    b.outline = std::move(shifted);
                    moved.fetch_add(1);
                    return;
                }
                const double tl = push_length(t);
                if (tl > 1e-6) {
                    sn += t.push_north / tl * (t.depth + 0.3);
                    se += t.push_east / tl * (t.depth + 0.3);
                }
            }
        }
        // This is the overlap at the original place, not after a trial shift. With 40 hits in 200
        // samples the share is 0.2: an imported building goes, another one stays on the road.
        if (o.share >= remove_share) {
            remove[static_cast<std::size_t>(row)] = 1;
            removed.fetch_add(1);
        }
    });

    std::size_t w = 0;
    for (std::size_t i = 0; i < buildings.size(); ++i)
        if (!remove[i]) {
            if (w != i) buildings[w] = std::move(buildings[i]);
            ++w;
        }
    buildings.resize(w);
    return {moved.load(), removed.load()};
}

}  // namespace kvo
