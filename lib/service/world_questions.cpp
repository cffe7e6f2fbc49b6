#include "service/world_questions.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "service/patch_query.hpp"
#include "service/world_raycast.hpp"

namespace kvo::world_service {

namespace {

// The node nearest to `v` on a lattice starting at `first` with spacing
// `step`, clamped to [lo, hi]; the caller gives a `v` inside the region.
std::int64_t nearest_node(double v, double first, double step, std::int64_t lo, std::int64_t hi) {
    const double r = std::round((v - first) / step);
    if (!(r >= static_cast<double>(lo))) return lo;  // also a NaN
    if (!(r <= static_cast<double>(hi))) return hi;
    return static_cast<std::int64_t>(r);
}

}  // namespace

double round_centimetre(double v) { return std::round(v * 100.0) / 100.0; }

std::optional<nlohmann::json> ground_grid(const WorldPatch& patch, double north, double east, double radius) {
    const std::int64_t count = patch.size;
    const double step = patch.step;
    if (count < 2 || !(step > 0) || !std::isfinite(step)) return std::nullopt;
    if (patch.down.size() < static_cast<std::size_t>(count) * static_cast<std::size_t>(count)) return std::nullopt;
    if (!(radius >= 0)) return std::nullopt;  // negative or not a number

    // The wanted half-width in nodes, capped before it becomes an integer.
    const double wanted = std::ceil(radius / step);
    const std::int64_t m =
        static_cast<std::int64_t>(std::min({wanted, static_cast<double>((count - 1) / 2),
                                            static_cast<double>(kGroundGridMaxHalf)}));

    const double half = static_cast<double>(count - 1) * 0.5 * step;
    const double south = patch.n0 - half, west = patch.e0 - half;
    // The grid lies wholly inside the region: near an edge it shifts inward.
    const std::int64_t r0 = nearest_node(north, south, step, m, count - 1 - m);
    const std::int64_t c0 = nearest_node(east, west, step, m, count - 1 - m);

    nlohmann::json down = nlohmann::json::array();
    auto& values = down.get_ref<nlohmann::json::array_t&>();
    values.reserve(static_cast<std::size_t>((2 * m + 1) * (2 * m + 1)));
    for (std::int64_t r = r0 - m; r <= r0 + m; ++r)
        for (std::int64_t c = c0 - m; c <= c0 + m; ++c)
            values.emplace_back(round_centimetre(patch.down[static_cast<std::size_t>(r * count + c)]));

    nlohmann::json grid = nlohmann::json::object();
    grid["n0"] = south + static_cast<double>(r0) * step;
    grid["e0"] = west + static_cast<double>(c0) * step;
    grid["step"] = step;
    grid["size"] = static_cast<std::int64_t>(2 * m + 1);
    grid["down"] = std::move(down);
    return grid;
}

// ---- The store's questions: each records its point as a use of the region
// that answers it, or as a wanted place where none is held ----

std::optional<double> PatchQuery::height(double north, double east) const {
    const auto region = region_at(north, east);
    record_question(north, east, region);
    if (!region || !region->terrain) return std::nullopt;
    return region->terrain->sample(north, east).height;
}

std::optional<RayHit> PatchQuery::raycast(const Vec3& from, const Vec3& to) const {
    // The start point alone chooses the region.
    const auto region = region_at(from.x, from.y);
    record_question(from.x, from.y, region);
    if (!region || !region->patch || !region->terrain) return flat_raycast(from, to);
    return world_raycast(*region->patch, *region->terrain, from, to);
}

std::optional<nlohmann::json> PatchQuery::ground(double north, double east, double radius) const {
    const auto region = region_at(north, east);
    record_question(north, east, region);
    if (!region || !region->patch) return std::nullopt;
    return ground_grid(*region->patch, north, east, radius);
}

}  // namespace kvo::world_service
