/*
 * Paints a byte raster in place: area footprints, road segments, rounded street corners and
 * building outlines. New distance bytes are weighed against those already there, so the order of
 * passes, and of items within a pass, decides which class a node ends with. The road pass leaves
 * two things per node in Work, the edge distance of the line that took it and its two nearest
 * street directions. The fillet pass reads the directions, so it must follow the road pass over
 * the same rows with the same Work. Grid planes use the global node index, Work planes that index
 * minus offset.
 */
#include "map/road_paint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/geo.hpp"
#include "model/road_class.hpp"

namespace kvo::road_paint {
namespace {

// Clips an index range given as integral doubles (or infinities) to lo..hi.
// NaN or an empty range gives false.
bool clip_range(double from, double to, int lo, int hi, int& i0, int& i1) {
    // Negated so that a NaN bound fails here instead of reaching the casts below.
    if (!(from <= to)) return false;
    // Clamping happens in double because casting a value outside int's range is undefined. A range
    // of -1e12 to 5 clipped to 0..99 gives 0..5.
    const double f = std::max(from, static_cast<double>(lo));
    const double t = std::min(to, static_cast<double>(hi));
    if (!(f <= t)) return false;
    i0 = static_cast<int>(f);
    i1 = static_cast<int>(t);
    return true;
}

// Tests the bounds as well as the points, since the passes cull by the bounds but paint edges from
// the points. One bad value rejects the whole footprint.
bool finite_rings(const Footprint& fp) {
    for (const auto& ring : fp.rings)
        for (float v : ring)
            if (!std::isfinite(v)) return false;
    return std::isfinite(fp.min_x) && std::isfinite(fp.max_x) && std::isfinite(fp.min_y) &&
           std::isfinite(fp.max_y);
}

// One segment in grid units (rows north, columns east).
struct Seg {
    double ar, ac, dr, dc, len2;
    double theta;       // folded into [0, pi)
    double sigma;       // +1 when the direction was folded, else -1
    std::uint8_t dbyte;  // direction byte

    Seg(double a_r, double a_c, double b_r, double b_c)
        : ar(a_r), ac(a_c), dr(b_r - a_r), dc(b_c - a_c), len2(dr * dr + dc * dc) {
        // The angle counts from east towards north. Folding makes it independent of the end a line
        // starts from: heading east gives 0 with sigma -1, heading west gives atan2 = pi, folded
        // to 0 with sigma +1.
        theta = std::atan2(dr, dc);
        sigma = -1.0;
        if (theta < 0.0) {
            theta += kPi;
            sigma = 1.0;
        } else if (theta >= kPi) {
            theta -= kPi;
            sigma = 1.0;
        }
        dbyte = dir_byte(theta);
    }

    // Unclamped projection parameter; 0 for a zero-length segment.
    double raw_t(double r, double c) const {
        // Avoids 0/0; dist then measures to the segment's start, so a repeated point paints as a
        // disc.
        if (len2 == 0.0) return 0.0;
        return ((r - ar) * dr + (c - ac) * dc) / len2;
    }
    static double clamp01(double t) { return t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t); }
    // Distance in grid units from the node to the point at parameter t.
    double dist(double r, double c, double t) const {
        return std::hypot(r - ar - t * dr, c - ac - t * dc);
    }
    // Signed lateral offset: positive on the left of the folded direction.
    double signed_offset(double o, double r, double c) const {
        // A cross product whose sign sigma corrects. For a node one row north of an eastward
        // segment it is -1 * (0 - 1) = +1, and for the westward one +1 * (0 + 1) = +1, so
        // reversing a line keeps its sides. A node exactly on the line counts as left.
        const double s = sigma * (dr * (c - ac) - dc * (r - ar));
        return s < 0.0 ? -o : o;
    }

    // Rows that may lie within `reach` grid units of the segment, clipped to lo..hi.
    bool rows(double reach, int lo, int hi, int& r0, int& r1) const {
        return clip_range(std::floor(std::min(ar, ar + dr) - reach), std::ceil(std::max(ar, ar + dr) + reach), lo,
                          hi, r0, r1);
    }

