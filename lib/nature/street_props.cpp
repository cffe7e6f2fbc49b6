#include "nature/street_props.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "map/road_map.hpp"
#include "model/building.hpp"
#include "model/cover_class.hpp"
#include "model/footprint.hpp"
#include "model/parallel.hpp"
#include "model/road_line.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "nature/cell_hash.hpp"

namespace kvo {

namespace {

// The farthest clearance that matters to any prop.
constexpr double kReach = 9.25;
// Longer segments cannot belong to a region (at most 32 km across); they
// would make the segment index and the walks along the line unbounded.
constexpr double kMaxSegment = 1e5;

// floor(v) as a 32-bit cell index; NaN gives 0 and values beyond the range
// are pinned, so the conversion never overflows.
std::int32_t cell_index(double v) {
    const double f = std::floor(v);
    if (std::isnan(f)) return 0;
    if (f <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (f >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(f);
}

std::int64_t pack_key(std::int32_t i, std::int32_t j) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(i)) << 32) |
                                     static_cast<std::uint32_t>(j));
}

std::int32_t key_north(std::int64_t key) { return static_cast<std::int32_t>(key >> 32); }
std::int32_t key_east(std::int64_t key) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(key)));
}

bool prop_less(const StreetProp& a, const StreetProp& b) {
    if (a.north != b.north) return a.north < b.north;
    if (a.east != b.east) return a.east < b.east;
    if (a.type != b.type) return a.type < b.type;
    if (a.variant != b.variant) return a.variant < b.variant;
    return a.yaw < b.yaw;
}

struct Candidate {
    std::uint8_t kind = 0;  // the prop type, naming its spacing-cell set
    double north = 0;
    double east = 0;
    double cell = 0;
    StreetProp prop;
};

struct P2 {
    double x = 0;  // north
    double y = 0;  // east
};

using SegmentIndex = std::unordered_map<std::int64_t, std::vector<std::pair<std::int32_t, std::int32_t>>>;

bool index_class(int c) {
    using namespace road_class;
    return c == paved || c == unpaved || c == path || c == rail || c == waterway || c == main || c == bridge;
}
bool prop_class(int c) { return c == road_class::paved || c == road_class::unpaved || c == road_class::main; }

class Placer {
public:
    Placer(const WorldPatch& patch, const Terrain& terrain) : patch_(patch), terrain_(terrain), lines_(patch.roads->lines) {
        build_index();
    }

    void place_line(std::size_t li, std::vector<Candidate>& out) const;

private:
    void build_index();
    double road_clearance(const P2& p) const;
    double building_clearance(const P2& p) const;
    double area_clearance(const P2& p) const;
    double clearance(const P2& p) const { return std::min({road_clearance(p), building_clearance(p), area_clearance(p)}); }
    bool blocked(const P2& p) const {
        const double b = building_clearance(p);
        return b < 0.3 && b <= road_clearance(p);
    }
    bool small_buildings_near(const P2& p) const;
    float ground(const P2& p) const { return static_cast<float>(terrain_.sample(p.x, p.y).height); }

    void try_light(const RoadLine& line, const P2& a, const P2& u, const P2& n, double hw,
                   std::vector<Candidate>& out) const;
    void try_car(const P2& c, double s, const P2& u, const P2& n, double hw, double heading,
                 std::vector<Candidate>& out) const;
    void try_fence(const P2& c, double s, const P2& n, double hw, double heading, std::vector<Candidate>& out) const;

    const WorldPatch& patch_;
    const Terrain& terrain_;
    const std::vector<RoadLine>& lines_;
    SegmentIndex index_;
};

