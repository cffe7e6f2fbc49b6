#pragma once
// Small regions for the forest, house and rock tests: flat or evenly sloped
// ground of one cover class, an optional zone grid and road raster.
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "map/road_map.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"

namespace zwnature {

// A region of n x n nodes `step` apart around (0, 0), one cover class
// everywhere, ground rising eastwards with the given slope in degrees.
inline std::shared_ptr<kvo::WorldPatch> region(std::uint8_t cover, double slope_deg = 0, int n = 81,
                                               double step = 15, std::uint8_t zone = 15) {
    auto p = std::make_shared<kvo::WorldPatch>();
    p->step = step;
    p->size = n;
    const double g = std::tan(slope_deg * 3.141592653589793 / 180.0);
    const double h = (n - 1) * step / 2;
    p->down.resize(static_cast<std::size_t>(n) * n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) p->down[static_cast<std::size_t>(r) * n + c] = -g * (c * step - h);
    p->k = 1;
    if (cover) p->cover.assign(static_cast<std::size_t>(n) * n, cover);
    if ((n - 1) % 16 == 0) {
        const int zn = (n - 1) / 16 + 1;
        p->zones.assign(static_cast<std::size_t>(zn) * zn, zone);
    }
    return p;
}

inline kvo::Terrain terrain_of(const kvo::WorldPatch& p) { return kvo::Terrain(p.n0, p.e0, p.step, p.size, p.down); }

// A road raster of one distance byte everywhere (coarse grid only).
inline std::shared_ptr<const kvo::RoadMap> raster(std::uint8_t dist, double half = 700) {
    auto m = std::make_shared<kvo::RoadMap>();
    const int n = static_cast<int>(2 * half / 4) + 1;
    m->coarse.north0 = -half;
    m->coarse.east0 = -half;
    m->coarse.cell = 4;
    m->coarse.size = n;
    m->coarse.dist.assign(static_cast<std::size_t>(n) * n, dist);
    m->coarse.cls.assign(static_cast<std::size_t>(n) * n, dist == 255 ? 0 : 1);
    return m;
}

}  // namespace zwnature
