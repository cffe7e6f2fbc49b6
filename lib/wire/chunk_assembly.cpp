/*
 * Joins an 8 by 8 block of chunks into one WorldPatch. The chunks are walked row by row: grid
 * sections are copied straight to their place in the patch, while lines, areas, buildings and
 * other records gather in a Working until the last chunk is read. Lines, areas and ground are then
 * merged, since several chunks may carry the same record, and the gathered lists go into the
 * patch's own sets. Roads have to come after buildings, water and ground, because the road map is
 * built from all three. An exception on the way abandons the patch, and assemble_chunks turns it
 * into an error text and an empty result.
 */
#include "wire/chunk_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "map/road_map.hpp"
#include "util/stage_timer.hpp"
#include "nature/street_props.hpp"
#include "structures/structure_set.hpp"
#include "wire/chunk_sections.hpp"
#include "wire/near_chunks.hpp"

namespace kvo {

namespace {

constexpr int kChunksPerSide = 8;
// Neighbouring chunks share the nodes on their common edge, so 8 chunks of 65 nodes give 8 * 64 +
// 1 = 513 and not 520.
constexpr std::int32_t kNodes = kChunksPerSide * (near_chunk_nodes - 1) + 1;  // 513
constexpr double kStep = 15.0;
constexpr std::int64_t kMaxCoverStep = 8;  // the writers make 1 and 3
constexpr int kZoneCells = 5;
// One zone value per 16 nodes, both ends included: 512 / 16 + 1 = 33. A chunk brings 5 values a
// side and shares the outer ones with its neighbours.
constexpr int kZoneSide = (kNodes - 1) / 16 + 1;  // 33
constexpr int kRoadThreads = 8;

// A list that is the beginning of a longer one comes first. Zero and negative zero compare equal,
// so records that differ only in that sign count as the same.
template <class T>
bool list_less(const std::vector<T>& a, const std::vector<T>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool rings_less(const Rings& a, const Rings& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), list_less<float>);
}

// A building without an outline compares like one with no rings, so the ordering never follows a
// null pointer.
const Rings& rings_of(const Building& b) {
    static const Rings none;
    return b.outline ? b.outline->rings : none;
}

// A value that is no number (NaN, infinity) never reaches a sort or a merge:
// the record that holds one counts as damaged and is left out.
bool finite(std::span<const float> values) {
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}
bool finite(const Rings& rings) {
    for (const auto& r : rings)
        if (!finite(r)) return false;
    return true;
}
bool finite(double a, double b, double c) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

// The merge of per-chunk lists under an order, keeping the first copy of each
// record and the largest count any one chunk has of it.
template <class T, class Less>
std::vector<T> merge_by(std::vector<std::vector<T>> lists, Less less) {
    // The maps hold pointers but compare the records behind them, so counting copies nothing. The
    // pointers stay good because the lists are not resized until the end.
    const auto by_record = [&](const T* a, const T* b) { return less(*a, *b); };
    using Counts = std::map<T*, std::size_t, decltype(by_record)>;
    Counts total(by_record);
    for (auto& list : lists) {
        Counts local(by_record);
        for (T& record : list) ++local[&record];
        for (const auto& [record, n] : local) {
            // try_emplace leaves a key that is already there, which keeps the first copy. A record
            // found twice in one chunk and once in the next ends with a count of 2, not 3.
            const auto [it, fresh] = total.try_emplace(record, n);
            if (!fresh && it->second < n) it->second = n;
        }
    }
    std::vector<T> out;
    std::size_t count = 0;
    for (const auto& entry : total) count += entry.second;
    out.reserve(count);
    // Iterating compares nothing, so the kept copies can be moved out.
    for (const auto& [record, n] : total) {
        // The extra copies have to be made before the move, which may leave the record empty.
        for (std::size_t k = 1; k < n; ++k) out.push_back(*record);
        out.push_back(std::move(*record));
    }
    return out;
}

// What the chunks deliver, kept until all 64 are read.
struct Working {
    // These flags tell a section that was there but gave no usable record from one that no chunk
    // had: the first still makes an empty set, the second leaves the patch member unset.
    bool any_lines = false, any_areas = false, any_ground = false, any_buildings = false;
    bool any_props = false, any_power = false, any_structures = false;
    std::vector<std::vector<RoadLine>> lines;
    std::vector<std::vector<Footprint>> areas;
    std::vector<std::vector<GroundArea>> ground;
    std::vector<Building> buildings;
    std::vector<StreetProp> props;
    std::vector<PowerItem> pylons;
    std::vector<Structure> structures;
    std::vector<DeckLine> bridges;
    // Set by the first chunk that has a cover section; the step of that chunk then binds all later
    // ones.
    bool cover_made = false;
};

// Runs `read` over the unpacked section `tag` of the chunk; false when the
// chunk has no such section.
template <class Read>
bool read_section(const wp::WorldChunk& chunk, const char (&tag)[5], Read&& read) {
    // The tag parameter accepts only an array of five chars, so a name that is not four characters
    // and a terminator does not compile.
    const auto payload = section_bytes(chunk, wp::chunk_tag(tag));
    if (!payload) return false;
    SectionReader in(*payload);
    read(in);
    return true;
}

void read_heights(SectionReader& in, int r, int c, WorldPatch& region) {
    if (in.read_u16() != near_chunk_nodes) throw std::runtime_error("heights: wrong node count");
    in.read_u16();
    // Chunks start 64 nodes apart but write 65, so chunk row 1 begins on node row 64, the last row
    // of chunk row 0. On shared nodes the chunk read later wins.
    const std::size_t row0 = static_cast<std::size_t>(64 * r), col0 = static_cast<std::size_t>(64 * c);
    for (std::size_t row = 0; row < near_chunk_nodes; ++row)
        for (std::size_t col = 0; col < near_chunk_nodes; ++col)
            region.down[(row0 + row) * kNodes + col0 + col] = in.read_f64();
}

void read_cover(SectionReader& in, int r, int c, WorldPatch& region, Working& w) {
    const std::int64_t side = in.read_u16();
    const std::int64_t k = in.read_u16();
    // The cap on k comes before the grid is made, so a damaged chunk cannot
    // ask for gigabytes.
    if (k < 1 || k > kMaxCoverStep || side != 64 * k + 1 || in.left() != static_cast<std::uint64_t>(side * side))
        throw std::runtime_error("cover: wrong size");
    // With k = 3 a chunk has 3 * 64 + 1 = 193 cells a side and the whole grid 3 * 512 + 1 = 1537.
    const std::size_t grid = static_cast<std::size_t>(k * (kNodes - 1) + 1);
    if (!w.cover_made) {
        region.k = static_cast<std::int32_t>(k);
        // The grid starts as zeros, and zeros remain where a chunk has no cover section.
        region.cover.assign(grid * grid, 0);
        w.cover_made = true;
    } else if (k != region.k) {
        throw std::runtime_error("cover: chunks with different steps");
    }
    // Chunks start s - 1 cells apart, so their edge cells overlap like the height nodes. The size
    // check above guarantees that s rows of s bytes are left to take.
    const std::size_t s = static_cast<std::size_t>(side);
    const std::size_t row0 = (s - 1) * static_cast<std::size_t>(r), col0 = (s - 1) * static_cast<std::size_t>(c);
    for (std::size_t row = 0; row < s; ++row) std::memcpy(&region.cover[(row0 + row) * grid + col0], in.take(s), s);
}

void read_zones(SectionReader& in, int r, int c, WorldPatch& region) {
    const std::uint16_t cells = in.read_u16();
    const std::uint16_t nodes_per_cell = in.read_u16();
    if (nodes_per_cell != 16 || cells != kZoneCells || in.left() != kZoneCells * kZoneCells)
        throw std::runtime_error("climate: wrong size");
    // Made by the first chunk that has zones; without any such chunk the list stays empty.
    if (region.zones.empty()) region.zones.assign(kZoneSide * kZoneSide, 0);
    // Chunks start 4 cells apart and write 5: chunk row 7 fills rows 28 to 32, the last of the 33.
    for (std::size_t row = 0; row < kZoneCells; ++row)
        std::memcpy(&region.zones[(4 * static_cast<std::size_t>(r) + row) * kZoneSide + 4 * static_cast<std::size_t>(c)],
                    in.take(kZoneCells), kZoneCells);
}

void read_lines(SectionReader& in, std::vector<RoadLine>& list) {
    const std::uint32_t n = in.read_count(12);
    for (std::uint32_t k = 0; k < n; ++k) {
        RoadLine line = read_line(in);
        // The test comes after the whole line is read, so a line that is left out still leaves the
        // reader at the start of the next one.
        if (std::isfinite(line.width) && finite(line.points)) list.push_back(std::move(line));
    }
}

void read_areas(SectionReader& in, std::vector<Footprint>& list) {
    const std::uint32_t n = in.read_count(4);
    for (std::uint32_t k = 0; k < n; ++k) {
        Footprint f;
        f.rings = read_rings(in);
        if (!finite(f.rings)) continue;
        // Bounds are taken only from rings that passed the test, so no NaN or infinity gets into
        // them.
        f.update_bounds();
        list.push_back(std::move(f));
    }
}

void read_ground(SectionReader& in, std::vector<GroundArea>& list) {
    const std::uint32_t n = in.read_count(8);
    for (std::uint32_t k = 0; k < n; ++k) {
        GroundArea g;
        g.ground_class = in.read_byte();
        g.aux = in.read_byte();
        in.read_u16();
        g.footprint.rings = read_rings(in);
        if (!finite(g.footprint.rings)) continue;
        g.footprint.update_bounds();
        list.push_back(std::move(g));
    }
}

void read_buildings(SectionReader& in, Working& w) {
    const std::uint32_t n = in.read_count(16);
    for (std::uint32_t k = 0; k < n; ++k) {
        Building b;
        b.height = in.read_f32();
        b.min_height = in.read_f32();
        // Non-zero flag bytes all become 1, so that building_less does not tell apart two
        // buildings whose flags were merely written with different values.
        b.imported = in.read_byte() != 0 ? 1 : 0;
        b.landmark = in.read_byte() != 0 ? 1 : 0;
        b.kind = in.read_byte();
        in.read_byte();
        auto outline = std::make_shared<Footprint>();
        outline->rings = read_rings(in);
        // A missing outline ends the whole assembly, whereas a value that is not finite only drops
        // the one building below.
        if (outline->rings.empty()) throw std::runtime_error("a building without an outline");
        if (!std::isfinite(b.height) || !std::isfinite(b.min_height) || !finite(outline->rings)) continue;
        outline->update_bounds();
        b.outline = std::move(outline);
        w.buildings.push_back(std::move(b));
    }
}

void read_props(SectionReader& in, Working& w) {
    const std::uint32_t n = in.read_count(28);
    for (std::uint32_t k = 0; k < n; ++k) {
        StreetProp p;
        p.type = in.read_byte();
        p.variant = in.read_byte();
        in.read_u16();
        // The order of this list is the order of the floats in the record; changing it would swap
        // fields without an error.
        for (float* f : {&p.north, &p.east, &p.down, &p.yaw, &p.variation, &p.size}) *f = in.read_f32();
        // Props with a value that is no number are left out by the prop set,
        // which sorts them.
        w.props.push_back(p);
    }
}

// Each coordinate is read in its own statement, which fixes the order x, y, z. As arguments of one
// function call their order would be open.
Vec3 read_point(SectionReader& in) {
    Vec3 v;
    v.x = in.read_f64();
    v.y = in.read_f64();
    v.z = in.read_f64();
    return v;
}

void read_power(SectionReader& in, Working& w) {
    const std::uint32_t n = in.read_count(48);
    for (std::uint32_t k = 0; k < n; ++k) {
        PowerItem p;
        p.id = in.read_u64();
        const Vec3 at = read_point(in);
        p.x = at.x;
        p.y = at.y;
        p.z = at.z;
        p.radius = in.read_f64();
        p.height = in.read_f64();
        // A segment is 57 bytes as read below: 1 for the kind, 48 for the two end points and 8 for
        // the radius.
        const std::uint32_t spans = in.read_count(57);
        p.segments.resize(spans);
        for (PowerSegment& s : p.segments) {
            s.kind = in.read_byte();
            s.a = read_point(in);
            s.b = read_point(in);
            s.radius = in.read_f64();
        }
        if (finite(p.x, p.y, p.z)) w.pylons.push_back(std::move(p));
    }
}

void read_structures(SectionReader& in, Working& w) {
    const std::uint32_t n = in.read_count(60);
    for (std::uint32_t k = 0; k < n; ++k) {
        Structure s;
        s.id = in.read_u64();
        const Vec3 at = read_point(in);
        s.x = at.x;
        s.y = at.y;
        s.z = at.z;
        s.radius = in.read_f64();
        s.height = in.read_f64();
        s.hulls.resize(in.read_count(4));
        for (auto& part_list : s.hulls) {
            // Each hull is a list of planes of 33 bytes: four doubles and the joined byte.
            part_list.resize(in.read_count(33));
            for (HullPlane& h : part_list) {
                h.nx = in.read_f64();
                h.ny = in.read_f64();
                h.nz = in.read_f64();
                h.d = in.read_f64();
                h.joined = in.read_byte() != 0 ? 1 : 0;
            }
        }
        // A vertex is 64 bytes: position and normal take 48, the four floats 16.
        s.vertices.resize(in.read_count(64));
        for (MeshVertex& v : s.vertices) {
            v.position = read_point(in);
            v.normal = read_point(in);
            v.u = in.read_f32();
            v.v = in.read_f32();
            v.layer = in.read_f32();
            v.material = in.read_f32();
        }
        s.indices.resize(in.read_count(4));
        for (std::uint32_t& index : s.indices) index = in.read_u32();
        if (finite(s.x, s.y, s.z)) w.structures.push_back(std::move(s));
    }
    // Bridges follow the structures in the same section, so each structure above must be read to
    // its end, even one that is left out, for this count to be found.
    const std::uint32_t bridges = in.read_count(16);
    for (std::uint32_t k = 0; k < bridges; ++k) {
        DeckLine d;
        d.line = read_line(in);
        d.heights.resize(in.read_count(8));
        for (double& h : d.heights) h = in.read_f64();
        d.ramp = in.read_byte() != 0 ? 1 : 0;
        // One bad height drops the whole bridge; removing just that height would shift the later
        // ones along the list.
        const bool heights_finite =
            std::all_of(d.heights.begin(), d.heights.end(), [](double h) { return std::isfinite(h); });
        if (std::isfinite(d.line.width) && finite(d.line.points) && heights_finite) w.bridges.push_back(std::move(d));
    }
}

// The section holds two lists in a fixed order, station points and then platform outlines. Both go
// straight into the patch, and assemble sorts them once all chunks are in.
void read_stations(SectionReader& in, WorldPatch& region) {
    const std::uint32_t n = in.read_count(8);
    for (std::uint32_t k = 0; k < n; ++k) {
        const float north = in.read_f32();
        const float east = in.read_f32();
        if (std::isfinite(north) && std::isfinite(east)) region.stations.push_back({north, east});
    }
    const std::uint32_t m = in.read_count(4);
    for (std::uint32_t k = 0; k < m; ++k) {
        std::vector<float> line = read_floats(in);
        if (finite(line)) region.platforms.push_back(std::move(line));
    }
}

// Takes 64-bit indices because the first index plus 7 can pass the 32-bit range, and the message
// must still name that chunk.
std::string missing_text(std::int64_t i, std::int64_t j) {
    return "chunk " + std::to_string(i) + "," + std::to_string(j) + " is missing";
}

WorldPatch assemble(const ChunkMap& chunks, std::int32_t i0, std::int32_t j0) {
    StageTimer timer;
    WorldPatch region{};
    // The origin is the middle of the block, 4 chunks from its first edge. The index becomes a
    // double before the addition, so a large one cannot overflow.
    region.n0 = near_chunk_size * (static_cast<double>(i0) + 4);
    region.e0 = near_chunk_size * (static_cast<double>(j0) + 4);
    region.step = kStep;
    region.size = kNodes;
    region.down.assign(static_cast<std::size_t>(kNodes) * kNodes, 0.0);
    // Stays 1, with an empty cover, when no chunk has a cover section.
    region.k = 1;

    Working w;
    std::uint64_t seed = 0;
    for (int r = 0; r < kChunksPerSide; ++r)
        for (int c = 0; c < kChunksPerSide; ++c) {
            const std::int64_t i = static_cast<std::int64_t>(i0) + r, j = static_cast<std::int64_t>(j0) + c;
            // A chunk index past the 32-bit range cannot be in the map.
            const auto it = (i > INT32_MAX || j > INT32_MAX)
                                ? chunks.end()
                                : chunks.find(ChunkKey{0, static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)});
            // All 64 chunks are required; the first one missing in row order is the one named.
            if (it == chunks.end()) throw std::runtime_error(missing_text(i, j));
            const wp::WorldChunk& chunk = it->second;
            if (r == 0 && c == 0)
                seed = chunk.world_seed;
            else if (chunk.world_seed != seed)
                throw std::runtime_error("chunks of different worlds (seed)");
            // Heights are the only section a chunk must have, so each node of the zeroed grid
            // above gets overwritten. The sections below may be absent.
            if (!read_section(chunk, "HGT ", [&](SectionReader& in) { read_heights(in, r, c, region); }))
                throw std::runtime_error("a chunk without heights");
            read_section(chunk, "CLS ", [&](SectionReader& in) { read_cover(in, r, c, region, w); });
            read_section(chunk, "KOPP", [&](SectionReader& in) { read_zones(in, r, c, region); });
            // The |= always runs its right side; a short-circuiting || would stop reading lines
            // after the first chunk that has some. Each chunk gets a list of its own because
            // merge_by counts copies per chunk.
            w.any_lines |= read_section(chunk, "LINE", [&](SectionReader& in) { read_lines(in, w.lines.emplace_back()); });
            w.any_areas |= read_section(chunk, "AREA", [&](SectionReader& in) { read_areas(in, w.areas.emplace_back()); });
            w.any_ground |= read_section(chunk, "GRND", [&](SectionReader& in) { read_ground(in, w.ground.emplace_back()); });
            w.any_buildings |= read_section(chunk, "BLDG", [&](SectionReader& in) { read_buildings(in, w); });
            w.any_props |= read_section(chunk, "PROP", [&](SectionReader& in) { read_props(in, w); });
            w.any_power |= read_section(chunk, "POWR", [&](SectionReader& in) { read_power(in, w); });
            w.any_structures |= read_section(chunk, "STRC", [&](SectionReader& in) { read_structures(in, w); });
            read_section(chunk, "STAT", [&](SectionReader& in) { read_stations(in, region); });
        }
    timer.lap("assemble: chunks read");

