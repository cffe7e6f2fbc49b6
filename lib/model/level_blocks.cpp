/*
 * Turns the FlatBuffers bytes of one map-block cell into ground areas, structures or power lines
 * in degrees, and answers box queries over them. For a query, walk_box visits the cells the box
 * touches, read_cell fetches the bytes, a decoder places them with that cell's CellFrame, and the
 * query then filters the result by position or by id. A cell that is absent or fails verification
 * adds nothing, and the walk goes on. Nothing decoded here is kept, so a repeated query reads its
 * cells from disk again.
 */
#include "model/level_blocks.hpp"

#include <cstring>
#include <set>

#include "geometry_generated.h"
#include "ground_generated.h"
#include "power_generated.h"
#include "structures_generated.h"
#include "model/feature_kinds.hpp"
#include "model/level_blocks_detail.hpp"

namespace kvo {

namespace wf = world_format;

namespace level_blocks {

namespace detail {

// Bytes that are already aligned are not copied: data_ then points into the caller's buffer, which
// has to outlive this object.
AlignedCell::AlignedCell(ByteView bytes) : data_(bytes.data()), size_(bytes.size()) {
    // Fields are read in place, so the buffer must start on an 8-byte boundary.
    if (reinterpret_cast<std::uintptr_t>(data_) % 8 != 0) {
        // A vector of 64-bit words gives the copy its alignment. Rounding up leaves room for the
        // tail: 13 bytes take (13 + 7) / 8 = 2 words, while size_ stays 13 so that the verifier
        // does not take the padding for data.
        copy_.resize((size_ + 7) / 8);
        std::memcpy(copy_.data(), data_, size_);
        data_ = reinterpret_cast<const std::uint8_t*>(copy_.data());
    }
}

// Turns the exception of read_geometry into an empty result, so that a decoder loop can skip one
// feature and carry on with the rest of the cell.
std::optional<wf::Geometry> geometry_of(const fb::Geometry* table) {
    try {
        return wf::read_geometry(reinterpret_cast<const flatbuffers::Table*>(table));
    } catch (const wf::FormatError&) {
        return std::nullopt;
    }
}

}  // namespace detail

std::vector<LevelData::GroundShape> decode_ground(ByteView bytes, const CellFrame& frame) {
    std::vector<LevelData::GroundShape> out;
    const detail::AlignedCell cell(bytes);
    const auto* root = cell.root<fb::GroundBlock>(fb::GroundBlockIdentifier());
    if (!root || !root->features()) return out;
    for (const fb::GroundFeature* f : *root->features()) {
        const std::uint32_t kind = wf::normalize_kind(f->kind());
        if (kind == 0) continue;
        auto g = detail::geometry_of(f->geometry());
        // Besides dropping degenerate outlines, this guarantees that rings[0] has points, which
        // ground_areas relies on when it reads rings[0][0]. Only the outer ring is measured; inner
        // rings pass at any length.
        if (!g || g->parts.empty() || g->parts[0].size() < 3) continue;
        LevelData::GroundShape s;
        s.kind = static_cast<std::int32_t>(kind);
        s.aux = f->aux();
        s.rings.reserve(g->parts.size());
        for (const auto& part : g->parts) s.rings.push_back(frame.to_degrees(part));
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<LevelData::Structure> decode_structures(ByteView bytes, const CellFrame& frame) {
    std::vector<LevelData::Structure> out;
    const detail::AlignedCell cell(bytes);
    const auto* root = cell.root<fb::StructureBlock>(fb::StructureBlockIdentifier());
    if (!root || !root->features()) return out;
    for (const fb::StructureFeature* f : *root->features()) {
        const std::uint32_t kind = wf::normalize_kind(f->kind());
        // The group sits in the upper 16 bits of the kind: 0x00090003 >> 16 is 9.
        if ((kind >> 16) != 9) continue;
        LevelData::Structure s;
        s.id = f->id();
        s.kind = kind;
        s.height = f->height();
        s.radius = f->radius();
        s.denomination = f->denomination();
        s.roof_colour = f->roof_colour();
        // Non-finite sizes are damage, not values to carry on.
        if (!std::isfinite(s.height) || !std::isfinite(s.radius)) continue;
        auto g = detail::geometry_of(f->geometry());
        if (!g || g->parts.empty() || g->parts[0].empty()) continue;
        const auto p = frame.to_degrees(g->parts[0][0]);
        s.lat = p.first;
        s.lon = p.second;
        out.push_back(s);
    }
    return out;
}

std::vector<PowerEntry> decode_power(ByteView bytes, const CellFrame& frame) {
    std::vector<PowerEntry> out;
    const detail::AlignedCell cell(bytes);
    const auto* root = cell.root<fb::PowerBlock>(fb::PowerBlockIdentifier());
    if (!root || !root->features()) return out;
    for (const fb::PowerFeature* f : *root->features()) {
        const std::uint32_t kind = wf::normalize_kind(f->kind());
        if ((kind >> 16) != 8) continue;
        PowerEntry e;
        e.key = f->id();
        const float voltage = f->voltage();
        auto g = detail::geometry_of(f->geometry());
        // A failed test here leaves e.way empty instead of skipping the feature, because
        // power_lines still needs the key.
        if (std::isfinite(voltage) && g && !g->parts.empty() && g->parts[0].size() >= 2) {
            PowerWay w;
            // Clears the top byte, so a key of 0x0400000000000007 gives the id 7. The key itself
            // keeps all 64 bits, and ids that differ only in that byte stay distinct in the
            // deduplication.
            w.id = e.key & 0x00FFFFFFFFFFFFFFull;
            w.minor = kind == 0x00080002u;
            w.voltage = voltage;
            w.cables = f->cables();
            w.points.reserve(g->parts[0].size());
            for (const auto& p : g->parts[0]) {
                const auto d = frame.to_degrees(p);
                w.points.push_back(GeoPoint{d.first, d.second, 0.0});
            }
            e.way = std::move(w);
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace level_blocks

namespace lb = level_blocks;

// The generated verifier of the geometry table; a null table passes.
bool LevelData::verify_block(flatbuffers::Verifier& verifier, const flatbuffers::Table* geometry) {
    return verifier.VerifyTable(reinterpret_cast<const fb::Geometry*>(geometry));
}

std::vector<LevelData::GroundShape> LevelData::ground_areas(double lat_south, double lat_north, double lon_west,
                                                            double lon_east) const {
    const lb::Box box{lat_south, lat_north, lon_west, lon_east};
    std::vector<GroundShape> out;
    lb::walk_box(grnd_blocks, box, [&](const Layer& file, int r, int c) {
        const auto bytes = read_cell(file, r, c);
        if (!bytes) return;
        // The first point of the outer ring decides for the whole area, which is returned
        // unclipped even where it reaches beyond the box.
        for (auto& s : lb::decode_ground(*bytes, lb::CellFrame::of(file, r, c)))
            if (box.contains(s.rings[0][0])) out.push_back(std::move(s));
    });
    return out;
}

std::vector<LevelData::Structure> LevelData::structures(double lat_south, double lat_north, double lon_west,
                                                        double lon_east) const {
    const lb::Box box{lat_south, lat_north, lon_west, lon_east};
    std::vector<Structure> out;
    lb::walk_box(stru_blocks, box, [&](const Layer& file, int r, int c) {
        const auto bytes = read_cell(file, r, c);
        if (!bytes) return;
        for (const auto& s : lb::decode_structures(*bytes, lb::CellFrame::of(file, r, c)))
            if (box.contains(s.lat, s.lon)) out.push_back(s);
    });
    return out;
}

std::vector<PowerWay> LevelData::power_lines(double lat_south, double lat_north, double lon_west,
                                             double lon_east) const {
    const lb::Box box{lat_south, lat_north, lon_west, lon_east};
    std::vector<PowerWay> out;
    // A line stored in several cells comes from the first cell walked. Lines
    // without an id are all kept: id 0 says nothing about sameness.
    std::set<std::uint64_t> seen;
    // Unlike the other two queries, this one tests no point against the box: it returns lines of
    // every touched cell, including those that run outside the box.
    lb::walk_box(powr_blocks, box, [&](const Layer& file, int r, int c) {
        const auto bytes = read_cell(file, r, c);
        if (!bytes) return;
        for (auto& e : lb::decode_power(*bytes, lb::CellFrame::of(file, r, c))) {
            // The id is recorded before the line is looked at. If the first copy was dropped, a
            // later copy with the same id is therefore skipped too; swapping the two tests would
            // let it through.
            if (e.key != 0 && !seen.insert(e.key).second) continue;
            if (e.way) out.push_back(std::move(*e.way));
        }
    });
    return out;
}

}  // namespace kvo