void Placer::build_index() {
    for (std::size_t li = 0; li < lines_.size(); ++li) {
        const RoadLine& line = lines_[li];
        if (!index_class(line.road_class) || line.points.size() < 4) continue;
        const double widen = static_cast<double>(line.width) * 0.5 + kReach;
        if (!std::isfinite(widen)) continue;
        const std::size_t count = line.points.size() / 2;
        for (std::size_t k = 0; k + 1 < count; ++k) {
            const double x0 = line.points[2 * k], y0 = line.points[2 * k + 1];
            const double x1 = line.points[2 * k + 2], y1 = line.points[2 * k + 3];
            if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) continue;
            if (!(std::fabs(x1 - x0) <= kMaxSegment && std::fabs(y1 - y0) <= kMaxSegment && widen <= kMaxSegment)) continue;
            const std::int32_t i0 = cell_index((std::min(x0, x1) - widen) / 32);
            const std::int32_t i1 = cell_index((std::max(x0, x1) + widen) / 32);
            const std::int32_t j0 = cell_index((std::min(y0, y1) - widen) / 32);
            const std::int32_t j1 = cell_index((std::max(y0, y1) + widen) / 32);
            const auto entry = std::make_pair(static_cast<std::int32_t>(li), static_cast<std::int32_t>(2 * k));
            for (std::int64_t i = i0; i <= i1; ++i)
                for (std::int64_t j = j0; j <= j1; ++j)
                    index_[pack_key(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j))].push_back(entry);
        }
    }
}

double Placer::road_clearance(const P2& p) const {
    const auto it = index_.find(pack_key(cell_index(p.x / 32), cell_index(p.y / 32)));
    if (it == index_.end() || it->second.empty()) return kReach;
    constexpr double kUnset = 1e9;
    double least = std::numeric_limits<double>::infinity();
    // The nearest main-road segment and the nearest one crossing it, for
    // rounding the corner where two main roads meet.
    double d1 = kUnset, d2 = kUnset, a1 = 0, a2 = 0;
    const auto crosses = [](double a, double b) { return std::fabs(std::sin(a - b)) > 0.45; };
    for (const auto& [li, pi] : it->second) {
        const RoadLine& line = lines_[static_cast<std::size_t>(li)];
        const std::size_t k = static_cast<std::size_t>(pi);
        const double x0 = line.points[k], y0 = line.points[k + 1];
        const double dx = line.points[k + 2] - x0, dy = line.points[k + 3] - y0;
        const double len2 = dx * dx + dy * dy;
        double t = 0;
        if (len2 > 0) t = std::clamp(((p.x - x0) * dx + (p.y - y0) * dy) / len2, 0.0, 1.0);
        const double d = std::hypot(p.x - (x0 + t * dx), p.y - (y0 + t * dy)) - static_cast<double>(line.width) / 2;
        least = std::min(least, d);
        if (!road_class::paved_road(line.road_class) || !(t > 0 && t < 1)) continue;
        double a = std::atan2(dy, dx);
        if (a < 0) a += kPi;
        if (a >= kPi) a -= kPi;
        if (d < d1) {
            if (d1 >= 1e8 || !crosses(a, a1)) {
                d1 = d;
                a1 = a;
                if (d2 < 1e8 && !crosses(a, a2)) d2 = kUnset;
            } else {
                d2 = d1;
                a2 = a1;
                d1 = d;
                a1 = a;
            }
        } else if (d1 < 1e8 && crosses(a, a1) && d < d2) {
            d2 = d;
            a2 = a;
        }
    }
    double r = std::min(kReach, least);
    if (d1 < 6 && d2 < 6) r = std::min(r, 6 - std::hypot(6 - d1, 6 - d2));
    return r;
}

double Placer::building_clearance(const P2& p) const {
    if (!patch_.buildings) return kReach;
    const BuildingSet& set = *patch_.buildings;
    double b = kReach;
    for (std::int32_t idx : set.near(p.x, p.y, kReach)) {
        const Footprint* fp = set.buildings[static_cast<std::size_t>(idx)].outline.get();
        if (!fp) continue;
        if (fp->contains(p.x, p.y)) return -0.5;
        double ux, uy;
        b = std::min(b, fp->nearest_edge(p.x, p.y, ux, uy));
    }
    return b;
}

double Placer::area_clearance(const P2& p) const {
    if (!patch_.water) return kReach;
    double a = kReach;
    for (const Footprint& fp : *patch_.water) {
        if (!(p.x >= fp.min_x - kReach && p.x <= fp.max_x + kReach && p.y >= fp.min_y - kReach &&
              p.y <= fp.max_y + kReach))
            continue;
        if (fp.contains(p.x, p.y)) return -0.5;
        double ux, uy;
        a = std::min(a, fp.nearest_edge(p.x, p.y, ux, uy));
    }
    return a;
}

