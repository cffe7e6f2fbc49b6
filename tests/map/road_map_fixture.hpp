#pragma once
// Small builders for road-raster tests: lines, rectangles, buildings, ground
// areas and a synthetic map with every kind of content.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "map/road_map.hpp"
#include "map/road_paint.hpp"
#include "testing/road_lines.hpp"

namespace roadfix {

inline kvo::RoadLine line(std::uint8_t cls, float width, std::initializer_list<float> pts,
                          std::uint8_t lanes = 0, std::uint8_t oneway = 0) {
    return zwtest::road_line(cls, width, pts, {.lanes = lanes, .oneway = oneway});
}

inline kvo::Footprint ring(std::initializer_list<float> pts) {
    kvo::Footprint f;
    f.rings.push_back(pts);
    f.update_bounds();
    return f;
}

// Axis-aligned rectangle, north n0..n1, east e0..e1.
inline kvo::Footprint rect(float n0, float e0, float n1, float e1) {
    return ring({n0, e0, n0, e1, n1, e1, n1, e0});
}

inline kvo::Building building(const kvo::Footprint& f) {
    kvo::Building b;
    b.outline = std::make_shared<const kvo::Footprint>(f);
    b.height = 8.0f;
    return b;
}

inline kvo::GroundArea ground(const kvo::Footprint& f, std::uint8_t cls, std::uint8_t aux) {
    kvo::GroundArea g;
    g.footprint = f;
    g.ground_class = cls;
    g.aux = aux;
    return g;
}

// A small grid with all four planes at their start values.
inline kvo::RoadGrid grid(double north0, double east0, double cell, int size, bool fine = true) {
    kvo::RoadGrid g;
    g.north0 = north0;
    g.east0 = east0;
    g.cell = cell;
    g.size = size;
    const std::size_t n = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
    g.dist.assign(n, 255);
    g.cls.assign(n, 0);
    if (fine) {
        g.side.assign(n, 128);
        g.dir.assign(n, 0);
    }
    return g;
}

inline std::size_t at(const kvo::RoadGrid& g, int r, int c) {
    return static_cast<std::size_t>(r) * static_cast<std::size_t>(g.size) + static_cast<std::size_t>(c);
}

// Node (r, c) of the grid nearest to (north, east); the tests place
// geometry on whole metres so nodes fall exactly on points.
inline std::size_t node(const kvo::RoadGrid& g, double north, double east) {
    return at(g, static_cast<int>((north - g.north0) / g.cell + 0.5),
              static_cast<int>((east - g.east0) / g.cell + 0.5));
}

// Road lines in priority order, then all passes, as the build does on one thread.
inline void paint_all(kvo::RoadGrid& g, const std::vector<kvo::RoadLine>& lines,
                      const std::vector<kvo::Footprint>* water = nullptr,
                      const std::vector<kvo::Building>* buildings = nullptr) {
    kvo::road_paint::Work w;
    w.init(g.size);
    if (water) kvo::road_paint::paint_areas(g, w, *water, {});
    std::vector<int> order;
    for (int p = -1; p <= 6; ++p)
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (kvo::road_priority(lines[i].road_class) == p) order.push_back(static_cast<int>(i));
    kvo::road_paint::paint_roads(g, w, lines, order, 0, g.size - 1);
    kvo::road_paint::paint_fillets(g, w);
    if (buildings) kvo::road_paint::paint_buildings(g, *buildings, 0, g.size - 1);
}

// A map around the centre with roads of every class, a bend, a junction, a
// bridge over a lake, buildings (one standing in the lake), a parking lot and
// a pitch, some of it near the fine grid's edge and beyond it.
struct SyntheticMap {
    std::vector<kvo::RoadLine> lines;
    std::vector<kvo::Building> buildings;
    std::vector<kvo::Footprint> water;
    std::vector<kvo::GroundArea> ground;

    SyntheticMap(double cn, double ce) {
        const float n = static_cast<float>(cn), e = static_cast<float>(ce);
        lines.push_back(line(8, 12.0f, {n - 1400, e - 3, n + 1400, e + 7}, 4, 0));
        lines.push_back(line(1, 6.0f, {n + 50, e - 900, n + 48, e + 900}, 2, 1));
        lines.push_back(line(1, 5.0f, {n - 200, e + 100, n - 150, e + 160, n - 150, e + 300, n - 60, e + 330}));
        lines.push_back(line(2, 4.0f, {n + 300, e - 300, n + 420, e - 120, n + 700, e - 118}));
        lines.push_back(line(3, 2.0f, {n - 40, e - 500, n + 40, e + 520}));
        lines.push_back(line(4, 3.0f, {n - 1600, e + 1240, n + 1600, e + 1265}));
        lines.push_back(line(5, 7.0f, {n - 600, e - 1700, n - 590, e + 1700}));
        lines.push_back(line(7, 9.0f, {n, e, n + 100, e + 100}));   // never painted
        lines.push_back(line(0, 9.0f, {n, e, n - 100, e + 100}));   // never painted
        lines.push_back(line(9, 8.0f, {n - 900, e + 400, n - 900, e + 700}));  // bridge over the lake
        lines.push_back(line(8, 10.0f, {n - 880, e + 380, n - 880, e + 720}, 3, 0));  // road across the lake
        lines.push_back(line(1, 4.0f, {n + 1, e + 1}));  // a single point paints nothing

        water.push_back(rect(n - 1000, e + 450, n - 800, e + 650));
        kvo::Footprint lake_with_island = rect(n + 900, e - 1100, n + 1300, e - 700);
        lake_with_island.rings.push_back({n + 1000, e - 1000, n + 1000, e - 900, n + 1100, e - 900});
        lake_with_island.update_bounds();
        water.push_back(lake_with_island);

        for (int i = 0; i < 12; ++i) {
            const float bn = n + 100 + 30 * i, be = e + 20;
            buildings.push_back(building(rect(bn, be, bn + 12, be + 9)));
        }
        buildings.push_back(building(rect(n - 950, e + 500, n - 940, e + 515)));  // in the lake
        buildings.push_back(building(ring({n - 300, e - 300, n - 280, e - 260, n - 320, e - 250})));
        buildings.push_back(building(rect(n + 1245, e + 1245, n + 1260, e + 1260)));  // across the fine edge

        ground.push_back(ground_area(rect(n + 200, e + 200, n + 260, e + 280), 10, 3));
        ground.push_back(ground_area(rect(n - 400, e - 700, n - 300, e - 640), 11, 13));
        ground.push_back(ground_area(rect(n + 5, e + 60, n + 30, e + 80), 12, 0));
    }

private:
    static kvo::GroundArea ground_area(const kvo::Footprint& f, std::uint8_t c, std::uint8_t aux) {
        return roadfix::ground(f, c, aux);
    }
};

}  // namespace roadfix