    if (w.any_buildings) {
        // Buildings do not go through merge_by. The stable sort keeps those that compare equal in
        // the order their chunks were read.
        std::stable_sort(w.buildings.begin(), w.buildings.end(), building_less);
        region.set_buildings(std::move(w.buildings));
    }
    timer.lap("assemble: building set");

    if (w.any_areas) {
        auto list = merge_areas(std::move(w.areas));
        std::stable_sort(list.begin(), list.end(), footprint_less);
        region.water = std::make_shared<const std::vector<Footprint>>(std::move(list));
    }
    if (w.any_ground) {
        auto list = merge_ground_areas(std::move(w.ground));
        std::sort(list.begin(), list.end(), ground_area_less);
        region.ground = std::make_shared<const std::vector<GroundArea>>(std::move(list));
    }
    if (w.any_lines) {
        auto list = merge_lines(std::move(w.lines));
        std::sort(list.begin(), list.end(), line_less);
        // Half the side of the block: 512 * 0.5 * 15 = 3840, measured from the origin in the
        // middle.
        const double half = (kNodes - 1) * 0.5 * kStep;
        // The build gets plain pointers to the buildings, water and ground set above, so this step
        // cannot move ahead of them. Each pointer is null when no chunk had that section.
        region.roads = std::make_shared<const RoadMap>(
            RoadMap::build(std::move(list), region.n0, region.e0, half,
                           region.buildings ? &region.buildings->buildings : nullptr, region.water.get(),
                           region.ground.get(), kRoadThreads));
    }
    timer.lap("assemble: road raster");

