#include <cmath>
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

// Decodes feature f into `s` (without rings), its ring sizes from `ring` on
// and its points from `point` on, which have room for every part and point
// of its geometry; false for a feature that is left out. The geometry rules
// are those of world_format::read_geometry (a fault in the counts leaves the
// feature out).
bool decode_feature(const fb::BuildingFeature* f, const lb::CellFrame& frame, LevelData::BuildingShape& s,
                 std::uint32_t* ring, LevelData::LatLonPoint* point, std::uint32_t& rings) {
    const std::uint32_t kind = wf::normalize_kind(f->kind());
    if (kind == 0) return false;
    s.id = f->id();
    s.kind = static_cast<std::int32_t>(kind);
    s.height = f->height();
    s.min_height = f->min_height();
    s.levels = f->levels();
    s.from_pack = (s.id >> 56) == 4;
    s.aux_flag = f->aux_flag() != 0;
    // Non-finite heights are damage, not values to carry on.
    if (!std::isfinite(s.height) || !std::isfinite(s.min_height)) return false;
    const fb::Geometry* g = f->geometry();
    if (!g || !g->points() || !g->parts()) return false;  // no parts
    const auto* pts = g->points();
    const auto* parts = g->parts();
    const std::uint64_t values = pts->size();
    std::uint64_t used = 0;
    for (flatbuffers::uoffset_t p = 0; p < parts->size(); ++p) {
        const std::uint64_t n = parts->Get(p);
        if ((used + n) * 2 > values) return false;  // parts longer than the points
        std::uint32_t x = 0, y = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto at = static_cast<flatbuffers::uoffset_t>((used + i) * 2);
            const auto dx = static_cast<std::uint32_t>(pts->Get(at));
            const auto dy = static_cast<std::uint32_t>(pts->Get(at + 1));
            x = i == 0 ? dx : x + dx;
            y = i == 0 ? dy : y + dy;
            *point++ = frame.to_degrees(wf::GridPoint{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
        }
        ring[p] = static_cast<std::uint32_t>(n);
        used += n;
    }
    if (used * 2 != values) return false;  // points left over
    if (parts->size() == 0 || ring[0] < 3) return false;
    rings = parts->size();
    return true;
}

// Room a feature's rings and points may take.
void room_of(const fb::BuildingFeature* f, std::size_t& rings, std::size_t& points) {
    const fb::Geometry* g = f->geometry();
    rings = g && g->points() && g->parts() ? g->parts()->size() : 0;
    points = g && g->points() && g->parts() ? g->points()->size() / 2 : 0;
}

// The record of a decoded feature.
void append_shape(std::vector<LevelData::BuildingShape>& out, const LevelData::BuildingShape& fields,
                  const std::uint32_t* ring, std::uint32_t rings, const LevelData::LatLonPoint* point) {
    LevelData::BuildingShape& s = out.emplace_back(fields);
    s.rings.resize(rings);
    for (std::uint32_t r = 0; r < rings; ++r) {
        s.rings[r].assign(point, point + ring[r]);
        point += ring[r];
    }
}

}  // namespace

std::vector<LevelData::BuildingShape> level_blocks::decode_buildings(ByteView bytes, const CellFrame& frame,
                                                                     int threads) {
    const detail::AlignedCell cell(bytes);
    const auto* root = cell.root<fb::BuildingBlock>(fb::BuildingBlockIdentifier());
    if (!root || !root->features()) return {};
    const auto* features = root->features();
    const std::size_t n = features->size();
    // One feature after another on the calling thread, into scratch reused
    // from feature to feature. Threads do not pay here at any cell size:
    // verifying the cell and making the records take most of the time, and
    // the records are best allocated on the thread that later frees them.
    (void)threads;
    std::vector<LevelData::BuildingShape> out;
    out.reserve(n);
    std::vector<std::uint32_t> ring;
    std::vector<LevelData::LatLonPoint> point;
    LevelData::BuildingShape fields;
    for (std::size_t k = 0; k < n; ++k) {
        const fb::BuildingFeature* f = features->Get(static_cast<flatbuffers::uoffset_t>(k));
        std::size_t room_rings, room_points;
        room_of(f, room_rings, room_points);
        if (ring.size() < room_rings) ring.resize(room_rings);
        if (point.size() < room_points) point.resize(room_points);
        std::uint32_t rings = 0;
        if (decode_feature(f, frame, fields, ring.data(), point.data(), rings))
            append_shape(out, fields, ring.data(), rings, point.data());
    }
    return out;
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