bool Placer::small_buildings_near(const P2& p) const {
    const BuildingSet& set = *patch_.buildings;
    const std::vector<std::int32_t> near = set.near(p.x, p.y, 16.0);
    if (near.empty()) return false;
    for (std::int32_t idx : near) {
        const Building& b = set.buildings[static_cast<std::size_t>(idx)];
        if (!(b.height <= 10.0f) || b.landmark != 0 || !b.outline || !(b.outline->area() <= 320.0)) return false;
    }
    return true;
}

void Placer::try_light(const RoadLine& line, const P2& a, const P2& u, const P2& n, double hw,
                       std::vector<Candidate>& out) const {
    const double s = hash01(cell_index(a.x / 400), cell_index(a.y / 400), 130) < 0.5 ? 1.0 : -1.0;
    const P2 p{a.x + (hw + 0.8) * s * n.x, a.y + (hw + 0.8) * s * n.y};
    const std::uint8_t cover = patch_.cover_nearest(p.x, p.y);
    if (!cover_class::built(cover)) return;
    if (!(clearance(p) >= 0.45)) return;
    Candidate c;
    c.kind = 1;
    c.north = p.x;
    c.east = p.y;
    c.cell = 9.0;
    c.prop.type = 1;
    c.prop.variant = 0;
    c.prop.north = static_cast<float>(p.x);
    c.prop.east = static_cast<float>(p.y);
    c.prop.down = ground(p);
    // The arm reaches from the pole back over the road.
    c.prop.yaw = static_cast<float>(std::atan2(-u.x * s, u.y * s));
    c.prop.variation = 0.5f;
    c.prop.size = line.width > 9.0f ? 10.0f : 7.5f;
    out.push_back(c);
}

void Placer::try_car(const P2& c, double s, const P2& u, const P2& n, double hw, double heading,
                     std::vector<Candidate>& out) const {
    const P2 a{c.x + (hw + 0.15) * s * n.x, c.y + (hw + 0.15) * s * n.y};
    // Cars gather in streets of 45 m cells with a high first draw.
    const double h1 = hash01(cell_index(a.x / 45), cell_index(a.y / 45), 131);
    const double h2 = hash01(cell_index(a.x / 3), cell_index(a.y / 3), 132);
    if (!(h2 <= std::max(h1 - 0.35, 0.0) * 0.85 + 0.1)) return;
    const std::uint8_t cover = patch_.cover_nearest(a.x, a.y);
    if (!cover_class::built(cover)) return;
    bool ok = true;
    for (double T : {-4.5, 0.0, 4.5}) {
        const P2 q{a.x + T * u.x + 2.2 * s * n.x, a.y + T * u.y + 2.2 * s * n.y};
        if (!(clearance(q) >= 1.3) || blocked(q)) ok = false;
    }
    if (!ok || blocked(a)) return;
    const std::int32_t i = cell_index(a.x / 3), j = cell_index(a.y / 3);
    const double v = hash01(i, j, 133);
    Candidate cand;
    cand.kind = 0;
    cand.north = a.x;
    cand.east = a.y;
    cand.cell = 2.2;
    cand.prop.type = 0;
    cand.prop.variant = v < 0.27 ? 3 : v < 0.55 ? 0 : v < 0.85 ? 1 : 2;
    cand.prop.north = static_cast<float>(a.x);
    cand.prop.east = static_cast<float>(a.y);
    cand.prop.down = ground(a);
    // The left-side turn is the 15-digit pi, not the full-precision one.
    cand.prop.yaw = static_cast<float>((s < 0 ? kPiShort : 0.0) + heading + (hash01(i, j, 134) - 0.5) * 0.08);
    cand.prop.variation = static_cast<float>(hash01(i, j, 135));
    cand.prop.size = static_cast<float>(0.97 + 0.06 * hash01(i, j, 136));
    out.push_back(cand);
}

