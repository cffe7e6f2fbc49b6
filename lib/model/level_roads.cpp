/*
 * Answers box queries for roads from the cells of the road blocks. A query walks the cells for the
 * box, takes the decoded list of each through a cache shared under cache_mutex, and merges the
 * lists, leaving out ids it has already taken. When the cache has no list, the cell's bytes are
 * read and decoded, with points turned into degrees by the frame of that cell. Unusable features
 * are dropped one by one, while a cell without a valid root gives no roads.
 */
#include <set>

#include "roads_generated.h"
#include "model/feature_kinds.hpp"
#include "model/level_blocks.hpp"
#include "model/level_blocks_detail.hpp"

namespace kvo {

namespace wf = world_format;
namespace lb = level_blocks;

namespace {
// A store into a cache holding more entries than this empties it first.
constexpr std::size_t kRoadCacheLimit = 24;
}  // namespace

std::vector<LevelData::Road> level_blocks::decode_roads(ByteView bytes, const CellFrame& frame, int threads) {
    const detail::AlignedCell cell(bytes);
    const auto* root = cell.root<fb::RoadBlock>(fb::RoadBlockIdentifier());
    if (!root || !root->features()) return {};
    const auto* features = root->features();
    // The callback builds a Road of its own and returns nullopt to leave a row out, so one bad
    // feature does not cost the cell its others.
    return detail::decode_rows<LevelData::Road>(
        features->size(), threads, [&](int k) -> std::optional<LevelData::Road> {
            const fb::RoadFeature* f = features->Get(static_cast<flatbuffers::uoffset_t>(k));
            const std::uint32_t kind = wf::normalize_kind(f->kind());
            if (kind == 0) return std::nullopt;
            LevelData::Road r;
            r.id = f->id();
            r.kind = static_cast<std::int32_t>(kind);
            r.width = f->width();
            r.lanes = f->lanes();
            r.surface = f->surface();
            r.service = f->service();
            r.oneway = f->oneway();
            r.layer = f->layer();
            r.bridge = f->bridge();
            r.tunnel = f->tunnel();
            r.ramp = f->ramp();
            // A non-finite width is damage, not a value to carry on.
            if (!std::isfinite(r.width)) return std::nullopt;
            auto g = detail::geometry_of(f->geometry());
            // Only the first part becomes the line, and a line needs at least two points.
            if (!g || g->parts.empty() || g->parts[0].size() < 2) return std::nullopt;
            r.points = frame.to_degrees(g->parts[0]);
            return r;
        });
}

std::vector<LevelData::Road> LevelData::roads(double lat_south, double lat_north, double lon_west,
                                              double lon_east) const {
    const lb::Box box{lat_south, lat_north, lon_west, lon_east};
    std::vector<Road> out;
    // A line stored in several cells comes from the first cell walked; lines
    // without an id are all kept.
    std::set<std::uint64_t> seen;
    lb::walk_box(road_blocks, box, [&](const Layer& file, int r, int c) {
        const auto cell = lb::detail::cached_cell<Road>(cache_mutex, road_cache, kRoadCacheLimit,
                                                        CellKey{file.id, r, c}, [&] {
                                                            const auto bytes = read_cell(file, r, c);
                                                            if (!bytes) return std::vector<Road>{};
                                                            return lb::decode_roads(*bytes,
                                                                                    lb::CellFrame::of(file, r, c));
                                                        });
        for (const auto& road : *cell) {
            // Id 0 ends the test before the insert, so such roads never enter the set and cannot
            // hide one another.
            if (road.id != 0 && !seen.insert(road.id).second) continue;
            out.push_back(road);
        }
    });
    return out;
}

}  // namespace kvo
