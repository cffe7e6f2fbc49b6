#include "native/road_decks.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "map/road_map.hpp"
#include "model/road_class.hpp"

namespace kvo {

namespace {

constexpr double kFarthest = 1e8;      // metres from the origin a point may lie
constexpr double kSpacing = 3.0;       // longest distance between samples, metres
constexpr double kSteep = 0.06;        // cross slope above which the road gets a bed
constexpr double kDeckLift = 0.03;     // bed above the ground at the centre line
constexpr double kWallReach = 0.6;     // walls reach this far past the terrain

bool takes_part(const RoadLine& line) {
    const std::uint8_t c = line.road_class;
    if (c != road_class::paved && c != road_class::unpaved && c != road_class::main) return false;
    if (line.bridge_layer != 0 || !(line.width >= 2.0f) || line.points.size() / 2 < 2) return false;
    for (std::size_t i = 0; i + 1 < line.points.size(); i += 2) {
        const float n = line.points[i], e = line.points[i + 1];
        if (!std::isfinite(n) || !std::isfinite(e) || std::fabs(n) > kFarthest || std::fabs(e) > kFarthest)
            return false;
    }
    return true;
}

struct Sample {
    double n = 0, e = 0;    // centre, north and east
    double dn = 0, de = 0;  // unit direction
    bool steep = false;
    bool has_edges = false;
    bool has_ground = false;
    double ground = 0, ground_a = 0, ground_b = 0;  // up, at the centre and the two edges
};

// The samples of one line, taken as they are made: each sample's direction
// is smoothed once its successor is known, then it is judged and paired with
// the one before it, so a line of any length needs no sample list.
class LineDecks {
public:
    LineDecks(const Terrain& terrain, double x, double z, double r, double width, RoadDecks& out)
        : terrain_(terrain), x_(x), z_(z), r_(r), w_(width), out_(out) {}

    void add(double n, double e, double dn, double de) {
        if (has_pending_) {
            if (has_last_) smooth(dn, de);
            take();
        }
        // The new sample takes the slot of the one before the last, no longer needed.
        Sample& s = slot_[1 - last_slot_];
        s = Sample{};
        s.n = n;
        s.e = e;
        s.dn = dn;
        s.de = de;
        has_pending_ = true;
    }

    // The last sample keeps its own direction.
    void finish() {
        if (has_pending_) take();
        has_pending_ = false;
    }

private:
    // Edge A lies to the right of the direction of travel.
    double edge_n(const Sample& s, double side) const { return s.n - side * (w_ / 2) * s.de; }
    double edge_e(const Sample& s, double side) const { return s.e + side * (w_ / 2) * s.dn; }
    double up(double n, double e) const { return -terrain_.sample(n, e).height; }

    // The ground at the edges decides the slope; the centre's is needed only
    // for drawing.
    void edge_ground(Sample& s) const {
        if (s.has_edges) return;
        s.has_edges = true;
        s.ground_a = up(edge_n(s, 1), edge_e(s, 1));
        s.ground_b = up(edge_n(s, -1), edge_e(s, -1));
    }
    void ground(Sample& s) const {
        edge_ground(s);
        if (s.has_ground) return;
        s.has_ground = true;
        s.ground = up(s.n, s.e);
    }

    // Strictly within r of the query point. The distance is never below the
    // larger of its two legs nor above their sum, so most samples need no root.
    bool near(const Sample& s) const {
        const double a = std::fabs(z_ + s.n), b = std::fabs(s.e - x_);
        if (!(std::max(a, b) < r_)) return false;
        if (a + b < r_ * (1 - 1e-9)) return true;
        return std::hypot(a, b) < r_;
    }

    // The direction of an inner sample: the normalised sum of its (smoothed)
    // predecessor's and its successor's (dn, de). Along a straight stretch
    // the sum soon repeats exactly; its result is then reused as it stands.
    void smooth(double dn, double de) {
        const Sample& before = last();
        const std::uint64_t in[4] = {bits(before.dn), bits(before.de), bits(dn), bits(de)};
        if (!std::equal(in, in + 4, memo_in_)) {  // bit for bit: -0 is not 0 here
            std::copy(in, in + 4, memo_in_);
            const double sn = before.dn + dn, se = before.de + de;
            const double len = std::sqrt(sn * sn + se * se);
            memo_ok_ = len >= 1e-6;
            if (memo_ok_) {
                memo_out_[0] = sn / len;
                memo_out_[1] = se / len;
            }
        }
        if (memo_ok_) {
            pending().dn = memo_out_[0];
            pending().de = memo_out_[1];
        }
    }

    // Judges the pending sample and draws the pair it closes; it then becomes the last.
    void take() {
        Sample& s = pending();
        if (near(s)) {
            edge_ground(s);
            s.steep = std::fabs(s.ground_b - s.ground_a) / w_ > kSteep;
        }
        if (has_last_ && (last().steep || s.steep)) draw(last(), s);
        last_slot_ = 1 - last_slot_;
        has_last_ = true;
    }