    // Columns of row r that may lie within `reach` grid units of the segment:
    // the segment's box, narrowed to the band around its infinite line.
    bool columns(double r, double reach, int size, int& c0, int& c1) const {
        double lo = std::floor(std::min(ac, ac + dc) - reach);
        double hi = std::ceil(std::max(ac, ac + dc) + reach);
        // A segment almost along a row would divide by nearly zero, so it keeps its plain box.
        if (std::fabs(dr) > 1e-9) {
            const double rl = reach * std::sqrt(len2);
            // The line's perpendicular distance is |dr*(c-ac) - dc*(r-ar)| / sqrt(len2). Setting
            // that equal to reach and solving for c gives these two columns; the extra cell on
            // each side below absorbs rounding.
            const double x1 = ac + (dc * (r - ar) - rl) / dr;
            const double x2 = ac + (dc * (r - ar) + rl) / dr;
            lo = std::max(lo, std::floor(std::min(x1, x2)) - 1.0);
            hi = std::min(hi, std::ceil(std::max(x1, x2)) + 1.0);
        }
        return clip_range(lo, hi, 0, size - 1, c0, c1);
    }
};

// Calls fn(i, r, c) for every node (index i, row r, column c) of rows lo..hi
// that may lie within `reach` grid units of the segment.
template <class Fn>
void each_node_near(const RoadGrid& g, const Seg& s, double reach, int lo, int hi, Fn&& fn) {
    int r0, r1;
    // Rows and columns are a superset of the nodes within reach, so each fn has to test the true
    // distance itself.
    if (!s.rows(reach, lo, hi, r0, r1)) return;
    for (int r = r0; r <= r1; ++r) {
        int c0, c1;
        if (!s.columns(r, reach, g.size, c0, c1)) continue;
        const std::size_t row = static_cast<std::size_t>(r) * static_cast<std::size_t>(g.size);
        for (int c = c0; c <= c1; ++c) fn(row + static_cast<std::size_t>(c), r, c);
    }
}

bool has_side_planes(const RoadGrid& g) {
    const std::size_t n = static_cast<std::size_t>(g.size) * static_cast<std::size_t>(g.size);
    return g.side.size() == n && g.dir.size() == n;
}

// Whether an area can change a node of rows r0..r1: its edge band reaches
// kReach beyond its points (a cell more absorbs rounding), its interior
// spans the rows of its bounds.
bool area_reaches(const RoadGrid& g, const Footprint& fp, int r0, int r1) {
    // With the full grid asked for, the caller's test against the grid's extent has already
    // decided.
    if (r0 == 0 && r1 == g.size - 1) return true;
    int i0, i1;
    if (clip_range(std::ceil((fp.min_x - g.north0) / g.cell), std::floor((fp.max_x - g.north0) / g.cell), r0, r1, i0,
                   i1))
        return true;
    // Outside the rows of its bounds a footprint still acts through its edge band, so the north
    // range of the points themselves is taken, norths being the even entries. Without points lo
    // and hi stay infinite and the footprint is rejected.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& ring : fp.rings)
        for (std::size_t j = 0; j + 1 < ring.size(); j += 2) {
            lo = std::min(lo, static_cast<double>(ring[j]));
            hi = std::max(hi, static_cast<double>(ring[j]));
        }
    const double north_r0 = g.north0 + r0 * g.cell, north_r1 = g.north0 + r1 * g.cell;
    return !(hi + kReach + g.cell < north_r0 || lo - kReach - g.cell > north_r1);
}

// Edge band of one footprint edge: lowers the area work bytes of nodes
// within reach, in rows r0..r1.
void band_edge(const RoadGrid& g, Work& w, const Seg& s, int r0, int r1) {
    each_node_near(g, s, kReach / g.cell, r0, r1, [&](std::size_t i, int r, int c) {
        const double h = s.dist(r, c, Seg::clamp01(s.raw_t(r, c))) * g.cell;
        if (!(h < kReach)) return;
        std::uint8_t& a = w.area[i - w.offset];
        // Band bytes stay below 255, so 255 here means a first visit and each node enters the list
        // once per footprint, however many edges pass it.
        if (a == 255) w.touched.push_back(static_cast<std::int32_t>(i));
        // Twenty steps per metre as in dist_byte, but cut off and without the offset of 70: 1.23 m
        // gives 24.6, stored as 24. Changing this to rounding would shift area bytes.
        const auto b = static_cast<std::uint8_t>(std::min(20.0 * h, 254.0));  // truncates
        if (b < a) a = b;
    });
}

// Nodes and rows a Work holds for grid g.
std::size_t held_nodes(const RoadGrid& g, const Work& w) {
    const std::size_t n = static_cast<std::size_t>(std::max(g.size, 0));
    if (w.row1 < 0) return n * n;
    return static_cast<std::size_t>(w.row1 - w.row0 + 1) * n;
}
int first_row(const Work& w) { return w.row1 < 0 ? 0 : w.row0; }
int last_row(const RoadGrid& g, const Work& w) { return w.row1 < 0 ? g.size - 1 : w.row1; }

// lround(v) clamped to 0..255, exactly: halves go away from zero, and what
// lround cannot represent (NaN, infinities, 2^63 and beyond) gives its
// LONG_MIN, so 0.
inline std::uint8_t round_byte(double v) {
    // Halves are decided on the exact remainder below, because adding 0.5 and truncating would
    // turn the largest double under 0.5 into 1.
    if (!(v >= 0.5)) return 0;
    if (v < 255.0) {
        const int t = static_cast<int>(v);  // v - t is exact below 2^52
        return static_cast<std::uint8_t>(v - t >= 0.5 ? t + 1 : t);
    }
    // An infinite distance would thus encode as 0, the deepest value, which is why the passes test
    // against their reach before encoding.
    return v < 9223372036854775808.0 ? 255 : 0;
}

}  // namespace