void Placer::try_fence(const P2& c, double s, const P2& n, double hw, double heading,
                       std::vector<Candidate>& out) const {
    const P2 a{c.x + (hw + 2.4) * s * n.x, c.y + (hw + 2.4) * s * n.y};
    const std::int32_t i = cell_index(a.x / 22), j = cell_index(a.y / 22);
    if (!(hash01(i, j, 137) <= 0.78)) return;
    if (!(hash01(cell_index(a.x / 2.5), cell_index(a.y / 2.5), 138) >= 0.09)) return;
    if (patch_.cover_nearest(a.x, a.y) != cover_class::built_up_mapped) return;
    // Only the own road may come nearer than 1.8 m, and something must come within 3 m.
    if (!(std::fabs(clearance(a) - 2.4) <= 0.6)) return;
    if (blocked(a)) return;
    if (!small_buildings_near(P2{a.x + 12 * s * n.x, a.y + 12 * s * n.y})) return;
    const double v = hash01(i, j, 139);
    Candidate cand;
    cand.kind = 2;
    cand.north = a.x;
    cand.east = a.y;
    cand.cell = 0.85;
    cand.prop.type = 2;
    cand.prop.variant = v < 0.5 ? 0 : v < 0.8 ? 1 : 2;
    cand.prop.size = v < 0.5 ? 1.9f : v < 0.8 ? 1.35f : 1.7f;
    cand.prop.variation = static_cast<float>(hash01(i, j, 140));
    cand.prop.north = static_cast<float>(a.x);
    cand.prop.east = static_cast<float>(a.y);
    cand.prop.down = ground(a);
    cand.prop.yaw = static_cast<float>(heading);
    out.push_back(cand);
}

void Placer::place_line(std::size_t li, std::vector<Candidate>& out) const {
    const RoadLine& line = lines_[li];
    const float w = line.width;
    if (!prop_class(line.road_class) || !(w >= 2.8f) || line.points.size() < 4) return;
    const double hw = static_cast<double>(w) / 2;
    const bool lights = road_class::paved_road(line.road_class) && w >= 4.5f;
    const bool cars = line.road_class == road_class::paved && w >= 3.4f && w <= 6.9f;
    const bool fences = w <= 7.5f && patch_.buildings != nullptr;
    // Walking distances carry over the joints, so spacing runs along the polyline.
    double t_car = 4.0, t_light = 11.0, t_fence = 1.0;
    const std::size_t count = line.points.size() / 2;
    for (std::size_t k = 0; k + 1 < count; ++k) {
        const double x0 = line.points[2 * k], y0 = line.points[2 * k + 1];
        const double x1 = line.points[2 * k + 2], y1 = line.points[2 * k + 3];
        const double L = std::hypot(x1 - x0, y1 - y0);
        if (!(L >= 0.01) || !(L <= kMaxSegment)) continue;  // also NaN and infinity
        const P2 u{(x1 - x0) / L, (y1 - y0) / L};
        const P2 n{-u.y, u.x};
        const double heading = std::atan2(u.y, u.x);
        const auto at = [&](double t) { return P2{x0 + t * u.x, y0 + t * u.y}; };
        if (lights) {
            for (; t_light <= L; t_light += 34.0) try_light(line, at(t_light), u, n, hw, out);
            t_light -= L;
        }
        if (cars) {
            for (; t_car <= L; t_car += 6.4) {
                const P2 c = at(t_car);
                try_car(c, 1.0, u, n, hw, heading, out);
                if (line.oneway == 0) try_car(c, -1.0, u, n, hw, heading, out);
            }
            t_car -= L;
        }
        if (fences) {
            for (; t_fence <= L; t_fence += 2.5) {
                const P2 c = at(t_fence);
                try_fence(c, 1.0, n, hw, heading, out);
                try_fence(c, -1.0, n, hw, heading, out);
            }
            t_fence -= L;
        }
    }
}

std::uint64_t spacing_key(std::int64_t i, std::int64_t j) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(i)) << 32) | static_cast<std::uint32_t>(j);
}

}  // namespace

std::int64_t StreetPropSet::cell_key(double north, double east) {
    return pack_key(cell_index(north / 50), cell_index(east / 50));
}

StreetPropSet::StreetPropSet(std::vector<StreetProp> list) : props(std::move(list)) {
    // Non-finite values cannot be ordered or indexed.
    std::erase_if(props, [](const StreetProp& p) {
        return !(std::isfinite(p.north) && std::isfinite(p.east) && std::isfinite(p.yaw));
    });
    std::sort(props.begin(), props.end(), prop_less);
    buckets.reserve(props.size());
    for (std::size_t i = 0; i < props.size(); ++i)
        buckets.emplace_back(cell_key(props[i].north, props[i].east), static_cast<std::int32_t>(i));
    std::sort(buckets.begin(), buckets.end());
}