    static std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
    Sample& last() { return slot_[last_slot_]; }
    Sample& pending() { return slot_[1 - last_slot_]; }

    // A corner of a triangle: north, east and height up.
    struct Corner {
        double n, e, u;
    };

    static void point(std::vector<float>& list, const Corner& c) {
        list.push_back(static_cast<float>(c.e));
        list.push_back(static_cast<float>(c.u));
        list.push_back(static_cast<float>(-c.n));
    }
    // Two triangles of a wall, each vertex followed by the wall's normal.
    void wall(const std::array<Corner, 6>& corners, double nx, double nz) const {
        for (const Corner& c : corners) {
            point(out_.walls, c);
            out_.walls.push_back(static_cast<float>(nx));
            out_.walls.push_back(0.0f);
            out_.walls.push_back(static_cast<float>(nz));
        }
    }

    void draw(Sample& c, Sample& d) {
        ground(c);
        ground(d);
        const double hc = c.ground + kDeckLift, hd = d.ground + kDeckLift;
        const Corner ac{edge_n(c, 1), edge_e(c, 1), hc}, ad{edge_n(d, 1), edge_e(d, 1), hd};
        const Corner bc{edge_n(c, -1), edge_e(c, -1), hc}, bd{edge_n(d, -1), edge_e(d, -1), hd};
        for (const Corner& p : {ac, ad, bd, ac, bd, bc}) point(out_.deck, p);

        // At each edge end the wall reaches 0.6 m past the ground, beyond it from the bed.
        const auto foot = [](const Corner& top, double g) {
            return Corner{top.n, top.e, g > top.u ? g + kWallReach : g - kWallReach};
        };
        // (mdn, mde) points from the centre line toward edge A in the engine's
        // x and z; a wall in a cut faces the road, one on a fill faces away.
        const double mdn = (c.dn + d.dn) / 2, mde = (c.de + d.de) / 2;
        const double mean_deck = (hc + hd) / 2;
        const double sa = (c.ground_a + d.ground_a) / 2 > mean_deck ? -1.0 : 1.0;
        const double sb = (c.ground_b + d.ground_b) / 2 > mean_deck ? 1.0 : -1.0;
        const Corner fac = foot(ac, c.ground_a), fad = foot(ad, d.ground_a);
        const Corner fbc = foot(bc, c.ground_b), fbd = foot(bd, d.ground_b);
        wall({ac, ad, fad, ac, fad, fac}, sa * mdn, sa * mde);
        wall({bd, bc, fbc, bd, fbc, fbd}, sb * mdn, sb * mde);
    }

    const Terrain& terrain_;
    double x_, z_, r_, w_;
    RoadDecks& out_;
    Sample slot_[2];      // the last sample judged, and the newest one waiting for its successor
    int last_slot_ = 1;   // so the first sample goes to slot 0
    bool has_last_ = false;
    bool has_pending_ = false;
    // The last smoothing: its inputs' bits and, when the sum was long enough, its result.
    std::uint64_t memo_in_[4] = {~std::uint64_t{0}, 0, 0, 0};
    double memo_out_[2] = {0, 0};
    bool memo_ok_ = false;
};

// Samples along the line: each segment of length d cut into ceil(d / 3)
// pieces, then the end point of the last segment; segments shorter than
// 1e-6 m are skipped (a line ending in one gets no end sample).
void resample(const std::vector<float>& pts, LineDecks& decks) {
    const std::size_t count = pts.size() / 2;
    bool last_kept = false;
    double end_n = 0, end_e = 0, end_dn = 0, end_de = 0;
    for (std::size_t k = 0; k + 1 < count; ++k) {
        const double n0 = pts[2 * k], e0 = pts[2 * k + 1];
        const double sn = pts[2 * k + 2] - n0, se = pts[2 * k + 3] - e0;
        const double d = std::sqrt(sn * sn + se * se);
        last_kept = d >= 1e-6;
        if (!last_kept) continue;
        const double dn = sn / d, de = se / d;
        const auto m = static_cast<std::int64_t>(std::max(1.0, std::ceil(d / kSpacing)));
        for (std::int64_t i = 0; i < m; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(m);
            decks.add(n0 + t * sn, e0 + t * se, dn, de);
        }
        end_n = n0 + sn;
        end_e = e0 + se;
        end_dn = dn;
        end_de = de;
    }
    if (last_kept) decks.add(end_n, end_e, end_dn, end_de);
    decks.finish();
}

}  // namespace

RoadDecks road_deck_triangles(const WorldPatch& region, const Terrain& terrain, double x, double z, double r) {
    RoadDecks out;
    if (!region.roads || terrain.size < 2) return out;
    if (!std::isfinite(x) || !std::isfinite(z) || !std::isfinite(r) || std::fabs(x) > kFarthest ||
        std::fabs(z) > kFarthest)
        return out;
    for (const RoadLine& line : region.roads->lines) {
        if (!takes_part(line)) continue;
        LineDecks decks(terrain, x, z, r, static_cast<double>(line.width), out);
        resample(line.points, decks);
    }
    return out;
}

}  // namespace kvo