// An edge at 0 m gives 70, so bytes below 70 lie inside; -3.5 m and deeper give 0, and 9.25 m
// gives 255.
std::uint8_t dist_byte(double d) { return round_byte((d + 3.5) * 20.0); }

// An offset of 0 gives 128; the byte saturates at 12.7 m on the left and -12.8 m on the right.
std::uint8_t side_byte(double s) { return round_byte((s + 12.8) * 10.0); }

// Expects an angle already folded into 0..pi: pi/2 gives 127.5, which goes to 128.
std::uint8_t dir_byte(double theta) { return round_byte(theta / kPi * 255.0); }

// The value 1e9 stands for no line yet and exceeds any distance the road pass records. The area
// plane is only cleared; paint_areas sizes it when it needs it.
void Work::init(std::int32_t n) {
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    owner.assign(count, 1e9f);
    corners.assign(count, Corner{});
    area.clear();
    touched.clear();
    offset = 0;
    row0 = 0;
    row1 = n - 1;
}

// Call it again before each new block, or the owners and corners of the previous rows would be
// read as this block's. For n = 2501 and r0 = 64 the offset is 160064, so grid node 160070 is
// entry 6.
void Work::init_rows(std::int32_t n, std::int32_t r0, std::int32_t r1) {
    const std::size_t count = static_cast<std::size_t>(std::max(r1 - r0 + 1, 0)) * static_cast<std::size_t>(n);
    owner.assign(count, 1e9f);
    corners.assign(count, Corner{});
    area.clear();
    touched.clear();
    offset = static_cast<std::size_t>(r0) * static_cast<std::size_t>(n);
    row0 = r0;
    row1 = r1;
}

void paint_areas(RoadGrid& g, Work& w, const std::vector<Footprint>& areas,
                 const std::vector<std::uint8_t>& classes) {
    paint_areas(g, w, areas, classes, first_row(w), last_row(g, w));
}