    if (w.any_props) region.props = std::make_shared<const StreetPropSet>(std::move(w.props));
    if (w.any_power) {
        // The lambda is needed because item_less is overloaded, and std::sort could not deduce
        // which one a bare name means.
        std::sort(w.pylons.begin(), w.pylons.end(), [](const PowerItem& a, const PowerItem& b) { return item_less(a, b); });
        region.power = std::make_shared<const PowerSet>(std::move(w.pylons));
    }
    // One flag covers both lists, since structures and bridges come from the same section.
    if (w.any_structures)
        region.structures = std::make_shared<const StructureSet>(std::move(w.structures), std::move(w.bridges));
    // After sorting, the order follows the values and not the chunk that each entry came from.
    std::sort(region.stations.begin(), region.stations.end());
    std::sort(region.platforms.begin(), region.platforms.end());
    timer.lap("assemble: props, power, structures");
    return region;
}

}  // namespace

// Orders lines by class, width, attributes and then points. merge_by takes two lines as the same
// when neither is less, so a field left out here would make it drop lines that differ only in that
// field.
bool line_less(const RoadLine& a, const RoadLine& b) {
    if (a.road_class != b.road_class) return a.road_class < b.road_class;
    if (a.width < b.width) return true;
    if (b.width < a.width) return false;
    // As an array the attributes compare from left to right: lanes decide first, and track_kind
    // counts only when the other three are equal.
    const auto attributes = [](const RoadLine& l) {
        return std::array<std::uint8_t, 4>{l.lanes, l.oneway, l.bridge_layer, l.track_kind};
    };
    if (attributes(a) != attributes(b)) return attributes(a) < attributes(b);
    return list_less(a.points, b.points);
}