std::vector<std::int32_t> StreetPropSet::near(double north, double east, double radius) const {
    std::vector<std::int32_t> out;
    if (!(std::isfinite(north) && std::isfinite(east) && std::isfinite(radius)) || buckets.empty()) return out;
    const std::int64_t n0 = cell_index((north - radius) / 50), n1 = cell_index((north + radius) / 50);
    const std::int64_t e0 = cell_index((east - radius) / 50), e1 = cell_index((east + radius) / 50);
    if (n1 < n0 || e1 < e0) return out;
    const auto within = [&](std::int32_t idx) {
        const StreetProp& p = props[static_cast<std::size_t>(idx)];
        return std::hypot(static_cast<double>(p.north) - north, static_cast<double>(p.east) - east) <= radius;
    };
    const double cells = static_cast<double>(n1 - n0 + 1) * static_cast<double>(e1 - e0 + 1);
    if (cells > static_cast<double>(buckets.size()) + 64) {
        // A reach wider than the set: one pass over all entries, then the
        // cell-by-cell order.
        std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, std::int32_t>> hits;
        for (const auto& [key, idx] : buckets) {
            const std::int32_t kn = key_north(key), ke = key_east(key);
            if (kn < n0 || kn > n1 || ke < e0 || ke > e1 || !within(idx)) continue;
            hits.push_back({{kn, ke}, idx});
        }
        std::sort(hits.begin(), hits.end());
        out.reserve(hits.size());
        for (const auto& h : hits) out.push_back(h.second);
        return out;
    }
    for (std::int64_t i = n0; i <= n1; ++i) {
        for (std::int64_t j = e0; j <= e1; ++j) {
            const std::int64_t key = pack_key(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j));
            auto it = std::lower_bound(buckets.begin(), buckets.end(),
                                       std::make_pair(key, std::numeric_limits<std::int32_t>::min()));
            for (; it != buckets.end() && it->first == key; ++it)
                if (within(it->second)) out.push_back(it->second);
        }
    }
    return out;
}

StreetPropSet StreetPropSet::build(const WorldPatch& patch, int threads) {
    if (!patch.roads || patch.k < 1) return StreetPropSet();
    const std::int64_t side = static_cast<std::int64_t>(patch.k) * (static_cast<std::int64_t>(patch.size) - 1) + 1;
    if (side < 1 || side > 3000000000LL ||
        static_cast<std::uint64_t>(side) * static_cast<std::uint64_t>(side) != patch.cover.size())
        return StreetPropSet();
    const Terrain terrain(patch.n0, patch.e0, patch.step, patch.size, patch.down);
    const Placer placer(patch, terrain);
    const std::vector<RoadLine>& lines = patch.roads->lines;
    const int rows = static_cast<int>(std::min<std::size_t>(lines.size(), std::numeric_limits<int>::max()));
    std::vector<std::vector<Candidate>> lists(static_cast<std::size_t>(rows));
    parallel_rows(rows, std::max(threads, 1), [&](int r) { placer.place_line(static_cast<std::size_t>(r), lists[static_cast<std::size_t>(r)]); });

    // The first line in road-map order wins where props of two lines crowd each other.
    std::unordered_set<std::uint64_t> taken[3];
    std::vector<StreetProp> out;
    for (const auto& list : lists) {
        for (const Candidate& c : list) {
            auto& set = taken[c.kind];
            const std::int64_t i = cell_index(c.north / c.cell), j = cell_index(c.east / c.cell);
            bool crowded = false;
            for (std::int64_t di = -1; di <= 1 && !crowded; ++di)
                for (std::int64_t dj = -1; dj <= 1 && !crowded; ++dj)
                    crowded = set.count(spacing_key(i + di, j + dj)) != 0;
            if (crowded) continue;
            set.insert(spacing_key(i, j));
            out.push_back(c.prop);
        }
    }
    return StreetPropSet(std::move(out));
}

}  // namespace kvo