// Per footprint: collect the band of its edges in w.area, merge it into the grid, fill the
// interior with the help of the same band, then reset the band. Grid bytes change only where the
// new one is strictly smaller, so on a tie the earlier footprint keeps the node.
void paint_areas(RoadGrid& g, Work& w, const std::vector<Footprint>& areas,
                 const std::vector<std::uint8_t>& classes, int r0, int r1) {
    if (g.size <= 0 || areas.empty()) return;
    r0 = std::max({r0, first_row(w), 0});
    r1 = std::min({r1, last_row(g, w), g.size - 1});
    if (r0 > r1) return;
    const std::size_t count = held_nodes(g, w);
    // A plane of the right size is reused without filling, which relies on it being all 255
    // between footprints.
    if (w.area.size() != count) w.area.assign(count, 255);
    w.touched.clear();
    const double north1 = g.north0 + (g.size - 1) * g.cell;
    const double east1 = g.east0 + (g.size - 1) * g.cell;
    std::vector<double> xs;

    for (std::size_t a = 0; a < areas.size(); ++a) {
        const Footprint& fp = areas[a];
        const std::uint8_t B = a < classes.size() ? classes[a] : road_class::water;  // none given: water
        // With NaN bounds these comparisons are false, so such a footprint gets past here and is
        // dropped by the next test.
        if (fp.max_x + kReach < g.north0 || fp.min_x - kReach > north1 ||
            fp.max_y + kReach < g.east0 || fp.min_y - kReach > east1)
            continue;
        if (!finite_rings(fp)) continue;  // damaged geometry never reaches the grid
        if (!area_reaches(g, fp, r0, r1)) continue;

        // Edge band, closing edges included.
        for (const auto& ring : fp.rings) {
            const std::size_t np = ring.size() / 2;
            for (std::size_t j = 0; j < np; ++j) {
                const std::size_t k = (j + 1) % np;
                const Seg s((ring[2 * j] - g.north0) / g.cell, (ring[2 * j + 1] - g.east0) / g.cell,
                            (ring[2 * k] - g.north0) / g.cell, (ring[2 * k + 1] - g.east0) / g.cell);
                band_edge(g, w, s, r0, r1);
            }
        }
        // Merged after all rings, so that each byte holds the distance to the nearest edge of the
        // whole footprint. Adding 70 puts it on the dist_byte scale: 24 becomes 94.
        for (std::int32_t i : w.touched) {
            const int b = std::min(w.area[static_cast<std::size_t>(i) - w.offset] + 70, 255);
            if (b < g.dist[i]) {
                g.dist[i] = static_cast<std::uint8_t>(b);
                g.cls[i] = B;
            }
        }

        // Interior by scan lines.
        int ir0, ir1;
        if (clip_range(std::ceil((fp.min_x - g.north0) / g.cell),
                       std::floor((fp.max_x - g.north0) / g.cell), r0, r1, ir0, ir1)) {
            for (int r = ir0; r <= ir1; ++r) {
                const double y = g.north0 + r * g.cell;
                xs.clear();
                for (const auto& ring : fp.rings) {
                    const std::size_t np = ring.size() / 2;
                    for (std::size_t j = 0; j < np; ++j) {
                        const std::size_t q = j == 0 ? np - 1 : j - 1;
                        const double pn = ring[2 * j], pe = ring[2 * j + 1];
                        const double qn = ring[2 * q], qe = ring[2 * q + 1];
                        // The half-open test counts a vertex passed through once and skips edges
                        // along the row, so qn - pn is never 0. For a square from north 0 to 10,
                        // the row at 0 crosses it and the row at 10 does not.
                        if ((y < pn) != (y < qn)) xs.push_back((y - pn) * (qe - pe) / (qn - pn) + pe);
                    }
                }
                std::sort(xs.begin(), xs.end());
                const std::size_t row = static_cast<std::size_t>(r) * static_cast<std::size_t>(g.size);
                // Each closed ring adds an even number of crossings, so they pair up and the
                // even-odd rule leaves holes unpainted: an outer ring over 0..20 with a hole at
                // 5..8 gives the spans 0..5 and 8..20.
                for (std::size_t p = 0; p + 1 < xs.size(); p += 2) {
                    int c0, c1;
                    if (!clip_range(std::ceil((xs[p] - g.east0) / g.cell),
                                    std::floor((xs[p + 1] - g.east0) / g.cell), 0, g.size - 1, c0, c1))
                        continue;
                    for (int c = c0; c <= c1; ++c) {
                        const std::size_t i = row + static_cast<std::size_t>(c);
                        const std::uint8_t area = w.area[i - w.offset];
                        // Mirrors the band to the inside: 1.2 m from the edge, area byte 24 gives
                        // 46, as dist_byte(-1.2) does. Nodes the band did not touch, or 3.5 m and
                        // more inside, get 0.
                        const int b = area == 255 ? 0 : std::max(0, 70 - area);
                        if (b < g.dist[i]) {
                            g.dist[i] = static_cast<std::uint8_t>(b);
                            g.cls[i] = B;
                        }
                    }
                }
            }
        }

        // Restores the all-255 state at the cost of the touched nodes alone. It must come after
        // the interior fill, which still reads the band.
        for (std::int32_t i : w.touched) w.area[static_cast<std::size_t>(i) - w.offset] = 255;
        w.touched.clear();
    }
}

// One segment of a road line with what its line gives every node.
struct RoadSegments::Item {
    Seg s;
    double from, to;  // rows within reach, before clipping (integral values)
    double hw;        // half width, metres
    double reach;     // grid units
    float phi;        // direction, folded
    int c;            // road class
    int P;            // its priority
    std::uint8_t W;   // class byte of the line
};

