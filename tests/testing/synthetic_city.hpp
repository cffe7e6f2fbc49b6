#pragma once
// A synthetic city region for the map-stage tests and the region benchmarks:
// the inputs of kvo::apply_vector_map (a region with heights, climate zones
// and a coarse cover grid, a kvo::VectorMap and a kvo::MapExtras), made
// deterministically from the options alone.
//
// Layout, around the centre, with H the region's half side: a city core of
// 0.62 H a side either way, cut into 120 m blocks by streets, with main roads
// every 600 m across the whole region; a river 0.3 H east of the centre that
// the main roads and the railway cross on bridges; a lake with an island and
// a wetland north-west; forests, farmland, shrubs and a quarry in the
// countryside, parks in the core; houses in the blocks (a share of them
// imported, a few standing on roads or in the water), churches with their
// worship points, tall landmarks, parking, pitches and pools, a railway with
// a siding and stations, roundabouts and lane counts on the main roads.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "map/map_extras.hpp"
#include "map/vector_map.hpp"
#include "model/building.hpp"
#include "model/world_patch.hpp"
#include "testing/road_lines.hpp"

namespace zwtest {

struct CityOptions {
    std::int32_t nodes = 641;       // height nodes a side
    double step = 15.0;             // metres between nodes
    double centre_north = 0.0;      // metres from the session origin
    double centre_east = 0.0;
    std::size_t buildings = 20000;  // at least this many buildings
    std::size_t road_lines = 2000;  // at least this many road, rail, path and waterway lines with the bridges
    bool water_test = false;        // give the map a water test (as level data do)
};

struct CityInputs {
    kvo::WorldPatch region;  // heights, zones and the coarse cover (one class per node, k = 1)
    kvo::VectorMap map;
    kvo::MapExtras extras;
};

namespace city_detail {

// splitmix64: a fixed stream per purpose, so one list's size never moves another.
struct Stream {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double uniform(double a, double b) { return a + (b - a) * static_cast<double>(next() >> 11) * 0x1.0p-53; }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
};

struct Frame {
    double cn, ce, half, core;
    // Absolute north, east of a point given relative to the centre.
    float n(double dn) const { return static_cast<float>(cn + dn); }
    float e(double de) const { return static_cast<float>(ce + de); }
    double river(double dn) const { return 0.3 * half + 0.05 * half * std::sin(dn / (0.35 * half)); }
    double lake_n() const { return 0.45 * half; }
    double lake_e() const { return -0.4 * half; }
    double lake_r() const { return 0.06 * half; }
};

inline std::vector<float> polyline(const Frame& f, double dn0, double de0, double dn1, double de1, double spacing) {
    const double len = std::hypot(dn1 - dn0, de1 - de0);
    const int steps = std::max(1, static_cast<int>(std::ceil(len / spacing)));
    std::vector<float> pts;
    for (int i = 0; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        pts.push_back(f.n(dn0 + (dn1 - dn0) * t));
        pts.push_back(f.e(de0 + (de1 - de0) * t));
    }
    return pts;
}

inline kvo::RoadLine line(std::uint8_t cls, float width, std::vector<float> pts, std::uint8_t layer = 0,
                          std::uint8_t track = 8) {
    return zwtest::road_line(cls, width, std::move(pts), {.bridge_layer = layer, .track_kind = track});
}

// An irregular closed ring (first point not repeated) around a centre.
inline std::vector<float> blob(const Frame& f, Stream& rnd, double dn, double de, double r, int points) {
    std::vector<float> ring;
    const double phase = rnd.uniform(0, 6.283);
    for (int i = 0; i < points; ++i) {
        const double a = 6.283185307179586 * i / points;
        const double rr = r * (0.8 + 0.15 * std::sin(3 * a + phase) + 0.05 * std::cos(7 * a));
        ring.push_back(f.n(dn + rr * std::sin(a)));
        ring.push_back(f.e(de + rr * std::cos(a)));
    }
    return ring;
}

inline std::vector<float> rectangle(const Frame& f, double dn, double de, double len, double wid, double yaw) {
    const double c = std::cos(yaw), s = std::sin(yaw);
    std::vector<float> ring;
    const double corners[4][2] = {{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}};
    for (const auto& k : corners) {
        const double a = k[0] * len, b = k[1] * wid;
        ring.push_back(f.n(dn + a * c - b * s));
        ring.push_back(f.e(de + a * s + b * c));
    }
    return ring;
}

inline kvo::Building building(std::vector<float> ring, float height, std::uint8_t imported, std::uint8_t kind) {
    auto fp = std::make_shared<kvo::Footprint>();
    fp->rings.push_back(std::move(ring));
    fp->update_bounds();
    kvo::Building b;
    b.outline = std::move(fp);
    b.height = height;
    b.imported = imported;
    b.kind = kind;
    return b;
}

inline kvo::GroundArea ground(std::vector<float> ring, std::uint8_t cls, std::uint8_t aux) {
    kvo::GroundArea g;
    g.footprint.rings.push_back(std::move(ring));
    g.footprint.update_bounds();
    g.ground_class = cls;
    g.aux = aux;
    return g;
}

inline bool near_river(const Frame& f, double dn, double de, double reach) {
    return std::fabs(de - f.river(dn)) < reach;
}
inline bool near_lake(const Frame& f, double dn, double de, double reach) {
    return std::hypot(dn - f.lake_n(), de - f.lake_e()) < f.lake_r() + reach;
}

}  // namespace city_detail

inline CityInputs synthetic_city(const CityOptions& options = {}) {
    using namespace city_detail;
    CityInputs out;
    kvo::WorldPatch& region = out.region;
    kvo::VectorMap& map = out.map;
    kvo::MapExtras& extras = out.extras;
    const std::int32_t n = std::max<std::int32_t>(options.nodes, 17);
    const double half = (n - 1) * options.step / 2.0;
    const Frame f{options.centre_north, options.centre_east, half, 0.62 * half};
    constexpr double kBlock = 120.0, kMain = 600.0;

    // Heights, zones and the coarse cover.
    region.n0 = f.cn;
    region.e0 = f.ce;
    region.step = options.step;
    region.size = n;
    region.k = 1;
    region.down.resize(static_cast<std::size_t>(n) * n);
    region.cover.resize(static_cast<std::size_t>(n) * n);
    for (std::int32_t r = 0; r < n; ++r)
        for (std::int32_t c = 0; c < n; ++c) {
            const double dn = -half + r * options.step, de = -half + c * options.step;
            double up = 30 * std::sin(dn / 1700) * std::cos(de / 2100) + 12 * std::sin(dn / 530 + de / 770);
            up -= 15 * std::exp(-std::pow((de - f.river(dn)) / 300, 2));
            const std::size_t at = static_cast<std::size_t>(r) * n + c;
            region.down[at] = -up;
            std::uint8_t cls = 40;
            if (std::fabs(dn) < f.core && std::fabs(de) < f.core) cls = 50;
            else if (std::sin(dn / 410) * std::cos(de / 370) > 0.55) cls = 10;
            else if (std::sin(dn / 260 + 1) * std::sin(de / 300) > 0.7) cls = 30;
            if (near_river(f, dn, de, 25) || near_lake(f, dn, de, 0)) cls = 80;
            region.cover[at] = cls;
        }
    const std::int32_t z = (n - 1) / 16 + 1;
    for (std::int32_t r = 0; r < z; ++r)
        for (std::int32_t c = 0; c < z; ++c)
            region.zones.push_back(static_cast<std::uint8_t>((r + c < z ? 15 : 14) | ((1 + (r * 7 + c) % 3) << 5)));

    // Areas: river, lake with an island, wetland, forests, farmland, shrubs, a quarry, parks.
    Stream arnd{1};
    {
        kvo::MapArea river{80, {}};
        std::vector<float> ring, back;
        for (double dn = -half - 100; dn <= half + 100; dn += 40) {
            ring.push_back(f.n(dn));
            ring.push_back(f.e(f.river(dn) - 25));
            back.push_back(f.n(dn));
            back.push_back(f.e(f.river(dn) + 25));
        }
        for (std::size_t i = back.size(); i >= 2; i -= 2) {
            ring.push_back(back[i - 2]);
            ring.push_back(back[i - 1]);
        }
        river.rings.push_back(std::move(ring));
        map.areas.push_back(std::move(river));
        kvo::MapArea lake{80, {}};
        lake.rings.push_back(blob(f, arnd, f.lake_n(), f.lake_e(), f.lake_r() * 1.1, 48));
        lake.rings.push_back(blob(f, arnd, f.lake_n(), f.lake_e(), f.lake_r() * 0.25, 12));
        map.areas.push_back(std::move(lake));
        map.areas.push_back({90, {blob(f, arnd, f.lake_n() + 0.5 * f.lake_r(), f.lake_e() - 0.6 * f.lake_r(),
                                       f.lake_r() * 1.2, 24)}});
    }
    for (int i = 0; i < 24; ++i) {
        const double dn = arnd.uniform(-0.95, 0.95) * half, de = arnd.uniform(-0.95, 0.95) * half;
        if (std::fabs(dn) < f.core && std::fabs(de) < f.core) continue;
        const std::uint8_t cls = i % 6 == 5 ? 20 : (i % 3 == 0 ? 40 : 10);
        map.areas.push_back({cls, {blob(f, arnd, dn, de, arnd.uniform(0.03, 0.08) * half, 32)}});
    }
    map.areas.push_back({60, {blob(f, arnd, -0.8 * half, -0.75 * half, 0.04 * half, 16)}});

    // Blocks of the core: parks, churches, parking, houses.
    struct Block {
        double dn, de;  // south-west corner relative to the centre
    };
    std::vector<Block> blocks;
    const int bmax = static_cast<int>(std::floor(f.core / kBlock));
    for (int i = -bmax; i < bmax; ++i)
        for (int j = -bmax; j < bmax; ++j) {
            const Block b{i * kBlock, j * kBlock};
            const double mn = b.dn + kBlock / 2, me = b.de + kBlock / 2;
            if (near_river(f, mn, me, 110) || near_lake(f, mn, me, 110)) continue;
            blocks.push_back(b);
        }
    const double rail_dn = -0.2 * half + 37.0;
    std::vector<Block> houses;
    Stream brnd{2};
    std::size_t park = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const Block& b = blocks[k];
        const double mn = b.dn + kBlock / 2, me = b.de + kBlock / 2;
        if (std::fabs(mn - rail_dn) < 70) continue;
        if (k % 23 == 11) {  // a park with a wood, a pitch and a path
            kvo::MapArea grass{30, {polyline(f, b.dn + 8, b.de + 8, b.dn + 8, b.de + 112, 200)}};
            const std::vector<float> far_side = polyline(f, b.dn + 112, b.de + 112, b.dn + 112, b.de + 8, 200);
            grass.rings[0].insert(grass.rings[0].end(), far_side.begin(), far_side.end());
            map.areas.push_back(std::move(grass));
            map.areas.push_back({10, {blob(f, brnd, b.dn + 40, b.de + 40, 25, 20)}});
            map.ground_areas.push_back(ground(rectangle(f, b.dn + 80, b.de + 75, 60, 35, 0), 11, park++ % 8));
            map.lines.push_back(line(3, 2.0f, polyline(f, b.dn + 10, b.de + 10, b.dn + 110, b.de + 110, 25)));
            continue;
        }
        if (k % 61 == 7) {  // a church with its worship point, four houses around it
            map.buildings.push_back(building(rectangle(f, mn, me, 32, 16, 0.2), 18.0f, 0, 2));
            map.worship_points.push_back({f.n(mn), f.e(me)});
            for (int q = 0; q < 4; ++q)
                map.buildings.push_back(building(
                    rectangle(f, b.dn + (q / 2 ? 96 : 24), b.de + (q % 2 ? 96 : 24), 12, 10, 0.05), 8.0f, 0, 1));
            continue;
        }
        if (k % 17 == 3)  // a parking lot in one corner
            map.ground_areas.push_back(ground(rectangle(f, b.dn + 28, b.de + 30, 30, 22, 0), 10, 0));
        houses.push_back(b);
    }
    const std::size_t church_houses = map.buildings.size();
    const std::size_t want = options.buildings > church_houses ? options.buildings - church_houses : 0;
    if (!houses.empty() && want > 0) {
        const std::size_t per_block = (want + houses.size() - 1) / houses.size();
        const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(per_block))));
        const double cell = (kBlock - 24.0) / side;
        std::size_t made = 0;
        for (std::size_t k = 0; k < houses.size() && made < want; ++k) {
            const Block& b = houses[k];
            for (int q = 0; q < side * side && made < want; ++q, ++made) {
                const double cn = b.dn + 12 + (q / side + 0.5) * cell, ce = b.de + 12 + (q % side + 0.5) * cell;
                const double len = cell * brnd.uniform(0.5, 0.62), wid = cell * brnd.uniform(0.4, 0.55);
                const double yaw = brnd.uniform(-0.12, 0.12);
                const bool central = std::fabs(b.dn) < 600 && std::fabs(b.de) < 600;
                const float height = static_cast<float>(central ? brnd.uniform(12, 60) : brnd.uniform(6, 14));
                const std::uint8_t imported = (k + static_cast<std::size_t>(q)) % 5 < 2 ? 1 : 0;
                std::vector<float> ring = rectangle(f, cn, ce, len, wid, yaw);
                if (q % 7 == 3) {  // an L-shaped house: the north-east quarter cut away
                    const double c = std::cos(yaw), s = std::sin(yaw);
                    const auto pt = [&](double a, double bb) {
                        return std::array<float, 2>{f.n(cn + a * c - bb * s), f.e(ce + a * s + bb * c)};
                    };
                    const double a = len / 2, w = wid / 2;
                    ring.clear();
                    for (const auto& p : {pt(-a, -w), pt(a, -w), pt(a, 0), pt(0, 0), pt(0, w), pt(-a, w)}) {
                        ring.push_back(p[0]);
                        ring.push_back(p[1]);
                    }
                }
                kvo::Building h = building(std::move(ring), height, imported, imported ? 1 : 1 + q % 4);
                if (made % 211 == 5) h.min_height = 3.0f;
                map.buildings.push_back(std::move(h));
            }
        }
        // A few houses on the main roads and a few imported ones in the river.
        for (int i = 0; i < 40; ++i) {
            const double dn = (i % 10 - 5) * kMain + 1.0, de = (i / 10 - 2) * 97.0 + 31.0;
            map.buildings.push_back(building(rectangle(f, dn, de, 10, 8, 0.0), 7.0f, i % 2, 1));
        }
        for (int i = 0; i < 20; ++i) {
            const double dn = (i - 10) * 0.07 * half;
            map.buildings.push_back(building(rectangle(f, dn, f.river(dn), 12, 9, 0.3), 6.0f, 1, 1));
        }
    }
    for (int i = 0; i < 30; ++i) {  // pools in back yards
        const double dn = brnd.uniform(-0.5, 0.5) * f.core, de = brnd.uniform(-0.5, 0.5) * f.core;
        map.ground_areas.push_back(ground(rectangle(f, dn, de, 8, 4, brnd.uniform(0, 3)), 12, i % 8));
    }

    // Main roads every 600 m across the region, with bridges over the river
    // and sidewalks in the core; lane counts on the east-west ones.
    const int mmax = static_cast<int>(std::floor((half - 1) / kMain));
    for (int i = -mmax; i <= mmax; ++i) {
        const double o = i * kMain;
        const double cross = f.river(o);
        for (int p = -mmax - 1; p <= mmax; ++p) {
            const double a = std::max(p * kMain, -half - 50), b = std::min((p + 1) * kMain, half + 50);
            // East-west piece, cut around the river.
            if (cross - 40 > a && cross + 40 < b) {
                map.lines.push_back(line(8, 10.0f, polyline(f, o, a, o, cross - 40, 30)));
                map.bridges.push_back(line(8, 10.0f, polyline(f, o, cross - 40, o, cross + 40, 20), 1));
                map.lines.push_back(line(8, 10.0f, polyline(f, o, cross + 40, o, b, 30)));
            } else {
                map.lines.push_back(line(8, 10.0f, polyline(f, o, a, o, b, 30)));
            }
            // North-south piece, unless it runs along the river.
            if (!near_river(f, (a + b) / 2, o, 150)) map.lines.push_back(line(8, 10.0f, polyline(f, a, o, b, o, 30)));
            if (std::fabs(o) < f.core && std::fabs(a) < f.core && std::fabs(b) < f.core + 50)
                for (const double side : {-8.0, 8.0}) {
                    map.lines.push_back(line(3, 2.0f, polyline(f, o + side, a, o + side, b, 25)));
                    map.lines.push_back(line(3, 2.0f, polyline(f, a, o + side, b, o + side, 25)));
                }
        }
        kvo::LaneCount lc;
        lc.lanes = 2 + (i + mmax) % 3;
        lc.points = polyline(f, o, -half, o, half, 400);
        extras.lane_counts.push_back(std::move(lc));
    }
    // Roundabouts at some main junctions of the core.
    for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; j += 2) {
            std::vector<float> ring;
            for (int k = 0; k <= 24; ++k) {
                const double a = 6.283185307179586 * (k % 24) / 24;
                ring.push_back(f.n(i * kMain + 18 * std::sin(-a)));
                ring.push_back(f.e(j * kMain + 18 * std::cos(-a)));
            }
            map.lines.push_back(line(8, 8.0f, std::move(ring)));
        }
    // Streets between the main roads in the core, away from the river.
    for (int i = -bmax; i <= bmax; ++i) {
        if (i % 5 == 0) continue;
        const double o = i * kBlock;
        for (double a = -5 * kBlock * std::ceil(bmax / 5.0); a < f.core; a += kMain) {
            const double b = std::min(a + kMain, f.core);
            if (b - a < kBlock) continue;
            const double ms = (a + b) / 2;
            if (!near_river(f, o, ms, 40 + kMain / 2) && !near_lake(f, o, ms, kMain / 2))
                map.lines.push_back(line(1, 6.0f, polyline(f, o, a, o, b, 20)));
            if (!near_river(f, ms, o, 40) && !near_lake(f, ms, o, kMain / 2))
                map.lines.push_back(line(1, 6.0f, polyline(f, a, o, b, o, 20)));
        }
    }
    // The railway east-west with a bridge, a siding and three stations.
    {
        const double cross = f.river(rail_dn);
        map.lines.push_back(line(4, 4.0f, polyline(f, rail_dn, -half - 20, rail_dn, cross - 45, 50), 0, 0));
        map.bridges.push_back(line(4, 4.0f, polyline(f, rail_dn, cross - 45, rail_dn, cross + 45, 15), 1, 0));
        map.lines.push_back(line(4, 4.0f, polyline(f, rail_dn, cross + 45, rail_dn, half + 20, 50), 0, 0));
        map.lines.push_back(line(4, 4.0f, polyline(f, rail_dn + 6, -700, rail_dn + 6, 500, 50), 0, 1));
        for (const double de : {-0.6 * half, -100.0, 0.7 * half}) {
            map.stations.push_back({f.n(rail_dn + 12), f.e(de)});
            map.platforms.push_back(polyline(f, rail_dn + 5, de - 75, rail_dn + 5, de + 75, 150));
        }
    }
    // The river's centre line.
    for (double dn = -half; dn < half; dn += 800) {
        std::vector<float> pts;
        for (double d = dn; d <= std::min(dn + 800, half); d += 40) {
            pts.push_back(f.n(d));
            pts.push_back(f.e(f.river(d)));
        }
        map.lines.push_back(line(5, 20.0f, std::move(pts)));
    }
    // Tracks in the countryside up to the wanted line count.
    Stream trnd{3};
    while (map.lines.size() + map.bridges.size() < options.road_lines) {
        const double dn = trnd.uniform(-0.97, 0.97) * half, de = trnd.uniform(-0.97, 0.97) * half;
        if ((std::fabs(dn) < f.core && std::fabs(de) < f.core) || near_river(f, dn, de, 120) ||
            near_lake(f, dn, de, 150))
            continue;
        const double yaw = trnd.uniform(0, 6.283), len = trnd.uniform(80, 400);
        map.lines.push_back(line(2, 3.0f, polyline(f, dn, de, dn + len * std::cos(yaw), de + len * std::sin(yaw), 40)));
    }

    // Landmarks away from the roads: chimneys, cooling towers, water towers,
    // tanks, silos and masts.
    Stream lrnd{4};
    for (int i = 0; i < 40; ++i) {
        kvo::Landmark lm;
        lm.kind = i % 6;
        const double dn = (lrnd.below(30) - 15) * kBlock + 60 + (i % 3) * 7, de = (lrnd.below(70) - 35) * kBlock + 45;
        lm.x = f.n(dn);
        lm.y = f.e(de);
        lm.height = lrnd.uniform(25, 140);
        lm.radius = lm.kind == 1 ? 35 : (lm.kind == 3 ? 10 : 0);
        extras.landmarks.push_back(lm);
    }

    if (options.water_test) {
        const Frame frame = f;
        map.water_test = [frame](double north, double east) {
            const double dn = north - frame.cn, de = east - frame.ce;
            return near_river(frame, dn, de, 25) || near_lake(frame, dn, de, 0);
        };
    }
    return out;
}

}  // namespace zwtest
