#include "wire/near_chunks.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "map/road_map.hpp"
#include "model/bytes.hpp"
#include "nature/street_props.hpp"
#include "structures/power_set.hpp"
#include "structures/structure_set.hpp"
#include "wire/chunk_sections.hpp"

namespace kvo {

namespace {

constexpr std::int32_t kRegionNodes = 641;
constexpr double kRegionStep = 15.0;
constexpr int kBlockChunks = 10;
constexpr std::int32_t kChunkIntervals = 64;  // node intervals per chunk side
constexpr int kZoneCellsPerChunk = 4;         // 64 node intervals / 16 per zone cell

// x / 960 rounded half away from zero, when x lies within 1e-9 of the lattice.
std::optional<std::int64_t> lattice_index(double x) {
    const double q = x / near_chunk_size;
    if (!std::isfinite(q) || std::fabs(q) > 1e15) return std::nullopt;
    const double r = std::round(q);
    if (!(std::fabs(q - r) < 1e-9)) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

// Chunk offset 0..9 of a coordinate within the block.
int block_offset(double v, double corner) {
    const double q = std::floor((v - corner) / near_chunk_size);
    if (q < 0) return 0;
    if (q > kBlockChunks - 1) return kBlockChunks - 1;
    return static_cast<int>(q);
}

struct LineBounds {
    double min_n = 1e18, max_n = -1e18, min_e = 1e18, max_e = -1e18;
};

LineBounds line_bounds(const std::vector<float>& points) {
    LineBounds b;
    for (std::size_t k = 0; k + 1 < points.size(); k += 2) {
        const double n = points[k], e = points[k + 1];
        if (n < b.min_n) b.min_n = n;
        if (n > b.max_n) b.max_n = n;
        if (e < b.min_e) b.min_e = e;
        if (e > b.max_e) b.max_e = e;
    }
    return b;
}

// One chunk being cut: the block, the chunk, where its nodes start.
struct Cut {
    const WorldPatch& region;
    const ChunkBlock& block;
    std::int32_t i, j;
    std::int64_t bi, bj;  // chunk offsets within the block, 1..8

    bool holds(double north, double east) const { return block.holds(i, j, north, east); }
    bool touches(double min_n, double max_n, double min_e, double max_e) const {
        return box_touches_chunk(i, j, min_n, max_n, min_e, max_e);
    }
};

SectionBytes heights(const Cut& c) {
    SectionBytes out;
    out.reserve(4 + 8 * near_chunk_nodes * near_chunk_nodes);
    le::put_u16(out, near_chunk_nodes);
    le::put_u16(out, 0);
    const std::size_t n = static_cast<std::size_t>(c.region.size);
    const std::size_t r0 = static_cast<std::size_t>(kChunkIntervals * c.bi);
    const std::size_t c0 = static_cast<std::size_t>(kChunkIntervals * c.bj);
    for (int r = 0; r < near_chunk_nodes; ++r)
        for (int col = 0; col < near_chunk_nodes; ++col)
            le::put_f64(out, c.region.down[(r0 + r) * n + c0 + col]);
    return out;
}

// The cover cells of the chunk, when the region's cover grid is consistent.
std::optional<SectionBytes> cover(const Cut& c) {
    const std::int64_t k = c.region.k;
    // The side must fit its u16 field.
    if (k < 1 || kChunkIntervals * k + 1 > 0xFFFF) return std::nullopt;
    const std::uint64_t grid = static_cast<std::uint64_t>(k) * (kRegionNodes - 1) + 1;
    if (c.region.cover.size() != grid * grid) return std::nullopt;
    const std::size_t side = static_cast<std::size_t>(kChunkIntervals * k + 1);
    const std::size_t row0 = static_cast<std::size_t>(kChunkIntervals * k * c.bi);
    const std::size_t col0 = static_cast<std::size_t>(kChunkIntervals * k * c.bj);
    SectionBytes out;
    out.reserve(4 + side * side);
    le::put_u16(out, static_cast<std::uint16_t>(side));
    le::put_u16(out, static_cast<std::uint16_t>(k));
    for (std::size_t r = 0; r < side; ++r) {
        const auto* row = c.region.cover.data() + (row0 + r) * grid + col0;
        out.insert(out.end(), row, row + side);
    }
    return out;
}

std::optional<SectionBytes> zones(const Cut& c) {
    const std::int64_t n = c.region.size;
    if (n <= 1 || (n - 1) % 16 != 0) return std::nullopt;
    const std::size_t grid = static_cast<std::size_t>((n - 1) / 16 + 1);
    if (c.region.zones.size() != grid * grid) return std::nullopt;
    constexpr int cells = kZoneCellsPerChunk + 1;
    SectionBytes out;
    le::put_u16(out, cells);
    le::put_u16(out, 16);
    const std::size_t row0 = static_cast<std::size_t>(kZoneCellsPerChunk * c.bi);
    const std::size_t col0 = static_cast<std::size_t>(kZoneCellsPerChunk * c.bj);
    for (int r = 0; r < cells; ++r) {
        const auto* row = c.region.zones.data() + (row0 + r) * grid + col0;
        out.insert(out.end(), row, row + cells);
    }
    return out;
}

// Counted records of the items `pick` accepts, each written by `put`.
template <class List, class Pick, class Put>
void put_chosen(SectionBytes& out, const List& list, Pick pick, Put put) {
    SectionBytes records;
    std::uint32_t count = 0;
    for (const auto& item : list)
        if (pick(item)) {
            put(records, item);
            ++count;
        }
    put_counted(out, count, records);
}

SectionBytes lines(const Cut& c, const std::vector<RoadLine>& list) {
    SectionBytes out;
    put_chosen(
        out, list,
        [&](const RoadLine& l) {
            const LineBounds b = line_bounds(l.points);
            return c.touches(b.min_n, b.max_n, b.min_e, b.max_e);
        },
        [](SectionBytes& o, const RoadLine& l) { put_line(o, l); });
    return out;
}

bool footprint_touches(const Cut& c, const Footprint& f) { return c.touches(f.min_x, f.max_x, f.min_y, f.max_y); }

SectionBytes areas(const Cut& c, const std::vector<Footprint>& list) {
    SectionBytes out;
    put_chosen(
        out, list, [&](const Footprint& f) { return footprint_touches(c, f); },
        [](SectionBytes& o, const Footprint& f) { put_rings(o, f.rings); });
    return out;
}

std::optional<SectionBytes> ground_areas(const Cut& c, const std::vector<GroundArea>& list) {
    SectionBytes records;
    std::uint32_t count = 0;
    for (const GroundArea& g : list) {
        if (!footprint_touches(c, g.footprint)) continue;
        records.push_back(g.ground_class);
        records.push_back(g.aux);
        le::put_u16(records, 0);
        put_rings(records, g.footprint.rings);
        ++count;
    }
    if (count == 0) return std::nullopt;
    SectionBytes out;
    put_counted(out, count, records);
    return out;
}

SectionBytes buildings(const Cut& c, const std::vector<Building>& list) {
    static const Footprint none;
    SectionBytes out;
    put_chosen(
        out, list,
        [&](const Building& b) {
            double n, e;
            (b.outline ? *b.outline : none).centroid(n, e);
            return c.holds(n, e);
        },
        [](SectionBytes& o, const Building& b) {
            le::put_f32(o, b.height);
            le::put_f32(o, b.min_height);
            o.push_back(b.imported);
            o.push_back(b.landmark);
            o.push_back(b.kind);
            o.push_back(0);
            put_rings(o, (b.outline ? *b.outline : none).rings);
        });
    return out;
}

SectionBytes props(const Cut& c, const std::vector<StreetProp>& list) {
    SectionBytes out;
    put_chosen(
        out, list, [&](const StreetProp& p) { return c.holds(p.north, p.east); },
        [](SectionBytes& o, const StreetProp& p) {
            o.push_back(p.type);
            o.push_back(p.variant);
            le::put_u16(o, 0);
            for (float v : {p.north, p.east, p.down, p.yaw, p.variation, p.size}) le::put_f32(o, v);
        });
    return out;
}

SectionBytes pylons(const Cut& c, const std::vector<PowerItem>& list) {
    SectionBytes out;
    put_chosen(
        out, list, [&](const PowerItem& p) { return c.holds(p.x, p.y); },
        [](SectionBytes& o, const PowerItem& p) {
            le::put_u64(o, p.id);
            put_point(o, p.x, p.y, p.z);
            le::put_f64(o, p.radius);
            le::put_f64(o, p.height);
            le::put_u32(o, static_cast<std::uint32_t>(p.segments.size()));
            for (const PowerSegment& s : p.segments) {
                o.push_back(s.kind);
                put_point(o, s.a.x, s.a.y, s.a.z);
                put_point(o, s.b.x, s.b.y, s.b.z);
                le::put_f64(o, s.radius);
            }
        });
    return out;
}

void put_structure(SectionBytes& o, const Structure& s) {
    le::put_u64(o, s.id);
    put_point(o, s.x, s.y, s.z);
    le::put_f64(o, s.radius);
    le::put_f64(o, s.height);
    le::put_u32(o, static_cast<std::uint32_t>(s.hulls.size()));
    for (const auto& part_list : s.hulls) {
        le::put_u32(o, static_cast<std::uint32_t>(part_list.size()));
        for (const HullPlane& h : part_list) {
            for (double v : {h.nx, h.ny, h.nz, h.d}) le::put_f64(o, v);
            o.push_back(h.joined);
        }
    }
    le::put_u32(o, static_cast<std::uint32_t>(s.vertices.size()));
    for (const MeshVertex& v : s.vertices) {
        put_point(o, v.position.x, v.position.y, v.position.z);
        put_point(o, v.normal.x, v.normal.y, v.normal.z);
        for (float f : {v.u, v.v, v.layer, v.material}) le::put_f32(o, f);
    }
    le::put_u32(o, static_cast<std::uint32_t>(s.indices.size()));
    for (std::uint32_t index : s.indices) le::put_u32(o, index);
}

SectionBytes structures(const Cut& c, const StructureSet& set) {
    SectionBytes out;
    put_chosen(
        out, set.structures, [&](const Structure& s) { return c.holds(s.x, s.y); }, put_structure);
    put_chosen(
        out, set.deck_lines,
        [&](const DeckLine& d) { return d.line.points.size() >= 2 && c.holds(d.line.points[0], d.line.points[1]); },
        [](SectionBytes& o, const DeckLine& d) {
            put_line(o, d.line);
            le::put_u32(o, static_cast<std::uint32_t>(d.heights.size()));
            for (double h : d.heights) le::put_f64(o, h);
            o.push_back(d.ramp);
        });
    return out;
}

SectionBytes stations(const Cut& c) {
    SectionBytes out;
    put_chosen(
        out, c.region.stations, [&](const std::array<float, 2>& s) { return c.holds(s[0], s[1]); },
        [](SectionBytes& o, const std::array<float, 2>& s) {
            le::put_f32(o, s[0]);
            le::put_f32(o, s[1]);
        });
    put_chosen(
        out, c.region.platforms,
        [&](const std::vector<float>& p) { return p.size() >= 2 && c.holds(p[0], p[1]); },
        [](SectionBytes& o, const std::vector<float>& p) { put_floats(o, p); });
    return out;
}

}  // namespace

std::optional<ChunkBlock> ChunkBlock::of(const WorldPatch& region) {
    if (region.size != kRegionNodes || !(std::fabs(region.step - kRegionStep) <= 1e-9)) return std::nullopt;
    if (region.down.size() != static_cast<std::size_t>(kRegionNodes) * kRegionNodes) return std::nullopt;
    const auto ci = lattice_index(region.n0);
    const auto cj = lattice_index(region.e0);
    // The block's chunk indices and their neighbours must stay 32-bit.
    constexpr std::int64_t kLimit = (std::int64_t{1} << 31) - 16;
    if (!ci || !cj || *ci > kLimit || *ci < -kLimit || *cj > kLimit || *cj < -kLimit) return std::nullopt;
    const double half = (kRegionNodes - 1) * kRegionStep / 2.0;
    ChunkBlock b;
    b.corner_north = region.n0 - half;
    b.corner_east = region.e0 - half;
    b.first_i = static_cast<std::int32_t>(*ci - 5);
    b.first_j = static_cast<std::int32_t>(*cj - 5);
    return b;
}

bool ChunkBlock::cuts(std::int32_t i, std::int32_t j) const {
    return i > first_i && i <= first_i + 8 && j > first_j && j <= first_j + 8;
}

bool ChunkBlock::holds(std::int32_t i, std::int32_t j, double north, double east) const {
    // A point that is no number lies nowhere.
    if (std::isnan(north) || std::isnan(east)) return false;
    // Every chunk scans whole lists: refuse points far from an inner chunk
    // before the exact rule (which no clamp can bring into chunks 1..8).
    const std::int64_t oi = static_cast<std::int64_t>(i) - first_i, oj = static_cast<std::int64_t>(j) - first_j;
    if (oi >= 1 && oi <= 8 && oj >= 1 && oj <= 8) {
        const double half = near_chunk_size / 2;
        if (!(std::fabs(north - (corner_north + near_chunk_size * oi + half)) <= half + 1) ||
            !(std::fabs(east - (corner_east + near_chunk_size * oj + half)) <= half + 1))
            return false;
    }
    return static_cast<std::int64_t>(first_i) + block_offset(north, corner_north) == i &&
           static_cast<std::int64_t>(first_j) + block_offset(east, corner_east) == j;
}

bool box_touches_chunk(std::int32_t i, std::int32_t j, double min_north, double max_north, double min_east,
                       double max_east) {
    const double s = near_chunk_size * i, w = near_chunk_size * j;
    return !(s > max_north || min_north > s + near_chunk_size || w > max_east || min_east > w + near_chunk_size);
}

std::optional<wp::WorldChunk> write_near_chunk(const WorldPatch& region, std::int32_t i, std::int32_t j,
                                               std::uint64_t world_seed) {
    const auto block = ChunkBlock::of(region);
    if (!block || !block->cuts(i, j)) return std::nullopt;
    const Cut c{region, *block, i, j, static_cast<std::int64_t>(i) - block->first_i,
                static_cast<std::int64_t>(j) - block->first_j};

    wp::WorldChunk chunk;
    chunk.level = 0;
    chunk.i = i;
    chunk.j = j;
    chunk.world_seed = world_seed;
    auto add = [&](const char (&tag)[5], const SectionBytes& payload) {
        chunk.sections.push_back(chunk_section(wp::chunk_tag(tag), payload));
    };
    add("HGT ", heights(c));
    if (auto b = cover(c)) add("CLS ", *b);
    if (auto b = zones(c)) add("KOPP", *b);
    if (region.roads) add("LINE", lines(c, region.roads->lines));
    if (region.water) add("AREA", areas(c, *region.water));
    if (region.ground && !region.ground->empty())
        if (auto b = ground_areas(c, *region.ground)) add("GRND", *b);
    if (region.buildings) add("BLDG", buildings(c, region.buildings->buildings));
    if (region.props) add("PROP", props(c, region.props->props));
    if (region.power) add("POWR", pylons(c, region.power->items));
    if (region.structures) add("STRC", structures(c, *region.structures));
    add("STAT", stations(c));
    seal_chunk(chunk);
    return chunk;
}

}  // namespace kvo
