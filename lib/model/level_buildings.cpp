#include <set>

#include "buildings_generated.h"
#include "model/feature_kinds.hpp"
#include "model/level_blocks.hpp"
#include "model/level_blocks_detail.hpp"

namespace kvo {

namespace wf = world_format;
namespace lb = level_blocks;

namespace {
// A store into a cache holding more entries than this empties it first.
constexpr std::size_t kBuildingCacheLimit = 12;
}  // namespace

std::vector<LevelData::BuildingShape> level_blocks::decode_buildings(ByteView bytes, const CellFrame& frame,
                                                                     int threads) {
    const detail::AlignedCell cell(bytes);
    const auto* root = cell.root<fb::BuildingBlock>(fb::BuildingBlockIdentifier());
    if (!root || !root->features()) return {};
    const auto* features = root->features();
    return detail::decode_rows<LevelData::BuildingShape>(
        features->size(), threads, [&](int k) -> std::optional<LevelData::BuildingShape> {
            const fb::BuildingFeature* f = features->Get(static_cast<flatbuffers::uoffset_t>(k));
            const std::uint32_t kind = wf::normalize_kind(f->kind());
            if (kind == 0) return std::nullopt;
            LevelData::BuildingShape s;
            s.id = f->id();
            s.kind = static_cast<std::int32_t>(kind);
            s.height = f->height();
            s.min_height = f->min_height();
            s.levels = f->levels();
            s.from_pack = (s.id >> 56) == 4;
            s.aux_flag = f->aux_flag() != 0;
            // Non-finite heights are damage, not values to carry on.
            if (!std::isfinite(s.height) || !std::isfinite(s.min_height)) return std::nullopt;
            auto g = detail::geometry_of(f->geometry());
            if (!g || g->parts.empty() || g->parts[0].size() < 3) return std::nullopt;
            s.rings.reserve(g->parts.size());
            for (const auto& part : g->parts) s.rings.push_back(frame.to_degrees(part));
            return s;
        });
}

std::vector<LevelData::BuildingShape> LevelData::buildings(double lat_south, double lat_north, double lon_west,
                                                           double lon_east) const {
    const lb::Box box{lat_south, lat_north, lon_west, lon_east};
    std::vector<BuildingShape> out;
    // A building stored in two cells is returned once; buildings without an
    // id are never taken for one another.
    std::set<std::uint64_t> seen;
    lb::walk_box(bldg_blocks, box, [&](const Layer& file, int r, int c) {
        const auto cell = lb::detail::cached_cell<BuildingShape>(
            cache_mutex, building_cache, kBuildingCacheLimit, CellKey{file.id, r, c}, [&] {
                const auto bytes = read_cell(file, r, c);
                if (!bytes) return std::vector<BuildingShape>{};
                return lb::decode_buildings(*bytes, lb::CellFrame::of(file, r, c));
            });
        for (const auto& s : *cell) {
            if (!box.contains(s.rings[0][0])) continue;
            if (s.id != 0 && !seen.insert(s.id).second) continue;
            out.push_back(s);
        }
    });
    return out;
}

}  // namespace kvo
