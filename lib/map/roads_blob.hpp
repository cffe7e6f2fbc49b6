#pragma once
// The roads blob "ZMBR": both grids of a region's road raster, each plane a
// zlib stream, as the viewer hands it to the engine's scripts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "map/road_map.hpp"

namespace kvo {

struct WorldPatch;  // model/world_patch.hpp

// The blob of the region's road raster (a null region, or one without a
// raster, gives the 12-byte header with grid count 0). Throws
// std::runtime_error when a section cannot be compressed: a blob with a
// silently empty section would read as a region without roads.
std::vector<std::uint8_t> roads_wire(const WorldPatch* patch, std::uint32_t serial);

namespace roads_wire_detail {

// Compresses `size` bytes into `out` (replacing it); false on failure.
using Compressor = std::function<bool(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out)>;

// zlib compress2 at level 1, output sized by compressBound.
bool zlib_level1(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

// The blob of one road raster (null: no raster) with the given compressor.
std::vector<std::uint8_t> encode(const RoadMap* map, std::uint32_t serial, const Compressor& compress);

}  // namespace roads_wire_detail
}  // namespace kvo
