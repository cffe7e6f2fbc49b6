#include "nature/cell_hash.hpp"

#include "util/noise.hpp"

namespace kvo {

double forest_density(double x, double z) {
    // Warp by a field of 90 m features, up to 60 m each way.
    const double wx = value_noise(x / 90, z / 90, 126);
    const double wz = value_noise(x / 90, z / 90, 127);
    const double X = (wx - 0.5) * 120 + x;
    const double Z = (wz - 0.5) * 120 + z;
    // Two octaves on axes turned apart, so no grid direction shows.
    const double e = value_noise((0.891 * X + 0.454 * Z) / 140, (0.891 * Z - 0.454 * X) / 140, 122);
    const double f = value_noise((0.819 * X - 0.574 * Z) / 47, (0.819 * Z + 0.574 * X) / 47, 128);
    // Fine detail on the unwarped point.
    const double d = value_noise(0.25 * x, 0.25 * z, 129);
    return (d - 0.5) * 0.36 + (1.25 * (0.7 * (e - 0.5) + 0.3 * (f - 0.5)) + 0.5);
}

}  // namespace kvo
