#pragma once
// A small published region made in code for the world-query and traffic
// tests: 65 x 65 nodes 10 m apart on a tilted plane, a cover grid with woods,
// built-up land, grass, shrubs, bare rock and mangroves, a grid of main roads with
// junctions in the built-up quarter, a railway with a siding and a platform
// that a road crosses at grade, a few buildings, street props of three types,
// and the car and train networks built from it as a publication does.
#include <cmath>
#include <memory>
#include <vector>

#include "map/road_map.hpp"
#include "model/building.hpp"
#include "model/cover_class.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "nature/street_props.hpp"
#include "structures/bridges.hpp"
#include "traffic/rail_traffic.hpp"
#include "traffic/road_traffic.hpp"
#include "testing/road_lines.hpp"

namespace qfx {

inline constexpr int kSize = 65;
inline constexpr double kStep = 10.0;

// Metres down at (north, east): a plane with fractional values everywhere.
inline double plane_down(double north, double east) { return 1.23456 + 0.0123 * north - 0.0071 * east; }

inline kvo::RoadLine line(std::uint8_t cls, std::vector<float> pts, std::uint8_t track_kind = 0) {
    return zwtest::road_line(cls, cls == 4 ? 1.5f : 8.0f, std::move(pts), {.track_kind = track_kind});
}

// Main roads (class 8): a 3 x 3 grid with junctions at every crossing in the
// built-up quarter, and a north-south road at east -100 over the railway.
// Railway (class 4) along north -50, split at east 0 where a siding leaves,
// long enough beyond the region for moving trains (one per 3 km of line).
inline std::vector<kvo::RoadLine> region_lines() {
    std::vector<kvo::RoadLine> out;
    for (float a : {100.0f, 200.0f, 300.0f}) {
        out.push_back(line(8, {a, 0, a, 100, a, 200, a, 300}));
        out.push_back(line(8, {0, a, 100, a, 200, a, 300, a}));
    }
    out.push_back(line(8, {-300, -100, -150, -100, 0, -100, 100, -100}));
    out.push_back(line(4, {-50, -2800, -50, -150, -50, 0}));
    out.push_back(line(4, {-50, 0, -50, 150, -50, 2800}));
    out.push_back(line(4, {-50, 0, -40, 40, -40, 250}, 1));  // siding
    return out;
}

inline kvo::Building box(double n, double e, double half, float height) {
    auto fp = std::make_shared<kvo::Footprint>();
    const float n0 = static_cast<float>(n - half), n1 = static_cast<float>(n + half);
    const float e0 = static_cast<float>(e - half), e1 = static_cast<float>(e + half);
    fp->rings = {{n0, e0, n0, e1, n1, e1, n1, e0}};
    fp->update_bounds();
    kvo::Building b;
    b.outline = fp;
    b.height = height;
    return b;
}

struct Region {
    std::shared_ptr<kvo::WorldPatch> patch;
    std::shared_ptr<const kvo::Terrain> terrain;
};

inline Region make_region() {
    auto p = std::make_shared<kvo::WorldPatch>();
    p->n0 = 0;
    p->e0 = 0;
    p->step = kStep;
    p->size = kSize;
    const double half = (kSize - 1) * kStep / 2;
    p->down.resize(kSize * kSize);
    p->cover.resize(kSize * kSize);
    p->k = 1;
    for (int r = 0; r < kSize; ++r) {
        for (int c = 0; c < kSize; ++c) {
            const double n = -half + r * kStep, e = -half + c * kStep;
            p->down[r * kSize + c] = plane_down(n, e);
            std::uint8_t cls = kvo::cover_class::grass;
            if (n >= 0) cls = e < 0 ? kvo::cover_class::trees : kvo::cover_class::built_up;
            else if (e >= 0) cls = e < 80 ? kvo::cover_class::shrubs : e < 160 ? kvo::cover_class::bare : kvo::cover_class::mangroves;
            p->cover[r * kSize + c] = cls;
        }
    }
    p->set_buildings({box(150, 150, 10, 12.0f), box(250, 50, 8, 6.0f), box(50, 250, 12, 25.0f)});
    p->roads = std::make_shared<const kvo::RoadMap>(
        kvo::RoadMap::build(region_lines(), 0, 0, half, &p->buildings->buildings, nullptr, nullptr, 1));
    std::vector<kvo::StreetProp> props;
    for (int k = 0; k < 6; ++k) {
        kvo::StreetProp s;
        s.type = static_cast<std::uint8_t>(k % 3);
        s.variant = static_cast<std::uint8_t>(k % 2);
        s.north = 105.0f + 10.0f * k;
        s.east = 20.0f + 3.0f * k;
        s.down = static_cast<float>(plane_down(s.north, s.east));
        s.yaw = 0.3f * k;
        s.variation = 0.1f * k;
        s.size = 1.0f + 0.5f * k;
        props.push_back(s);
    }
    p->props = std::make_shared<const kvo::StreetPropSet>(std::move(props));
    p->stations = {{-45.0f, 200.0f}};
    p->platforms = {{-45.0f, 150.0f, -45.0f, 250.0f}};
    Region out;
    out.terrain = std::make_shared<const kvo::Terrain>(static_cast<const kvo::TerrainGrid&>(*p));
    out.patch = std::move(p);
    return out;
}

// A bridge deck carrying a road 8 m above the ground, rising 1 m per 10 m.
inline kvo::DeckLine bridge() {
    kvo::DeckLine d;
    d.line = line(8, {-250, 100, -250, 150, -250, 200});
    d.line.bridge_layer = 1;
    d.heights = {8.0, 13.0, 18.0};
    return d;
}

// The car and train networks of a publication: trains first, then the cars,
// then the cars linked to the rail network's level crossings.
struct Networks {
    kvo::RoadTraffic cars;
    kvo::RailTraffic trains;
};

inline Networks make_networks(const kvo::WorldPatch& p, std::vector<kvo::DeckLine> bridges = {bridge()}) {
    Networks n;
    n.trains.build(*p.roads, bridges, p.stations, p.platforms);
    n.cars.build(*p.roads, bridges);
    n.cars.link_crossings(n.trains.crossing_points());
    return n;
}

}  // namespace qfx
