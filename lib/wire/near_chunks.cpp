/*
 * Cuts a square region patch into the 64 inner near chunks of a 10 by 10 block and packs each one
 * into byte sections. ChunkBlock::of checks the region and fixes the block's corner and indices,
 * and the rest relies on that check when it indexes the grids. sort_into_chunks then assigns
 * objects to chunks, chunk_payloads builds the raw sections, chunk_section packs them and sealed
 * finishes the chunk. One entry point does this for a single chunk, the other for all 64 with the
 * work spread over threads.
 */
#include "wire/near_chunks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "map/road_map.hpp"
#include "util/bytes.hpp"
#include "util/parallel.hpp"
#include "nature/street_props.hpp"
#include "structures/power_set.hpp"
#include "structures/structure_set.hpp"
#include "wire/chunk_sections.hpp"

namespace kvo {

namespace {

// These constants depend on each other: 641 nodes make 640 intervals, 640 × 15 m is 9600 m, and
// that is ten chunks of 960 m, each 64 intervals wide. Changing one alone breaks the offsets
// computed from the others.
constexpr std::int32_t kRegionNodes = 641;
constexpr double kRegionStep = 15.0;
constexpr int kBlockChunks = 10;
constexpr std::int32_t kChunkIntervals = 64;  // node intervals per chunk side
constexpr int kZoneCellsPerChunk = 4;         // 64 node intervals / 16 per zone cell

// x / 960 rounded half away from zero, when x lies within 1e-9 of the lattice.
std::optional<std::int64_t> lattice_index(double x) {
    // Non-finite and huge quotients are turned away first, which keeps the final cast within 64
    // bits.
    const double q = x / near_chunk_size;
    if (!std::isfinite(q) || std::fabs(q) > 1e15) return std::nullopt;
    const double r = std::round(q);
    // The tolerance is measured in chunks, about a micrometre on the ground. 1920 gives 2; 1000
    // gives 1.04, which is too far from 1 and is refused.
    if (!(std::fabs(q - r) < 1e-9)) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

// Chunk offset 0..9 of a coordinate within the block.
int block_offset(double v, double corner) {
    // With the corner at -4800, a coordinate of -3840 gives exactly 1, so a chunk owns its south
    // and west edges and not the opposite ones. Coordinates beyond the block are pinned to 0 or 9,
    // never to an inner chunk. NaN would pass both range tests and reach the cast, so callers must
    // turn it away first.
    const double q = std::floor((v - corner) / near_chunk_size);
    if (q < 0) return 0;
    if (q > kBlockChunks - 1) return kBlockChunks - 1;
    return static_cast<int>(q);
}

// Starts inverted so that the first point sets both ends. A line without points stays inverted,
// and box_touches_chunk then finds no chunk for it.
struct LineBounds {
    double min_n = 1e18, max_n = -1e18, min_e = 1e18, max_e = -1e18;
};

LineBounds line_bounds(const std::vector<float>& points) {
    LineBounds b;
    // Points are flat north, east pairs; an odd trailing value is ignored. A NaN coordinate fails
    // all the comparisons and leaves the bounds as they were.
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
    // Held by reference, so the region and the block must outlive the Cut.
    const WorldPatch& region;
    const ChunkBlock& block;
    std::int32_t i, j;
    std::int64_t bi, bj;  // chunk offsets within the block, 1..8
};

// A four-byte head, then the node heights row by row as 64-bit floats. The reads are not
// bounds-checked: ChunkBlock::of has already confirmed the size of the height grid.
SectionBytes heights(const Cut& c) {
    SectionBytes out;
    le::put_u16(out, near_chunk_nodes);
    le::put_u16(out, 0);
    out.resize(4 + 8 * near_chunk_nodes * near_chunk_nodes);
    std::uint8_t* o = out.data() + 4;
    const std::size_t n = static_cast<std::size_t>(c.region.size);
    // Chunk offset 1 starts at node 64 and offset 2 at node 128, counted from the block's
    // south-west corner.
    const std::size_t r0 = static_cast<std::size_t>(kChunkIntervals * c.bi);
    const std::size_t c0 = static_cast<std::size_t>(kChunkIntervals * c.bj);
    for (int r = 0; r < near_chunk_nodes; ++r)
        for (int col = 0; col < near_chunk_nodes; ++col, o += 8) le::set_f64(o, c.region.down[(r0 + r) * n + c0 + col]);
    return out;
}

// The cover cells of the chunk, when the region's cover grid is consistent.
std::optional<SectionBytes> cover(const Cut& c) {
    const std::int64_t k = c.region.k;
    // The side must fit its u16 field.
    if (k < 1 || kChunkIntervals * k + 1 > 0xFFFF) return std::nullopt;
    // The check above limits k to 1023 (64 × 1023 + 1 = 65473), so the squared side below cannot
    // overflow 64 bits.
    const std::uint64_t grid = static_cast<std::uint64_t>(k) * (kRegionNodes - 1) + 1;
    if (c.region.cover.size() != grid * grid) return std::nullopt;
    // The extra cell repeats the neighbour's edge. For k = 2 the side is 129 and chunk offset 1
    // covers rows 128 to 256, where row 256 is also the first row of offset 2.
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

// The zone grid has one cell per 16 node intervals, 41 a side for 641 nodes. A chunk takes 5 by 5
// of them, sharing its edge cells with its neighbours: offset 1 covers rows 4 to 8, offset 2 rows
// 8 to 12. A grid of another size yields no section instead of a wrong read.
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

// Cut chunks a side, and the slot of chunk offsets (oi, oj), each 1..8:
// row by row from the south-west, as the cutter numbers them.
constexpr int kCutSide = 8;
constexpr int kCutChunks = kCutSide * kCutSide;
// (1, 1) is slot 0, (1, 2) slot 1, (2, 1) slot 8 and (8, 8) slot 63. write_near_chunks undoes this
// with division and remainder by 8, so the two must stay in step. Offsets outside 1..8 give a
// wrong or negative slot.
int slot_of(std::int64_t oi, std::int64_t oj) { return static_cast<int>((oi - 1) * kCutSide + (oj - 1)); }

// The objects each cut chunk holds, as indices into the region's lists,
// ascending: a chunk writes its records in the order the region holds them.
struct ChunkItems {
    std::vector<std::size_t> lines, areas, ground, buildings, props, pylons, structures, decks, stations, platforms;
};

// The point rule for the cut chunks: the slot of the one chunk holding the
// point, or -1 for a point in the block's outer ring, outside it or no number.
// The same test as ChunkBlock::holds, made once per point.
int point_slot(const ChunkBlock& b, double north, double east) {
    if (std::isnan(north) || std::isnan(east)) return -1;
    // Points outside the block come back as 0 or 9 and so fail the test below together with the
    // real outer ring.
    const int oi = block_offset(north, b.corner_north), oj = block_offset(east, b.corner_east);
    if (oi < 1 || oi > kCutSide || oj < 1 || oj > kCutSide) return -1;
    return slot_of(oi, oj);
}

// The candidate chunk offsets (1..8) of bounds lo..hi on one axis: a range
// one chunk wider each way than the box rule needs, which then decides
// exactly. Bounds that are no number or far off try every chunk.
void candidates(double lo, double hi, std::int32_t first, std::int64_t& from, std::int64_t& to) {
    from = 1;
    to = kCutSide;
    // Negated so that NaN and infinity also keep the full range; it also protects the integer
    // casts below from values they cannot hold.
    if (!(std::fabs(lo) < 1e15) || !(std::fabs(hi) < 1e15)) return;
    // With first = -5 and bounds 960 to 1000 the range is 4 to 7, while the box rule accepts
    // offsets 5 and 6. Bounds wholly beyond the cut chunks give from > to, and the caller's loops
    // do not run.
    from = std::max<std::int64_t>(from, static_cast<std::int64_t>(std::floor(lo / near_chunk_size)) - 2 - first);
    to = std::min<std::int64_t>(to, static_cast<std::int64_t>(std::floor(hi / near_chunk_size)) + 1 - first);
}

// The box rule: `add` gets the slot of every cut chunk the bounds touch, in slot order.
template <class Add>
void box_slots(const ChunkBlock& b, double min_n, double max_n, double min_e, double max_e, Add add) {
    // Unlike the point rule, this can name several slots for one object, or none.
    std::int64_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
    candidates(min_n, max_n, b.first_i, i0, i1);
    candidates(min_e, max_e, b.first_j, j0, j1);
    for (std::int64_t oi = i0; oi <= i1; ++oi)
        for (std::int64_t oj = j0; oj <= j1; ++oj)
            if (box_touches_chunk(static_cast<std::int32_t>(b.first_i + oi), static_cast<std::int32_t>(b.first_j + oj),
                                  min_n, max_n, min_e, max_e))
                add(slot_of(oi, oj));
}

// Sorts the region's objects into the 64 cut chunks in one pass over each
// list, where a chunk on its own would scan every list.
std::vector<ChunkItems> sort_into_chunks(const WorldPatch& region, const ChunkBlock& b) {
    std::vector<ChunkItems> out(kCutChunks);
    using List = std::vector<std::size_t> ChunkItems::*;
    // The list is a pointer to a member of ChunkItems, so one helper serves all object kinds.
    // Indices are pushed as k rises, which keeps every list ascending.
    const auto by_point = [&](List list, std::size_t k, double north, double east) {
        const int slot = point_slot(b, north, east);
        if (slot >= 0) (out[static_cast<std::size_t>(slot)].*list).push_back(k);
    };
    const auto by_box = [&](List list, std::size_t k, double min_n, double max_n, double min_e, double max_e) {
        box_slots(b, min_n, max_n, min_e, max_e, [&](int slot) { (out[static_cast<std::size_t>(slot)].*list).push_back(k); });
    };
    if (region.roads)
        for (std::size_t k = 0; k < region.roads->lines.size(); ++k) {
            const LineBounds lb = line_bounds(region.roads->lines[k].points);
            // Roads, water and ground areas go by their bounds, so one that crosses a chunk edge
            // is listed in each chunk it touches.
            by_box(&ChunkItems::lines, k, lb.min_n, lb.max_n, lb.min_e, lb.max_e);
        }
    if (region.water)
        for (std::size_t k = 0; k < region.water->size(); ++k) {
            // A footprint's x runs north and its y east, as the argument order below shows.
            const Footprint& f = (*region.water)[k];
            by_box(&ChunkItems::areas, k, f.min_x, f.max_x, f.min_y, f.max_y);
        }
    if (region.ground)
        for (std::size_t k = 0; k < region.ground->size(); ++k) {
            const Footprint& f = (*region.ground)[k].footprint;
            by_box(&ChunkItems::ground, k, f.min_x, f.max_x, f.min_y, f.max_y);
        }
    if (region.buildings) {
        // Stands in for a building without an outline, so the centroid call never follows a null
        // pointer.
        static const Footprint none;
        const auto& list = region.buildings->buildings;
        for (std::size_t k = 0; k < list.size(); ++k) {
            // The centroid alone decides, so a building across a chunk edge lands in one chunk and
            // is not written twice.
            double n, e;
            (list[k].outline ? *list[k].outline : none).centroid(n, e);
            by_point(&ChunkItems::buildings, k, n, e);
        }
    }
    if (region.props)
        for (std::size_t k = 0; k < region.props->props.size(); ++k)
            by_point(&ChunkItems::props, k, region.props->props[k].north, region.props->props[k].east);
    if (region.power)
        for (std::size_t k = 0; k < region.power->items.size(); ++k)
            by_point(&ChunkItems::pylons, k, region.power->items[k].x, region.power->items[k].y);
    if (region.structures) {
        const StructureSet& set = *region.structures;
        for (std::size_t k = 0; k < set.structures.size(); ++k)
            by_point(&ChunkItems::structures, k, set.structures[k].x, set.structures[k].y);
        for (std::size_t k = 0; k < set.deck_lines.size(); ++k) {
            // A deck line goes whole to the chunk holding its first point, not to every chunk it
            // crosses as a road does. One without a full point is left out.
            const std::vector<float>& p = set.deck_lines[k].line.points;
            if (p.size() >= 2) by_point(&ChunkItems::decks, k, p[0], p[1]);
        }
    }
    for (std::size_t k = 0; k < region.stations.size(); ++k)
        by_point(&ChunkItems::stations, k, region.stations[k][0], region.stations[k][1]);
    for (std::size_t k = 0; k < region.platforms.size(); ++k) {
        // Platforms follow the same first-point rule as deck lines.
        const std::vector<float>& p = region.platforms[k];
        if (p.size() >= 2) by_point(&ChunkItems::platforms, k, p[0], p[1]);
    }
    return out;
}

// Counted records of the listed items, each written by `put`.
template <class List, class Put>
void put_listed(SectionBytes& out, const List& list, const std::vector<std::size_t>& chosen, Put put) {
    // Records gather in a buffer of their own and are handed to put_counted with their number. The
    // indices must come from sorting the same region, since list[k] is not checked.
    SectionBytes records;
    for (std::size_t k : chosen) put(records, list[k]);
    put_counted(out, static_cast<std::uint32_t>(chosen.size()), records);
}

// A line listed in several chunks is written in full in each; nothing is clipped at the chunk
// edge.
SectionBytes lines(const std::vector<RoadLine>& list, const std::vector<std::size_t>& chosen) {
    SectionBytes out;
    put_listed(out, list, chosen, [](SectionBytes& o, const RoadLine& l) { put_line(o, l); });
    return out;
}

SectionBytes areas(const std::vector<Footprint>& list, const std::vector<std::size_t>& chosen) {
    SectionBytes out;
    put_listed(out, list, chosen, [](SectionBytes& o, const Footprint& f) { put_rings(o, f.rings); });
    return out;
}

SectionBytes ground_areas(const std::vector<GroundArea>& list, const std::vector<std::size_t>& chosen) {
    SectionBytes out;
    put_listed(out, list, chosen, [](SectionBytes& o, const GroundArea& g) {
        o.push_back(g.ground_class);
        o.push_back(g.aux);
        // The zero field brings the head before the rings to four bytes.
        le::put_u16(o, 0);
        put_rings(o, g.footprint.rings);
    });
    return out;
}

SectionBytes buildings(const std::vector<Building>& list, const std::vector<std::size_t>& chosen) {
    static const Footprint none;
    SectionBytes out;
    put_listed(out, list, chosen, [](SectionBytes& o, const Building& b) {
        le::put_f32(o, b.height);
        le::put_f32(o, b.min_height);
        o.push_back(b.imported);
        o.push_back(b.landmark);
        o.push_back(b.kind);
        // The zero byte completes a group of four, so each building starts with 12 bytes: two
        // 32-bit floats and four single bytes.
        o.push_back(0);
        put_rings(o, (b.outline ? *b.outline : none).rings);
    });
    return out;
}

SectionBytes props(const std::vector<StreetProp>& list, const std::vector<std::size_t>& chosen) {
    // Four leading bytes plus six 32-bit floats. The fixed size lets the buffer be sized once and
    // filled in place, without put_listed's second buffer.
    constexpr std::size_t kRecord = 28;
    SectionBytes out;
    le::put_u32(out, static_cast<std::uint32_t>(chosen.size()));
    const std::size_t at = out.size();
    out.resize(at + kRecord * chosen.size());
    std::uint8_t* o = out.data() + at;
    for (std::size_t k : chosen) {
        const StreetProp& p = list[k];
        o[0] = p.type;
        o[1] = p.variant;
        o[2] = o[3] = 0;
        // The order here is the order in the record, so rearranging these names changes the
        // format.
        const float fields[] = {p.north, p.east, p.down, p.yaw, p.variation, p.size};
        for (std::size_t f = 0; f < 6; ++f) le::set_f32(o + 4 + 4 * f, fields[f]);
        o += kRecord;
    }
    return out;
}

SectionBytes pylons(const std::vector<PowerItem>& list, const std::vector<std::size_t>& chosen) {
    SectionBytes out;
    put_listed(out, list, chosen, [](SectionBytes& o, const PowerItem& p) {
        le::put_u64(o, p.id);
        put_point(o, p.x, p.y, p.z);
        le::put_f64(o, p.radius);
        le::put_f64(o, p.height);
        // Segments vary in number, so each pylon carries its own count.
        le::put_u32(o, static_cast<std::uint32_t>(p.segments.size()));
        for (const PowerSegment& s : p.segments) {
            // The kind takes one byte with no padding after it, so the numbers that follow are not
            // aligned.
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
    // Two levels of counts: the number of hulls, then the number of planes before each hull's
    // planes. A plane takes 33 bytes, four 64-bit floats and the joined byte.
    le::put_u32(o, static_cast<std::uint32_t>(s.hulls.size()));
    for (const auto& part_list : s.hulls) {
        le::put_u32(o, static_cast<std::uint32_t>(part_list.size()));
        for (const HullPlane& h : part_list) {
            for (double v : {h.nx, h.ny, h.nz, h.d}) le::put_f64(o, v);
            o.push_back(h.joined);
        }
    }
    // Mesh vertices and indices are most of a structure: written in place.
    constexpr std::size_t kVertex = 6 * 8 + 4 * 4;
    le::put_u32(o, static_cast<std::uint32_t>(s.vertices.size()));
    // An offset is kept, not a pointer, because the resize may move the buffer. Inside the loop
    // the size is fixed, so the pointers taken there stay valid.
    std::size_t at = o.size();
    o.resize(at + kVertex * s.vertices.size());
    for (const MeshVertex& v : s.vertices) {
        std::uint8_t* p = o.data() + at;
        const double place[] = {v.position.x, v.position.y, v.position.z, v.normal.x, v.normal.y, v.normal.z};
        for (std::size_t k = 0; k < 6; ++k) le::set_f64(p + 8 * k, place[k]);
        const float look[] = {v.u, v.v, v.layer, v.material};
        // 48 is the space of the six 64-bit floats written just before; with these four 32-bit
        // ones a vertex takes 64 bytes.
        for (std::size_t k = 0; k < 4; ++k) le::set_f32(p + 48 + 4 * k, look[k]);
        at += kVertex;
    }
    le::put_u32(o, static_cast<std::uint32_t>(s.indices.size()));
    at = o.size();
    o.resize(at + 4 * s.indices.size());
    for (std::uint32_t index : s.indices) {
        le::set_u32(o.data() + at, index);
        at += 4;
    }
}

// Two lists follow one another in the same section, structures first and deck lines second, so a
// reader must take them in that order.
SectionBytes structures(const StructureSet& set, const ChunkItems& items) {
    SectionBytes out;
    put_listed(out, set.structures, items.structures, put_structure);
    put_listed(out, set.deck_lines, items.decks, [](SectionBytes& o, const DeckLine& d) {
        put_line(o, d.line);
        le::put_u32(o, static_cast<std::uint32_t>(d.heights.size()));
        for (double h : d.heights) le::put_f64(o, h);
        o.push_back(d.ramp);
    });
    return out;
}

SectionBytes stations(const WorldPatch& region, const ChunkItems& items) {
    SectionBytes out;
    put_listed(out, region.stations, items.stations, [](SectionBytes& o, const std::array<float, 2>& s) {
        le::put_f32(o, s[0]);
        le::put_f32(o, s[1]);
    });
    // Platforms come second in the section, after the stations.
    put_listed(out, region.platforms, items.platforms,
               [](SectionBytes& o, const std::vector<float>& p) { put_floats(o, p); });
    return out;
}

// The payloads of one cut chunk's sections, in the order of the chunk.
using Payloads = std::vector<std::pair<std::uint32_t, SectionBytes>>;

Payloads chunk_payloads(const Cut& c, const ChunkItems& items) {
    const WorldPatch& region = c.region;
    Payloads out;
    // The array reference accepts only literals of four characters plus the terminator, so a tag
    // of another length does not compile.
    auto add = [&](const char (&tag)[5], SectionBytes payload) { out.emplace_back(wp::chunk_tag(tag), std::move(payload)); };
    add("HGT ", heights(c));
    // A cover or zone grid of the wrong size drops only its own section; the chunk is still made.
    if (auto b = cover(c)) add("CLS ", std::move(*b));
    if (auto b = zones(c)) add("KOPP", std::move(*b));
    if (region.roads) add("LINE", lines(region.roads->lines, items.lines));
    if (region.water) add("AREA", areas(*region.water, items.areas));
    // Ground is the one kind left out when the chunk has none of it. The other object lists get a
    // section whenever the region carries the data, even if nothing was chosen for this chunk.
    if (region.ground && !items.ground.empty()) add("GRND", ground_areas(*region.ground, items.ground));
    if (region.buildings) add("BLDG", buildings(region.buildings->buildings, items.buildings));
    if (region.props) add("PROP", props(region.props->props, items.props));
    if (region.power) add("POWR", pylons(region.power->items, items.pylons));
    if (region.structures) add("STRC", structures(*region.structures, items));
    // Stations and platforms are plain lists of the region, not optional data, so this section is
    // present in every chunk.
    add("STAT", stations(region, items));
    return out;
}

Cut cut_of(const WorldPatch& region, const ChunkBlock& block, std::int64_t oi, std::int64_t oj) {
    return Cut{region, block, static_cast<std::int32_t>(block.first_i + oi), static_cast<std::int32_t>(block.first_j + oj),
               oi, oj};
}

wp::WorldChunk sealed(std::int32_t i, std::int32_t j, std::uint64_t world_seed, std::vector<wp::ChunkSection> sections) {
    wp::WorldChunk chunk;
    chunk.level = 0;
    chunk.i = i;
    chunk.j = j;
    chunk.world_seed = world_seed;
    chunk.sections = std::move(sections);
    // Comes last because the level, indices, seed and sections must all be in place when the chunk
    // is sealed.
    seal_chunk(chunk);
    return chunk;
}

}  // namespace

std::optional<ChunkBlock> ChunkBlock::of(const WorldPatch& region) {
    // The negated comparison also refuses a NaN step.
    if (region.size != kRegionNodes || !(std::fabs(region.step - kRegionStep) <= 1e-9)) return std::nullopt;
    if (region.down.size() != static_cast<std::size_t>(kRegionNodes) * kRegionNodes) return std::nullopt;
    // The region's centre must lie on a multiple of the chunk size in both directions, otherwise
    // its nodes would not line up with chunk edges.
    const auto ci = lattice_index(region.n0);
    const auto cj = lattice_index(region.e0);
    // The block's chunk indices and their neighbours must stay 32-bit.
    constexpr std::int64_t kLimit = (std::int64_t{1} << 31) - 16;
    if (!ci || !cj || *ci > kLimit || *ci < -kLimit || *cj > kLimit || *cj < -kLimit) return std::nullopt;
    // Half the span is 4800 m, five chunks. A centre at north 1920 has index 2, so the corner is
    // at -2880 and first_i is -3, and -3 × 960 is again -2880.
    const double half = (kRegionNodes - 1) * kRegionStep / 2.0;
    ChunkBlock b;
    b.corner_north = region.n0 - half;
    b.corner_east = region.e0 - half;
    b.first_i = static_cast<std::int32_t>(*ci - 5);
    b.first_j = static_cast<std::int32_t>(*cj - 5);
    return b;
}

// The outer ring, offsets 0 and 9, is not cut. With first_i = -3 the cut chunks are -2 to 5.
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
        // The quick test allows one metre beyond each edge of the chunk, so rounding cannot make
        // it refuse a point that the exact rule below would accept.
        const double half = near_chunk_size / 2;
        if (!(std::fabs(north - (corner_north + near_chunk_size * oi + half)) <= half + 1) ||
            !(std::fabs(east - (corner_east + near_chunk_size * oj + half)) <= half + 1))
            return false;
    }
    // Points outside the block count as held by its ring chunks, because block_offset pins them
    // there. The sums are made in 64 bits.
    return static_cast<std::int64_t>(first_i) + block_offset(north, corner_north) == i &&
           static_cast<std::int64_t>(first_j) + block_offset(east, corner_east) == j;
}

bool box_touches_chunk(std::int32_t i, std::int32_t j, double min_north, double max_north, double min_east,
                       double max_east) {
    // Edges count as touching: a box lying exactly on north 960 touches chunks 0 and 1. A NaN
    // bound fails its comparisons and so excludes nothing.
    const double s = near_chunk_size * i, w = near_chunk_size * j;
    return !(s > max_north || min_north > s + near_chunk_size || w > max_east || min_east > w + near_chunk_size);
}

std::optional<wp::WorldChunk> write_near_chunk(const WorldPatch& region, std::int32_t i, std::int32_t j,
                                               std::uint64_t world_seed) {
    const auto block = ChunkBlock::of(region);
    // Nothing is returned for an unsuitable region or for a chunk in the ring or outside the
    // block. Past this line both offsets are within 1..8, as slot_of requires.
    if (!block || !block->cuts(i, j)) return std::nullopt;
    const std::int64_t oi = static_cast<std::int64_t>(i) - block->first_i, oj = static_cast<std::int64_t>(j) - block->first_j;
    // Sorts the objects of the whole region even though one slot is used; for many chunks of one
    // region, write_near_chunks sorts only once.
    const std::vector<ChunkItems> items = sort_into_chunks(region, *block);
    Payloads payloads = chunk_payloads(cut_of(region, *block, oi, oj), items[static_cast<std::size_t>(slot_of(oi, oj))]);
    std::vector<wp::ChunkSection> sections;
    sections.reserve(payloads.size());
    for (const auto& [tag, payload] : payloads) sections.push_back(chunk_section(tag, payload));
    return sealed(i, j, world_seed, std::move(sections));
}

// Gives 64 chunks in slot order, or an empty vector when the region does not fit the block.
std::vector<wp::WorldChunk> write_near_chunks(const WorldPatch& region, std::uint64_t world_seed, int threads) {
    const auto block = ChunkBlock::of(region);
    if (!block) return {};
    const std::vector<ChunkItems> items = sort_into_chunks(region, *block);
    std::vector<Payloads> payloads(kCutChunks);
    // Each task writes only payloads[k] and reads the shared items, so no lock is needed. Task 10
    // cuts offsets (2, 3), whose slot is 10 again. The jobs below need all payloads, so this
    // relies on parallel_tasks returning only when every task is done.
    parallel_tasks(kCutChunks, threads, [&](int k) {
        payloads[static_cast<std::size_t>(k)] =
            chunk_payloads(cut_of(region, *block, 1 + k / kCutSide, 1 + k % kCutSide), items[static_cast<std::size_t>(k)]);
    });

    // Deflating is most of the work, and a few sections (a city centre's
    // structures or buildings) take far longer than the rest: every section
    // is a task of its own, the largest first, so no chunk trails the others.
    // Whoever deflates the last section of a chunk seals it.
    struct Job {
        // The size before packing serves as the estimate of a job's cost.
        std::size_t chunk, section, bytes;
    };
    std::vector<Job> jobs;
    std::vector<std::vector<wp::ChunkSection>> sections(kCutChunks);
    // Counts the sections of each chunk still to be packed. The vector is built at its final
    // length because atomics can be neither copied nor moved.
    std::vector<std::atomic<std::size_t>> left(kCutChunks);
    for (std::size_t k = 0; k < payloads.size(); ++k) {
        // Sized before any task starts, so tasks fill separate elements and the vector never
        // reallocates under them.
        sections[k].resize(payloads[k].size());
        // Never starts at zero, since each chunk has at least its heights and stations, so some
        // task reaches the last section of every chunk.
        left[k] = payloads[k].size();
        for (std::size_t s = 0; s < payloads[k].size(); ++s) jobs.push_back({k, s, payloads[k][s].second.size()});
    }
    // Largest first; equal sizes keep their chunk and section order.
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.bytes > b.bytes; });
    std::vector<wp::WorldChunk> out(kCutChunks);
    parallel_tasks(static_cast<int>(jobs.size()), threads, [&](int t) {
        const Job& job = jobs[static_cast<std::size_t>(t)];
        auto& [tag, payload] = payloads[job.chunk][job.section];
        // Stored under the section's own index, so the order within a chunk does not depend on
        // which task finishes first.
        sections[job.chunk][job.section] = chunk_section(tag, payload);
        // Swapping with an empty buffer gives the raw bytes back at once, where clear() would keep
        // the capacity.
        SectionBytes().swap(payload);
        // fetch_sub returns the count before subtracting: with three sections the tasks see 3, 2
        // and 1, and only the one that sees 1 goes on. Its default memory ordering also makes the
        // sections stored by the other tasks visible before they are moved out below.
        if (left[job.chunk].fetch_sub(1) != 1) return;
        const auto k = static_cast<std::int64_t>(job.chunk);
        // Turns the slot back into chunk indices: with first_i = -3, slot 10 has row 1 and gives i
        // = -1.
        out[job.chunk] = sealed(static_cast<std::int32_t>(block->first_i + 1 + k / kCutSide),
                                static_cast<std::int32_t>(block->first_j + 1 + k % kCutSide), world_seed,
                                std::move(sections[job.chunk]));
    });
    return out;
}

}  // namespace kvo
