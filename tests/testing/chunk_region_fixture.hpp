#pragma once
// A synthetic built region for cutting into near chunks and assembling them
// again: 641 x 641 nodes 15 m apart on the 960 m lattice, cover at k = 3,
// climate codes, road lines that cross chunk edges (and one that ends on an
// edge, one that crosses exactly three chunks, two equal ones), map areas,
// ground areas, buildings, street props, pylons with spans, structures with
// hulls and meshes, bridges, stations and platforms. Everything derives from
// the node and object indices, so every build is the same. `City` scales the
// object counts up to a city-sized region for the benchmark.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "map/road_map.hpp"
#include "model/world_patch.hpp"
#include "nature/street_props.hpp"
#include "structures/power_set.hpp"
#include "structures/structure_set.hpp"
#include "wire/chunk_sections.hpp"
#include "wire/near_chunks.hpp"
#include "testing/road_lines.hpp"

namespace chunkfix {

struct Spec {
    double centre_north = 0.0;  // on the 960 m lattice
    double centre_east = 0.0;
    double building_spacing = 240.0;  // metres between building rows and columns
    double road_spacing = 600.0;      // metres between the long roads
    double prop_spacing = 150.0;
    int pylons = 12;
    int structures = 6;
    int mesh_vertices = 8;  // per structure
};

// The city of the benchmark: tens of thousands of buildings, props and lines.
inline Spec city() {
    Spec s;
    s.building_spacing = 30.0;
    s.road_spacing = 120.0;
    s.prop_spacing = 25.0;
    s.pylons = 600;
    s.structures = 300;
    s.mesh_vertices = 400;
    return s;
}

// Deterministic pseudo-random value in [0, 1) of an index and a salt.
inline double jitter(std::uint64_t i, std::uint64_t salt) {
    std::uint64_t z = i * 0x9e3779b97f4a7c15ull + salt * 0xbf58476d1ce4e5b9ull + 1;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / 9007199254740992.0;
}

inline kvo::Footprint rect(double n0, double e0, double n1, double e1) {
    kvo::Footprint f;
    f.rings.push_back({static_cast<float>(n0), static_cast<float>(e0), static_cast<float>(n1),
                       static_cast<float>(e0), static_cast<float>(n1), static_cast<float>(e1),
                       static_cast<float>(n0), static_cast<float>(e1)});
    f.update_bounds();
    return f;
}

inline kvo::RoadLine road(std::uint8_t cls, float width, std::vector<float> points, std::uint8_t lanes = 0,
                          std::uint8_t oneway = 0, std::uint8_t layer = 0, std::uint8_t track = 0) {
    return zwtest::road_line(cls, width, std::move(points), {lanes, oneway, layer, track});
}

inline kvo::Structure structure(std::uint64_t id, double n, double e, int vertices) {
    kvo::Structure s;
    s.id = id;
    s.x = n;
    s.y = e;
    s.z = -420.0 - static_cast<double>(id % 7);
    s.radius = 3.0 + static_cast<double>(id % 5);
    s.height = 20.0 + static_cast<double>(id % 11);
    s.hulls.resize(1 + id % 3);
    for (std::size_t p = 0; p < s.hulls.size(); ++p)
        for (int h = 0; h < 6; ++h)
            s.hulls[p].push_back(kvo::HullPlane{h * 0.1, 0.5 - h * 0.05, -0.7, n + h + p, static_cast<std::uint8_t>(h & 1)});
    for (int v = 0; v < vertices; ++v) {
        kvo::MeshVertex mv;
        mv.position = kvo::Vec3{n + v * 0.25, e - v * 0.5, s.z + v};
        mv.normal = kvo::Vec3{0.0, 1.0, 0.0};
        mv.u = static_cast<float>(v);
        mv.v = static_cast<float>(v) * 0.5f;
        mv.layer = -3.0f;
        mv.material = 2.25f;
        s.vertices.push_back(mv);
        s.indices.push_back(static_cast<std::uint32_t>(v));
    }
    return s;
}

inline kvo::PowerItem pylon(std::uint64_t n, double north, double east) {
    kvo::PowerItem p;
    p.id = (std::uint64_t{6} << 60) | n;
    p.x = north;
    p.y = east;
    p.z = -410.0 - static_cast<double>(n % 9);
    p.radius = 4.3;
    p.height = 30.0;
    for (std::uint8_t k = 0; k < 3; ++k) {
        kvo::PowerSegment s;
        s.kind = k;
        s.a = kvo::Vec3{north - 2.0 * k, east + 1.0, p.z};
        s.b = kvo::Vec3{north + 2.0 * k, east - 1.0, p.z - 30.0};
        s.radius = 0.1 * (k + 1);
        p.segments.push_back(s);
    }
    return p;
}

// The region. The server's sets are made the way the region build leaves
// them: sorted where the set constructors sort, the building set over the
// region's own heights.
inline kvo::WorldPatch make_region(const Spec& spec = Spec{}) {
    using kvo::RoadLine;
    kvo::WorldPatch w{};
    w.n0 = spec.centre_north;
    w.e0 = spec.centre_east;
    w.step = 15.0;
    w.size = 641;
    const std::size_t n = 641;
    w.down.resize(n * n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c)
            w.down[r * n + c] = -(400.0 + 25.0 * std::sin(r * 0.031) + 18.0 * std::cos(c * 0.047) + r * 1e-3 + c * 1e-6);
    w.k = 3;
    const std::size_t cn = 3 * 640 + 1;
    w.cover.resize(cn * cn);
    for (std::size_t r = 0; r < cn; ++r)
        for (std::size_t c = 0; c < cn; ++c) w.cover[r * cn + c] = static_cast<std::uint8_t>((r * 7 + c * 13 + r / 9) % 251);
    w.zones.resize(41 * 41);
    for (std::size_t z = 0; z < w.zones.size(); ++z) w.zones[z] = static_cast<std::uint8_t>((z * 37) % 256);

    const double sn = spec.centre_north - 4800.0, se = spec.centre_east - 4800.0;  // south-west corner
    const auto N = [&](double v) { return static_cast<float>(sn + v); };
    const auto E = [&](double v) { return static_cast<float>(se + v); };

    // Roads: long lines both ways in pieces of a few hundred metres, crossing
    // chunk edges, plus the special cases.
    std::vector<RoadLine> lines;
    std::uint64_t id = 0;
    for (double a = 130.0; a < 9600.0; a += spec.road_spacing)
        for (double b = 0.0; b < 9600.0; b += 700.0, ++id) {
            const float bend = static_cast<float>(jitter(id, 1) * 40.0);
            const std::uint8_t cls = static_cast<std::uint8_t>(1 + id % 9);
            lines.push_back(road(cls, 3.0f + static_cast<float>(id % 5), {N(b), E(a), N(b + 350), E(a) + bend, N(b + 700), E(a)},
                                 static_cast<std::uint8_t>(id % 4), static_cast<std::uint8_t>(id % 2)));
            lines.push_back(road(cls, 4.5f, {N(a), E(b), N(a) + bend, E(b + 350), N(a), E(b + 700)}, 2, 0,
                                 static_cast<std::uint8_t>(id % 3), static_cast<std::uint8_t>(id % 5)));
        }
    const float north_edge = static_cast<float>(spec.centre_north + 960.0);  // a chunk edge
    lines.push_back(road(1, 5.0f, {north_edge - 200.0f, E(5000), north_edge, E(5000)}));  // ends on the edge
    const float e_start = static_cast<float>(spec.centre_east + 100.0);
    lines.push_back(road(4, 1.5f, {static_cast<float>(spec.centre_north + 500.0), e_start,
                                   static_cast<float>(spec.centre_north + 500.0), e_start + 1900.0f}, 0, 0, 0, 1));
    lines.push_back(road(3, 2.0f, {N(4000), E(4100), N(4030), E(4170)}));
    lines.push_back(road(3, 2.0f, {N(4000), E(4100), N(4030), E(4170)}));  // the same line twice
    lines.push_back(road(2, 3.0f, {}));                                    // no points: no chunk
    lines.push_back(road(2, 3.0f, {N(100), E(100), N(200), E(150)}));      // outer ring only
    auto roads = std::make_shared<kvo::RoadMap>();
    roads->lines = std::move(lines);
    w.roads = roads;

    // Map areas and ground areas, some across chunk edges; the ground areas
    // keep to the north-east so that other chunks have none.
    auto water = std::make_shared<std::vector<kvo::Footprint>>();
    for (int k = 0; k < 8; ++k) {
        kvo::Footprint f = rect(sn + 1200 + 900 * k, se + 1500 + 700 * k, sn + 1500 + 900 * k, se + 2400 + 700 * k);
        if (k == 3) {  // a hole
            f.rings.push_back({N(1200 + 2700 + 50), E(1500 + 2100 + 50), N(1200 + 2700 + 100), E(1500 + 2100 + 50),
                               N(1200 + 2700 + 100), E(1500 + 2100 + 100)});
            f.update_bounds();
        }
        water->push_back(std::move(f));
    }
    w.water = water;
    auto ground = std::make_shared<std::vector<kvo::GroundArea>>();
    for (int k = 0; k < 10; ++k) {
        kvo::GroundArea g;
        g.footprint = rect(sn + 5600 + 310 * k, se + 5700 + 290 * k, sn + 5700 + 310 * k, se + 5950 + 290 * k);
        g.ground_class = static_cast<std::uint8_t>(10 + k % 3);
        g.aux = static_cast<std::uint8_t>(k % 8);
        ground->push_back(std::move(g));
    }
    w.ground = ground;

    // Buildings on a lattice, one with its centroid exactly on a chunk's south edge.
    std::vector<kvo::Building> buildings;
    id = 0;
    for (double a = 40.0; a < 9560.0; a += spec.building_spacing)
        for (double b = 40.0; b < 9560.0; b += spec.building_spacing, ++id) {
            const double dn = 6.0 + jitter(id, 2) * 10.0, de = 5.0 + jitter(id, 3) * 8.0;
            kvo::Building bd;
            bd.outline = std::make_shared<const kvo::Footprint>(rect(sn + a, se + b, sn + a + dn, se + b + de));
            bd.height = static_cast<float>(4.0 + jitter(id, 4) * 20.0);
            bd.min_height = id % 17 == 0 ? 2.0f : 0.0f;
            bd.imported = static_cast<std::uint8_t>(id % 2);
            bd.landmark = static_cast<std::uint8_t>(id % 13 == 0);
            bd.kind = static_cast<std::uint8_t>(id % 6);
            buildings.push_back(std::move(bd));
        }
    {
        kvo::Building edge;
        edge.outline = std::make_shared<const kvo::Footprint>(
            rect(spec.centre_north + 950.0, spec.centre_east + 300.0, spec.centre_north + 970.0, spec.centre_east + 310.0));
        edge.height = 9.0f;
        buildings.push_back(std::move(edge));
    }
    w.set_buildings(std::move(buildings));

    std::vector<kvo::StreetProp> props;
    id = 0;
    for (double a = 20.0; a < 9600.0; a += spec.prop_spacing)
        for (double b = 20.0; b < 9600.0; b += spec.prop_spacing, ++id) {
            kvo::StreetProp p;
            p.type = static_cast<std::uint8_t>(id % 3);
            p.variant = static_cast<std::uint8_t>(id % 4);
            p.north = N(a + jitter(id, 5) * 5.0);
            p.east = E(b);
            p.down = -401.5f;
            p.yaw = static_cast<float>(jitter(id, 6) * 6.0);
            p.variation = 0.25f;
            p.size = 4.5f;
            props.push_back(p);
        }
    kvo::StreetProp corner;  // the region's south-west corner: the outer ring, no chunk
    corner.north = N(0);
    corner.east = E(0);
    props.push_back(corner);
    kvo::StreetProp on_edge;  // on a chunk corner: belongs to the chunk north-east of it
    on_edge.north = static_cast<float>(spec.centre_north);
    on_edge.east = static_cast<float>(spec.centre_east);
    on_edge.type = 1;
    props.push_back(on_edge);
    w.props = std::make_shared<const kvo::StreetPropSet>(std::move(props));

    std::vector<kvo::PowerItem> items;
    for (int k = 0; k < spec.pylons; ++k)
        items.push_back(pylon(static_cast<std::uint64_t>(k), sn + 900 + (7800.0 * k) / spec.pylons,
                              se + 2000 + 3000.0 * jitter(static_cast<std::uint64_t>(k), 7)));
    std::sort(items.begin(), items.end(), kvo::PowerItem::less);
    w.power = std::make_shared<const kvo::PowerSet>(std::move(items));

    std::vector<kvo::Structure> structures;
    for (int k = 0; k < spec.structures; ++k)
        structures.push_back(structure(static_cast<std::uint64_t>(1000 + k), sn + 1000 + (7600.0 * k) / spec.structures,
                                       se + 1000 + 7600.0 * jitter(static_cast<std::uint64_t>(k), 8), spec.mesh_vertices));
    std::vector<kvo::DeckLine> decks;
    for (int k = 0; k < 5; ++k) {
        kvo::DeckLine d;
        d.line = road(9, 7.0f, {N(1500 + 1400 * k), E(3000), N(1500 + 1400 * k + 60), E(3000 + 900)}, 2, 0, 1);
        d.heights = {410.0 + k, 412.5 + k};
        d.ramp = static_cast<std::uint8_t>(k == 2);
        decks.push_back(std::move(d));
    }
    kvo::DeckLine pointless;  // fewer than two values: in no chunk
    pointless.line = road(9, 7.0f, {N(2000)});
    decks.push_back(std::move(pointless));
    w.structures = std::make_shared<const kvo::StructureSet>(std::move(structures), std::move(decks));

    for (int k = 0; k < 9; ++k) w.stations.push_back({N(1000 + 950 * k), E(4000 + 300 * (k % 3))});
    w.stations.push_back({static_cast<float>(spec.centre_north), static_cast<float>(spec.centre_east - 960.0)});
    for (int k = 0; k < 6; ++k)
        w.platforms.push_back({N(1100 + 1300 * k), E(4100), N(1100 + 1300 * k + 120), E(4100)});
    w.platforms.push_back({N(3000)});  // fewer than two values: in no chunk
    return w;
}

// The 64 near chunks of a region in cutting order (row by row from the south-west).
inline std::vector<kvo::wp::WorldChunk> cut_all(const kvo::WorldPatch& region, std::uint64_t seed = 1) {
    const auto block = kvo::ChunkBlock::of(region);
    std::vector<kvo::wp::WorldChunk> out;
    for (int k = 0; k < 64; ++k)
        out.push_back(*kvo::write_near_chunk(region, block->first_i + 1 + k / 8, block->first_j + 1 + k % 8, seed));
    return out;
}

// A chunk whose sections are stored as they are (flags 0), so that a fuzzer's
// mutations reach the records; with `grids_packed` the large "HGT " and
// "CLS " stay deflated. The hash is left as it was.
inline kvo::wp::WorldChunk stored_as_is(kvo::wp::WorldChunk c, bool grids_packed) {
    for (auto& s : c.sections) {
        if (grids_packed && (s.id == kvo::wp::chunk_tag("HGT ") || s.id == kvo::wp::chunk_tag("CLS "))) continue;
        s.bytes = *kvo::section_bytes(c, s.id);
        s.flags = 0;
    }
    return c;
}

// The assembly fuzzer's input: the number of the chunk to replace, then its frame.
inline std::vector<std::uint8_t> assembly_input(int k, const kvo::wp::WorldChunk& c) {
    std::vector<std::uint8_t> in{static_cast<std::uint8_t>(k)};
    const auto frame = kvo::wp::write_chunk(c);
    in.insert(in.end(), frame.begin(), frame.end());
    return in;
}

// The region the assembly fuzzer mutates: the small region without its road
// map (a road raster per run would slow the fuzzer tenfold); the seeds bring
// road lines in the chunk they replace.
inline kvo::WorldPatch fuzz_base_region() {
    kvo::WorldPatch w = make_region();
    w.roads.reset();
    return w;
}

}  // namespace chunkfix