// Drops what cannot be painted, then lists each remaining segment under the row blocks it may
// reach. Ids are appended in painting order, so each block replays its share in the same order as
// a whole-grid pass.
RoadSegments::RoadSegments(const RoadGrid& g, const std::vector<RoadLine>& lines, const std::vector<int>& order,
                           int rows_per_block)
    : block_rows(std::max(rows_per_block, 1)) {
    // Rounds up, so the last block may be short: 2501 rows in blocks of 64 make 40 blocks.
    const int n_blocks = g.size > 0 ? (g.size + block_rows - 1) / block_rows : 0;
    blocks.resize(static_cast<std::size_t>(n_blocks));
    for (int li : order) {
        if (li < 0 || static_cast<std::size_t>(li) >= lines.size()) continue;
        const RoadLine& line = lines[static_cast<std::size_t>(li)];
        const int c = line.road_class;
        const int P = road_priority(c);
        if (P < 0) continue;
        const double hw = static_cast<double>(line.width) / 2.0;
        if (!std::isfinite(hw)) continue;
        // Capping lanes at 7 keeps them out of bit 7. Class 2 with 2 lanes and oneway set gives 2
        // + 32 + 128 = 162.
        const auto W = static_cast<std::uint8_t>(
            (c | (std::min<int>(line.lanes, 7) << 4) | ((line.oneway & 1) << 7)) & 0xFF);
        const std::size_t np = line.points.size() / 2;
        if (np < 2) continue;
        // Measured from the centre line: a 7 m road reaches 3.5 + 9.25 = 12.75 m, or 3.1875 cells
        // of 4 m. The test below also drops widths so negative that nothing is left.
        const double reach = (hw + kReach) / g.cell;
        if (!(reach > 0.0)) continue;

        for (std::size_t j = 0; j + 1 < np; ++j) {
            const double an = line.points[2 * j], ae = line.points[2 * j + 1];
            const double bn = line.points[2 * j + 2], be = line.points[2 * j + 3];
            // A bad point costs just the segments that touch it; the rest of the line is still
            // painted.
            if (!std::isfinite(an) || !std::isfinite(ae) || !std::isfinite(bn) || !std::isfinite(be))
                continue;
            const Seg s((an - g.north0) / g.cell, (ae - g.east0) / g.cell, (bn - g.north0) / g.cell,
                        (be - g.east0) / g.cell);
            // The rows as Seg::rows computes them, clipped to each block when painted.
            const double from = std::floor(std::min(s.ar, s.ar + s.dr) - reach);
            const double to = std::ceil(std::max(s.ar, s.ar + s.dr) + reach);
            int r0, r1;
            if (!clip_range(from, to, 0, g.size - 1, r0, r1)) continue;
            const auto id = static_cast<std::int32_t>(items.size());
            items.push_back(Item{s, from, to, hw, reach, static_cast<float>(s.theta), c, P, W});
            // Rows 60..70 with blocks of 64 enter blocks 0 and 1; painting clips to the block, so
            // no node is painted twice.
            for (int b = r0 / block_rows; b <= r1 / block_rows; ++b) blocks[static_cast<std::size_t>(b)].push_back(id);
        }
    }
}

// Defined here because Item is complete only in this source file, and destroying the items vector
// needs the full type.
RoadSegments::~RoadSegments() = default;

