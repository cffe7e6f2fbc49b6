/*
 * Turns the placed rocks near a centre into collision solids. An update that finds a rebuild due
 * walks the 10 m cells and then the 2.5 m cells, and appends each accepted rock to three lists in
 * step, so one index means the same rock in all of them. The ids come from the cell indices, which
 * lets a rock keep its id from one rebuild to the next.
 */
#include "nature/rock_solids.hpp"

#include <algorithm>
#include <cmath>

#include "model/geo.hpp"
#include "nature/rock_library.hpp"

namespace kvo {

namespace {

// Going through the unsigned 32-bit type and the mask keeps a negative index out of the
// neighbouring fields: column -1 becomes 0xFFFFFFF.
std::uint64_t rock_id(std::uint64_t top, std::int32_t col, std::int32_t row) {
    constexpr std::uint64_t mask = (1ull << 28) - 1;
    return (top << 56) | ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(col)) & mask) << 28) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) & mask);
}

}  // namespace

std::uint64_t large_rock_id(std::int32_t col, std::int32_t row) { return rock_id(kSolidIdRockLarge, col, row); }

std::uint64_t small_rock_id(std::int32_t col, std::int32_t row) { return rock_id(kSolidIdRockSmall, col, row); }

SolidObject rock_solid(const Rock& rock, std::uint64_t id) {
    SolidObject s;
    s.id = id;
    const std::vector<RockModel>& lib = rock_library();
    if (rock.variant < 0 || static_cast<std::size_t>(rock.variant) >= lib.size()) return s;
    const RockModel& m = lib[static_cast<std::size_t>(rock.variant)];
    const double hs = rock.hscale, vs = rock.vscale;
    // From the viewer's axes to north, east, down.
    s.x = -rock.z;
    s.y = rock.x;
    // The lowest point of the rock, with down positive; the height counts upward from it. An
    // origin 100 m up with bottom 0.4 and vs = 2 gives -99.2.
    s.z = m.bottom * vs - rock.y;
    s.radius = m.radius * hs;
    s.height = (m.bottom + m.top) * vs;
    const double c = std::cos(rock.yaw), sn = std::sin(rock.yaw);
    std::vector<HullPlane> hull;
    hull.reserve(m.planes.size());
    for (const HullPlane& p : m.planes) {
        // The inverse-transposed scale keeps the planes exact under unequal scales.
        const double u = (p.nx / hs) * c - (p.ny / hs) * sn;
        const double v = (p.nx / hs) * sn + (p.ny / hs) * c;
        const double w = p.nz / vs;
        // Scaling changes the normal's length, so normal and distance are both divided by it. A
        // plane (0, 0, 1) at 0.7 with vs = 2 has L = 0.5 and ends up 1.4 below the origin; the
        // other terms of the distance move it to the rock's place.
        const double L = std::sqrt(u * u + v * v + w * w);
        hull.push_back({u / L, v / L, w / L, (u / L) * (-rock.z) + (v / L) * rock.x + (w / L) * (-rock.y) + p.d / L, 0});
    }
    s.convexes.push_back(std::move(hull));
    return s;
}

void RockSolids::update(const Vec3& c, const Terrain& terrain, double radius) {
    if (!begin_rebuild(c, radius)) return;
    // Must be read before the lists are cleared: going from some solids to none is also a change.
    const bool had = !solids_.empty();
    solids_.clear();
    rocks.clear();
    ids.clear();
    const double n = c.x, e = c.y;
    // A damaged centre or radius finds nothing rather than scanning an unbounded range.
    if (enabled_ && data_ && terrain.size > 1 && std::isfinite(n) && std::isfinite(e) && !std::isnan(radius)) {
        const WorldPatch& patch = *data_;
        const double R = std::min(radius, 160.0) + 2 + 3;
        Rock rock;
        const auto index = [](double v) { return static_cast<std::int64_t>(safe_floor_i64(v)); };
        // Rows run along z = -north, hence the swapped signs of n. The 30 m margin covers the
        // reach allowed below, which is less than 14 * 1.5 = 21 m.
        for (std::int64_t j = index((-n - R - 30) / 10), j1 = index((R - n + 30) / 10); j <= j1; ++j)
            for (std::int64_t i = index((e - R - 30) / 10), i1 = index((e + R + 30) / 10); i <= i1; ++i) {
                rock = Rock{};
                const auto ci = static_cast<std::int32_t>(i), cj = static_cast<std::int32_t>(j);
                if (!large_rock(patch, terrain, ci, cj, rock)) continue;
                // A large rock counts when its body may reach into the circle, not only its
                // origin: with hscale 10 it is kept up to 15 m beyond R.
                if (!(std::hypot(rock.x - e, rock.z + n) <= rock.hscale * 1.5 + R)) continue;
                rocks.push_back(rock);
                ids.push_back(large_rock_id(ci, cj));
                solids_.push_back(rock_solid(rock, ids.back()));
            }
        for (std::int64_t j = index((-n - R) / 2.5), j1 = index((R - n) / 2.5); j <= j1; ++j)
            for (std::int64_t i = index((e - R) / 2.5), i1 = index((e + R) / 2.5); i <= i1; ++i) {
                rock = Rock{};
                const auto ci = static_cast<std::int32_t>(i), cj = static_cast<std::int32_t>(j);
                if (!small_rock(patch, terrain, ci, cj, rock)) continue;
                if (!(2 * rock.hscale >= 0.5)) continue;  // too small to collide with
                if (!(std::hypot(rock.x - e, rock.z + n) <= R)) continue;
                rocks.push_back(rock);
                ids.push_back(small_rock_id(ci, cj));
                solids_.push_back(rock_solid(rock, ids.back()));
            }
    }
    if (had || !solids_.empty()) ++generation_;
}

}  // namespace kvo