bool footprint_less(const Footprint& a, const Footprint& b) { return rings_less(a.rings, b.rings); }

// Rings are compared in both directions, and only when neither is less do class and aux decide.
// Two areas with equal rings but classes 2 and 5 therefore both survive the merge.
bool ground_area_less(const GroundArea& a, const GroundArea& b) {
    if (rings_less(a.footprint.rings, b.footprint.rings)) return true;
    if (rings_less(b.footprint.rings, a.footprint.rings)) return false;
    if (a.ground_class != b.ground_class) return a.ground_class < b.ground_class;
    return a.aux < b.aux;
}

// The outline decides first, then height, min_height and the three byte fields. The rings are
// compared by content, so two separate outline objects with equal rings tie here.
bool building_less(const Building& a, const Building& b) {
    if (rings_less(rings_of(a), rings_of(b))) return true;
    if (rings_less(rings_of(b), rings_of(a))) return false;
    if (a.height < b.height) return true;
    if (b.height < a.height) return false;
    if (a.min_height < b.min_height) return true;
    if (b.min_height < a.min_height) return false;
    const auto tail = [](const Building& x) { return std::array<std::uint8_t, 3>{x.imported, x.landmark, x.kind}; };
    return tail(a) < tail(b);
}

bool item_less(const PowerItem& a, const PowerItem& b) { return PowerItem::less(a, b); }
bool item_less(const Structure& a, const Structure& b) { return structure_before(a, b); }

// The lists are taken by value and their records moved out, so a caller that still needs its lists
// must pass a copy. The result is ascending under line_less, because merge_by walks an ordered
// map.
std::vector<RoadLine> merge_lines(std::vector<std::vector<RoadLine>> per_chunk) {
    return merge_by(std::move(per_chunk), line_less);
}
std::vector<Footprint> merge_areas(std::vector<std::vector<Footprint>> per_chunk) {
    return merge_by(std::move(per_chunk), footprint_less);
}
std::vector<GroundArea> merge_ground_areas(std::vector<std::vector<GroundArea>> per_chunk) {
    return merge_by(std::move(per_chunk), ground_area_less);
}

// On failure error gets the message and the result is empty, with no half-filled patch; on success
// error is left as it was. Running out of memory is reported the same way, since std::bad_alloc is
// a std::exception.
std::optional<WorldPatch> assemble_chunks(const ChunkMap& chunks, std::int32_t i0, std::int32_t j0,
                                          std::string& error) {
    try {
        return assemble(chunks, i0, j0);
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace kvo