namespace {

// One segment over rows r0..r1: the road pass, one segment in the painting order.
void paint_segment(RoadGrid& g, Work& w, const RoadSegments::Item& it, bool fine, int r0, int r1) {
    const Seg& s = it.s;
    const double hw = it.hw;
    const int c = it.c, P = it.P;
    const std::uint8_t W = it.W;
    const float phi = it.phi;
    each_node_near(g, s, it.reach, r0, r1, [&](std::size_t i, int r, int col) {
        const double raw = s.raw_t(r, col);
        const double t = Seg::clamp01(raw);
        // Distance from the road's edge rather than its centre line, so it is negative on the road
        // itself.
        const double e = s.dist(r, col, t) * g.cell - hw;
        if (!(e < kReach)) return;
        const std::uint8_t N = dist_byte(e);
        const bool inside = e < 0.0;
        const float f = static_cast<float>(e);
        const std::size_t k_at = i - w.offset;

        // Corner records: the street roads (priority 5: paved and main roads), inside their segments.
        if (P == 5 && raw > 0.0 && raw < 1.0) {
            // Kept whether or not the segment takes the node below. Nodes whose projection falls
            // on or beyond an end are left out, so a street does not count past its last point.
            Corner& K = w.corners[k_at];
            if (K.d1 > f) {
                // Two directions differ clearly when |sin| of their difference exceeds 0.45, about
                // 27 degrees. The sine also handles the fold: 0.02 and 3.12 rad are nearly
                // parallel, and sin(3.10) is about 0.04.
                if (K.d1 < 1e8f && std::fabs(std::sin(phi - K.dir1)) > 0.45f) {
                    // The old nearest street becomes the second. With a street at 2 m and
                    // direction 0 recorded, one at 1 m and direction 1.57 leaves d1 = 1, d2 = 2.
                    K.d2 = K.d1;
                    K.dir2 = K.dir1;
                } else if (K.d2 < 1e8f && std::fabs(std::sin(phi - K.dir2)) <= 0.45f) {
                    // The new nearest runs along the recorded second, which therefore no longer
                    // marks a crossing; left in place, it would round a corner between parallel
                    // streets.
                    K.d2 = 1e9f;
                }
                K.d1 = f;
                K.dir1 = phi;
            } else if (std::fabs(std::sin(phi - K.dir1)) > 0.45f && f < K.d2) {
                K.d2 = f;
                K.dir2 = phi;
            }
        }

        // The byte and class before this segment; the choices below depend on what earlier items
        // painted.
        const std::uint8_t cur = g.dist[i];
        const int k = g.cls[i] & 15;
        bool take = false;
        bool own_byte = false;  // write N even when it is larger
        if (c == road_class::bridge && k == road_class::water) {
            // Leaves nodes of the water class as they are, whatever the distances.
            return;
        } else if (c != road_class::bridge && (k == road_class::water || k == road_class::bridge)) {
            // A byte above 70 means the node lies outside the water's or bridge's edge, so there
            // the nearer edge wins; inside it, only the road's own surface takes over. The road's
            // byte replaces the old one even if larger: over deep water at 0, a node 2 m inside
            // the road becomes 30.
            if (inside || (N < cur && cur > 70)) take = own_byte = true;
        } else if (k >= road_class::paved && k <= road_class::bridge && road_priority(k) == P) {
            if (f > w.owner[k_at]) {
                // The line that last took this node is nearer, so class, owner and side stay with
                // it and only the distance may shrink. An equal distance falls through, which lets
                // the later line win.
                g.dist[i] = std::min(cur, N);
            } else if (inside || N < cur) {
                take = true;
            }
        } else if (inside || N < cur) {
            // Between different priorities the road's surface takes the node regardless of the old
            // byte, so later priorities in the order cover earlier ones.
            take = true;
        }
        if (!take) return;
        g.cls[i] = W;
        w.owner[k_at] = f;
        if (fine) {
            // Adding hw back gives the distance to the centre line, which is what the side byte
            // encodes for roads.
            g.side[i] = side_byte(s.signed_offset(std::fabs(e + hw), r, col));
            g.dir[i] = s.dbyte;
        }
        // Keeping the smaller byte merges overlapping roads into one surface: a node at 20 taken
        // with N = 50 changes class but stays at 20.
        g.dist[i] = own_byte ? N : std::min(cur, N);
    });
}

}  // namespace

// Needs w sized by init or init_rows beforehand, because the owner and corner planes are indexed
// directly.
void paint_roads(RoadGrid& g, Work& w, const std::vector<RoadLine>& lines,
                 const std::vector<int>& order, int r0, int r1) {
    r0 = std::max({r0, 0, first_row(w)});
    r1 = std::min({r1, g.size - 1, last_row(g, w)});
    if (r0 > r1) return;
    const bool fine = has_side_planes(g);
    // One block as tall as the grid; the items are walked directly and clipped to r0..r1.
    const RoadSegments roads(g, lines, order, g.size);
    for (const RoadSegments::Item& it : roads.items) paint_segment(g, w, it, fine, r0, r1);
}

