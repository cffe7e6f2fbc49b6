/*
 * Joins building outlines from the loaded tiles to the buildings a region already has.
 * region_buildings gathers the raw outlines, in degrees, of the buildings cells that meet a box.
 * merge_buildings turns such outlines into metres around origin, drops those that are not finite,
 * too small, too large or touching a building held before, and appends the rest. The tests run in
 * parallel blocks, yet the order of the outlines is kept.
 */
#include "loader/merge_buildings.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <tuple>

#include "loader/world_loader.hpp"
#include "model/elevation.hpp"
#include "util/parallel.hpp"

namespace kvo {

namespace {

constexpr double kMinArea = 8.0;       // square metres
constexpr double kMaxArea = 200000.0;  // square metres
constexpr unsigned kCellZoom = 14;     // the cells of the buildings layer
constexpr std::uint32_t kCellsPerPack = 32;
constexpr std::uint8_t kOutlineKind = 1;

// Ground for a building set that serves only as a neighbourhood index.
class Flat : public TerrainHeight {
public:
    double height(double, double) const override { return 0.0; }
    int koppen(double, double) const override { return 0; }
};

bool any_point_in(const std::vector<float>& ring, const Footprint& fp) {
    for (std::size_t i = 0; i + 1 < ring.size(); i += 2)
        if (fp.contains(ring[i], ring[i + 1])) return true;
    return false;
}

// Tests points only, centres first and then the corners of the first rings, each way round, so
// that a small outline inside a large one is found from either side. outline must have a ring;
// other may have none.
bool touches(const Footprint& outline, double cx, double cy, const Footprint& other) {
    if (other.contains(cx, cy)) return true;
    double ox = 0, oy = 0;
    other.centroid(ox, oy);
    if (outline.contains(ox, oy)) return true;
    if (any_point_in(outline.rings[0], other)) return true;
    return !other.rings.empty() && any_point_in(other.rings[0], outline);
}

// A given height counts only strictly between 2 and 400; anything else, NaN included, falls back
// on the area: height 0 over 100 square metres gives 5.0.
float height_of(const RawBuilding& raw, double area) {
    if (raw.height > 2.0 && raw.height < 400.0) return static_cast<float>(raw.height);
    if (area < 60.0) return 3.2f;
    if (area < 250.0) return 5.0f;
    return 7.0f;
}

}  // namespace

void merge_buildings(std::vector<Building>& buildings, const std::vector<RawBuilding>& outlines,
                     const GeoPoint& origin, int threads) {
    if (outlines.empty()) return;
    const Flat flat;
    // Only the buildings held before the merge are asked: outlines that join
    // are not put into the set.
    const BuildingSet existing(std::vector<Building>(buildings), flat, threads);
    const double cos_lat = std::cos(origin.lat * kPi / 180.0);
    // Each outline is tested on its own, in blocks side by side; the joined
    // ones are appended in the outlines' order.
    constexpr std::size_t kBlock = 512;
    // Rounded up: 1000 outlines make 2 blocks, the second with 488.
    const std::size_t blocks = (outlines.size() + kBlock - 1) / kBlock;
    // Each block writes only its own slot, so the threads need no lock.
    std::vector<std::vector<Building>> joined_blocks(blocks);
    parallel_rows(static_cast<int>(blocks), threads, [&](int block) {
        std::vector<Building>& joined_here = joined_blocks[static_cast<std::size_t>(block)];
        std::vector<std::int32_t> near;
        const std::size_t end = std::min(outlines.size(), (static_cast<std::size_t>(block) + 1) * kBlock);
        for (std::size_t o = static_cast<std::size_t>(block) * kBlock; o < end; ++o) {
            const RawBuilding& raw = outlines[o];
            auto fp = std::make_shared<Footprint>();
            std::vector<float>& ring = fp->rings.emplace_back();
            ring.reserve(raw.ring.size() * 2);
            bool finite = true;
            for (const GeoPoint& p : raw.ring) {
                // x runs north and y east, in metres from origin; cos_lat shrinks degrees of
                // longitude to their width at the origin's latitude.
                const double x = (p.lat - origin.lat) * kMetresPerDegree;
                const double y = cos_lat * (p.lon - origin.lon) * kMetresPerDegree;
                finite = finite && std::isfinite(x) && std::isfinite(y);
                ring.push_back(static_cast<float>(x));
                ring.push_back(static_cast<float>(y));
            }
            if (!finite) continue;
            fp->update_bounds();
            const double area = fp->area();
            // Negated so that a NaN area is dropped as well.
            if (!(area >= kMinArea && area <= kMaxArea)) continue;
            double cx = 0, cy = 0;
            fp->centroid(cx, cy);
            // Half the diagonal of the bounds: a 30 by 40 outline gives 25. It reads the bounds,
            // so update_bounds must have run.
            const double radius = 0.5 * std::hypot(fp->max_x - fp->min_x, fp->max_y - fp->min_y);
            bool dropped = false;
            existing.near(cx, cy, radius, near);
            for (const std::int32_t i : near) {
                const Building& b = existing.buildings[static_cast<std::size_t>(i)];
                if (b.outline && touches(*fp, cx, cy, *b.outline)) {
                    dropped = true;
                    break;
                }
            }
            if (dropped) continue;
            Building joined;
            joined.height = height_of(raw, area);
            joined.outline = std::move(fp);
            joined.imported = 1;
            joined.kind = kOutlineKind;
            joined_here.push_back(std::move(joined));
        }
    });
    for (std::vector<Building>& part : joined_blocks)
        buildings.insert(buildings.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
}

std::vector<RawBuilding> WorldLoader::region_buildings(double south, double north, double west, double east) const {
    std::vector<RawBuilding> out;
    if (buildings_source.id.empty()) return out;
    if (!std::isfinite(south) || !std::isfinite(north) || !std::isfinite(west) || !std::isfinite(east)) return out;
    double fx0 = 0, fy0 = 0, fx1 = 0, fy1 = 0;
    // Tile rows count from north to south, so the north-west corner gives the lowest column and
    // row and the south-east corner the highest.
    tile_xy(north, west, kCellZoom, fx0, fy0);
    tile_xy(south, east, kCellZoom, fx1, fy1);
    // Truncated as doubles, so a far-off longitude never overflows a conversion.
    const double x0 = std::trunc(fx0), x1 = std::trunc(fx1), y0 = std::trunc(fy0), y1 = std::trunc(fy1);

    // Pack row, pack column, row, column: the order the packs keep their cells in.
    using Order = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
    // The key sorts pack by pack: with 32 cells a side, cell x 40, y 0 has pack column 1 and
    // follows x 0, y 31 in pack column 0. The pointers refer into loaded_tiles and are used before
    // the call returns.
    std::map<Order, const world_data::BuildingCell*> cells;
    for (const auto& tile : loaded_tiles) {
        if (!tile) continue;
        for (const world_data::BuildingCell& c : tile->buildings) {
            if (c.x < x0 || c.x > x1 || c.y < y0 || c.y > y1) continue;
            // The first tile that carries a cell gives it.
            cells.emplace(Order{c.y / kCellsPerPack, c.x / kCellsPerPack, c.y, c.x}, &c);
        }
    }
    // Cells are copied whole, so outlines beyond the box but in a cell it meets are included.
    for (const auto& [order, cell] : cells) out.insert(out.end(), cell->buildings.begin(), cell->buildings.end());
    return out;
}

}  // namespace kvo
