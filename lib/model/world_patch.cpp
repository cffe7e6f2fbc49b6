/*
 * Looks up the land-cover class nearest to a point on the region's square grid, answering 0 for a
 * point outside it or a grid whose stored size does not fit.
 */
#include "model/world_patch.hpp"

#include <cmath>

namespace kvo {

std::uint8_t WorldPatch::cover_nearest(double north, double east) const {
    const std::int64_t n = size;
    if (n <= 1 || k <= 0 || !std::isfinite(north) || !std::isfinite(east)) return 0;
    // With n = 17 and k = 2, F is 32 intervals, so the grid needs 33 * 33 = 1089 classes.
    const std::int64_t F = static_cast<std::int64_t>(k) * (n - 1);
    if (F >= (std::int64_t{1} << 31) ||
        cover.size() != static_cast<std::uint64_t>(F + 1) * static_cast<std::uint64_t>(F + 1))
        return 0;
    const double half = (n - 1) * step / 2.0;
    if (!(std::fabs(north - n0) <= half) || !(std::fabs(east - e0) <= half)) return 0;
    const double s = step / k;
    const std::int64_t row = nearest_lattice_line(north, n0 - half, s, F);
    const std::int64_t col = nearest_lattice_line(east, e0 - half, s, F);
    return cover[static_cast<std::size_t>(row * (F + 1) + col)];
}

}  // namespace kvo