// Writes just the rows of its block, so different blocks can be painted in parallel when each has
// its own Work.
void paint_roads(RoadGrid& g, Work& w, const RoadSegments& roads, int block) {
    if (block < 0 || static_cast<std::size_t>(block) >= roads.blocks.size()) return;
    const int r0 = std::max({block * roads.block_rows, first_row(w)});
    const int r1 = std::min({(block + 1) * roads.block_rows - 1, g.size - 1, last_row(g, w)});
    if (r0 > r1) return;
    const bool fine = has_side_planes(g);
    for (std::int32_t id : roads.blocks[static_cast<std::size_t>(block)])
        paint_segment(g, w, roads.items[static_cast<std::size_t>(id)], fine, r0, r1);
}

void paint_fillets(RoadGrid& g, const Work& w) { paint_fillets(g, w, first_row(w), last_row(g, w)); }

// Changes distance bytes alone; class, side and direction stay as the road pass left them.
void paint_fillets(RoadGrid& g, const Work& w, int r0, int r1) {
    r0 = std::max({r0, 0, first_row(w)});
    r1 = std::min({r1, g.size - 1, last_row(g, w)});
    // A Work that was never sized has no corner records, so nothing is painted.
    if (r0 > r1 || w.corners.size() < held_nodes(g, w)) return;
    const std::size_t n = static_cast<std::size_t>(g.size);
    const std::size_t end = (static_cast<std::size_t>(r1) + 1) * n;
    for (std::size_t i = static_cast<std::size_t>(r0) * n; i < end; ++i) {
        const Corner& K = w.corners[i - w.offset];
        // Unset records hold 1e9 and fail, so a node needs two streets of clearly different
        // direction within 6 m.
        if (!(K.d1 < 6.0f && K.d2 < 6.0f)) continue;
        // The distance to a 6 m arc touching both street edges. With d1 = d2 = 1 it is 6 - 7.07 =
        // -1.07, so a node 1 m off both streets now lies on the road, with byte 49. At d1 = 6 it
        // equals d2, so the rounding fades out without a step.
        const float f = 6.0f - std::hypot(6.0f - K.d1, 6.0f - K.d2);
        // Decodes the byte and compares in metres, so a fillet can lower a distance but never
        // raise it.
        if (g.dist[i] / 20.0 - 3.5 > static_cast<double>(f)) g.dist[i] = dist_byte(f);
    }
}

namespace {

// The rows r0..r1 culling of the building pass: false when the building
// cannot reach them.
bool building_reaches(const RoadGrid& g, const Footprint& fp, int r0, int r1) {
    // The reach is widened by one cell against rounding. NaN bounds pass as reaching and are left
    // to finite_rings.
    const double north_r0 = g.north0 + r0 * g.cell;
    const double north_r1 = g.north0 + r1 * g.cell;
    const double widen = g.cell + kReach;
    return !(fp.max_x + widen < north_r0 || fp.min_x - widen > north_r1);
}

void paint_building(RoadGrid& g, const Footprint& fp, bool fine, int r0, int r1) {
    const double reach = kReach / g.cell;
    // Walls: every edge of every ring, the closing edge included.
    for (const auto& ring : fp.rings) {
        const std::size_t np = ring.size() / 2;
        for (std::size_t j = 0; j < np; ++j) {
            const std::size_t q = (j + 1) % np;
            const Seg s((ring[2 * j] - g.north0) / g.cell, (ring[2 * j + 1] - g.east0) / g.cell,
                        (ring[2 * q] - g.north0) / g.cell, (ring[2 * q + 1] - g.east0) / g.cell);
            each_node_near(g, s, reach, r0, r1, [&](std::size_t i, int r, int col) {
                const double e = s.dist(r, col, Seg::clamp01(s.raw_t(r, col))) * g.cell;
                if (!(e < kReach)) return;
                const std::uint8_t N = dist_byte(e);
                const std::uint8_t cur = g.dist[i];
                const int k = g.cls[i] & 15;
                // e is never negative for a wall, so N is at least 70 and nodes on or inside an
                // earlier edge keep their class. A tie also stays with the earlier item.
                if (!(N < cur)) return;
                if ((k == road_class::water || k == road_class::bridge) && cur <= 70) return;  // inside
                g.cls[i] = road_class::building;
                g.dist[i] = N;
                if (fine) {
                    g.side[i] = side_byte(s.signed_offset(e, r, col));
                    g.dir[i] = s.dbyte;
                }
            });
        }
    }

    // Interior: at least 0.5 m inside, over water and bridges too.
    int ir0, ir1, ic0, ic1;
    // A building that holds no grid row or column within its bounds ends here, with its walls
    // already painted.
    if (!clip_range(std::ceil((fp.min_x - g.north0) / g.cell), std::floor((fp.max_x - g.north0) / g.cell), r0, r1,
                    ir0, ir1))
        return;
    if (!clip_range(std::ceil((fp.min_y - g.east0) / g.cell), std::floor((fp.max_y - g.east0) / g.cell), 0,
                    g.size - 1, ic0, ic1))
        return;
    for (int r = ir0; r <= ir1; ++r) {
        const double north = g.north0 + r * g.cell;
        const std::size_t row = static_cast<std::size_t>(r) * static_cast<std::size_t>(g.size);
        for (int col = ic0; col <= ic1; ++col) {
            if (!fp.contains(north, g.east0 + col * g.cell)) continue;
            const std::size_t i = row + static_cast<std::size_t>(col);
            // 60 decodes to 60 / 20 - 3.5 = -0.5 m. A deeper byte is kept, but the class is
            // replaced in either case.
            g.dist[i] = std::min<std::uint8_t>(g.dist[i], 60);
            g.cls[i] = road_class::building;
        }
    }
}

}  // namespace

