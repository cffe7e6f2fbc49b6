// The JSON form of a terrain grid: refused with invalid_argument, or a grid
// that samples without fault.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "model/terrain.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        kvo::TerrainGrid g = kvo::terrain_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
        kvo::Terrain t(g);
        (void)t.sample(g.n0, g.e0);
        (void)t.sample(g.n0 + g.step * 0.5, g.e0 - g.step * 0.5);
        (void)kvo::encode_terrain(&g, 1);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
