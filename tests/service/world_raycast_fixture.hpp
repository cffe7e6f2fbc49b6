#pragma once
// Regions for the raycast, question and feed tests: flat ground with or
// without cover, the solid-feed tests' mixed region, and helpers that find a
// tree or a house standing in a region.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/building.hpp"
#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "testing/forest_fixture.hpp"
#include "nature/houses.hpp"
#include "nature/solid_feed_fixture.hpp"
#include "nature/tree_placement.hpp"
#include "service/world_raycast.hpp"

namespace rayfix {

// Flat ground at down `down`, n x n nodes 15 m apart around (0, 0), no cover.
inline std::shared_ptr<kvo::WorldPatch> flat(int n = 81, double down = 0.0) {
    auto p = zwnature::region(0, 0, n);
    for (double& v : p->down) v = down;
    return p;
}

// Flat ground at 0 with tree cover west of east 0 and built-up land east of it.
inline std::shared_ptr<kvo::WorldPatch> forest_and_town() {
    auto p = zwnature::region(10, 0, 81);
    const int n = 81;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) p->cover[static_cast<std::size_t>(r) * n + c] = c * 15.0 - 600.0 < 0 ? 10 : 50;
    return p;
}

// One tree: the foot of its trunk and its kind and height.
struct Tree {
    double north = 0, east = 0, ground = 0, height = 0, radius = 0;
    std::int32_t kind = 0;
};

// A tree at least `min_height` tall near (north, east), scanning cells
// outwards, with no other tree within `clear` metres of it.
inline std::optional<Tree> find_tree(const kvo::WorldPatch& p, const kvo::Terrain& t, double north, double east,
                                     double min_height = 4.0, double clear = 6.0) {
    const auto i0 = static_cast<std::int32_t>(std::floor(-north / 5));
    const auto j0 = static_cast<std::int32_t>(std::floor(east / 5));
    for (int ring = 0; ring < 40; ++ring)
        for (std::int32_t i = i0 - ring; i <= i0 + ring; ++i)
            for (std::int32_t j = j0 - ring; j <= j0 + ring; ++j) {
                if (std::abs(i - i0) != ring && std::abs(j - j0) != ring) continue;
                const kvo::TreeCell c = kvo::tree_at_cell(p, j, i);
                if (c.kind == 0 || c.height < min_height) continue;
                bool alone = true;
                for (int di = -2; di <= 2 && alone; ++di)
                    for (int dj = -2; dj <= 2 && alone; ++dj) {
                        if (di == 0 && dj == 0) continue;
                        const kvo::TreeCell o = kvo::tree_at_cell(p, j + dj, i + di);
                        if (o.kind != 0 && std::hypot(o.x - c.x, o.z - c.z) < clear) alone = false;
                    }
                if (!alone) continue;
                return Tree{-c.z, c.x, t.sample(-c.z, c.x).height, c.height, kvo::tree_trunk_radius(c.kind, c.height),
                            c.kind};
            }
    return std::nullopt;
}

// The houses within `radius` of (north, east).
inline std::vector<kvo::House> houses_near(const std::shared_ptr<kvo::WorldPatch>& p, const kvo::Terrain& t,
                                           double north, double east, double radius) {
    kvo::Houses h;
    h.set_data(p);
    h.update(kvo::vec3(north, east, 0), t, radius);
    return h.items;
}

}  // namespace rayfix