void paint_buildings(RoadGrid& g, const std::vector<Building>& buildings, int r0, int r1) {
    r0 = std::max(r0, 0);
    r1 = std::min(r1, g.size - 1);
    if (r0 > r1) return;
    const bool fine = has_side_planes(g);
    for (const Building& b : buildings) {
        if (!b.outline) continue;
        const Footprint& fp = *b.outline;
        // The cheap bounds test goes first, since finite_rings walks all points of a footprint.
        if (!building_reaches(g, fp, r0, r1) || !finite_rings(fp)) continue;
        paint_building(g, fp, fine, r0, r1);
    }
}

// Matches the form above when the list comes from building_blocks for the same rows, as it keeps
// the buildings' order. Indices outside the vector are skipped.
void paint_buildings(RoadGrid& g, const std::vector<Building>& buildings, const std::vector<std::int32_t>& listed,
                     int r0, int r1) {
    r0 = std::max(r0, 0);
    r1 = std::min(r1, g.size - 1);
    if (r0 > r1) return;
    const bool fine = has_side_planes(g);
    for (std::int32_t k : listed) {
        if (k < 0 || static_cast<std::size_t>(k) >= buildings.size()) continue;
        const Building& b = buildings[static_cast<std::size_t>(k)];
        if (!b.outline) continue;
        const Footprint& fp = *b.outline;
        if (!building_reaches(g, fp, r0, r1) || !finite_rings(fp)) continue;
        paint_building(g, fp, fine, r0, r1);
    }
}

std::vector<std::vector<std::int32_t>> building_blocks(const RoadGrid& g, const std::vector<Building>& buildings,
                                                       int block_rows) {
    block_rows = std::max(block_rows, 1);
    const int n_blocks = g.size > 0 ? (g.size + block_rows - 1) / block_rows : 0;
    std::vector<std::vector<std::int32_t>> out(static_cast<std::size_t>(n_blocks));
    if (n_blocks == 0) return out;
    const double widen = g.cell + kReach;
    for (std::size_t k = 0; k < buildings.size(); ++k) {
        const Building& b = buildings[k];
        if (!b.outline) continue;
        const Footprint& fp = *b.outline;
        // The blocks near the building's rows, each then decided by the pass's own test.
        const double lo = std::floor((fp.min_x - widen - g.north0) / g.cell) - 1;
        // Deliberately one row too wide on each side; the exact test below removes the excess. On
        // a 4 m grid a building 300 to 320 m north of north0 widens by 13.25 m and gives rows
        // 70..85.
        const double hi = std::ceil((fp.max_x + widen - g.north0) / g.cell) + 1;
        int r0, r1;
        if (!clip_range(lo, hi, 0, g.size - 1, r0, r1)) continue;
        for (int blk = r0 / block_rows; blk <= r1 / block_rows; ++blk) {
            const int b0 = blk * block_rows, b1 = std::min(b0 + block_rows - 1, g.size - 1);
            // Uses the painting pass's own culling test, so list and pass agree. With blocks of
            // 17, rows 70..85 suggest blocks 4 and 5, but block 5 starts at 340 m, beyond 333.25,
            // and is left out.
            if (building_reaches(g, fp, b0, b1)) out[static_cast<std::size_t>(blk)].push_back(static_cast<std::int32_t>(k));
        }
    }
    return out;
}

}  // namespace kvo::road_paint
