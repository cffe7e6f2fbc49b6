/*
 * Reads the far boxes inside a latitude and longitude range. far_records walks the blocks that the
 * range touches, parse_far_cell unpacks each cell found there, and the items' cell fractions
 * become degrees before the exact range test.
 */
#include "model/far_records.hpp"

#include "model/level_blocks.hpp"
#include "model/level_data.hpp"

namespace kvo {

namespace {
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift; as a plain int, a top byte of 128 or more would not fit
// after << 24.
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
}  // namespace

std::vector<FarItem> parse_far_cell(world_format::ByteView cell) {
    std::vector<FarItem> items;
    if (cell.size() < 4) return items;
    // Held in 64 bits so that 4 + 12 * n cannot wrap round and match a short cell.
    const std::uint64_t n = u32(cell.data());
    // The count must account for every byte; checked before anything is allocated.
    if (n == 0 || cell.size() != 4 + 12 * n) return items;
    items.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint8_t* p = cell.data() + 4 + 12 * k;
        items.push_back(FarItem{u16(p), u16(p + 2), u16(p + 4), u16(p + 6), u16(p + 8), p[10], p[11]});
    }
    return items;
}

std::vector<LevelData::FarBox> LevelData::far_records(double lat_south, double lat_north, double lon_west,
                                                      double lon_east) const {
    const level_blocks::Box box{lat_south, lat_north, lon_west, lon_east};
    std::vector<FarBox> out;
    level_blocks::walk_box(farx_blocks, box, [&](const Layer& file, int r, int c) {
        const auto bytes = read_cell(file, r, c);
        if (!bytes) return;
        const double inv = 1.0 / file.cells_per_degree;
        for (const FarItem& it : parse_far_cell(*bytes)) {
            // y is a fraction of the cell: with 4 cells per degree, r = 2 and y = 32768 give 2.5 /
            // 4 = 0.625 degrees north of file.south.
            const double lat = (it.y * 0x1p-16 + r) * inv + file.south;
            const double lon = (it.x * 0x1p-16 + c) * inv + file.west;
            // Cells on the rim reach beyond the box, so each item is tested itself.
            if (!box.contains(lat, lon)) continue;
            out.push_back(FarBox{lat, lon, it.size_a, it.size_b, it.size_c, it.angle, it.style});
        }
    });
    return out;
}

}  // namespace kvo
