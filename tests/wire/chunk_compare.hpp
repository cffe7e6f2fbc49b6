/*
 * Builds the expected content of an assembled view from the server's own region, then matches the
 * assembly against it with no tolerance. The path runs from cut, which puts the chunks through the
 * wire format, to expect_assembled_equals, which picks the server objects belonging to the 64
 * chunks through Cut64, orders them and hands the record lists to expect_same_lists. That helper
 * settles equality through the overloads of same. The grids are compared first, by offset into the
 * larger server grids, so the caller must pass the region the chunks came from.
 */
#pragma once
// Cutting a built region into its 64 near chunks and comparing what the
// assembly makes of them with the region itself: the heights, cover and zones
// over the middle square, and every object list against the server's objects
// that the point and box rules put into those chunks, in the assembly's orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testing/chunk_region_fixture.hpp"
#include "map/road_map.hpp"
#include "model/world_patch.hpp"
#include "nature/street_props.hpp"
#include "structures/power_set.hpp"
#include "structures/structure_set.hpp"
#include "wire/chunk_assembly.hpp"
#include "wire/chunk_frame.hpp"
#include "wire/near_chunks.hpp"

namespace chunkcmp {

// The 64 chunks of a region as the viewer gets them: cut, encoded, read.
inline kvo::ChunkMap cut(const kvo::WorldPatch& region, std::uint64_t seed = 5) {
    kvo::ChunkMap m;
    // Each chunk is written and read back, so a value the wire format loses shows up later as a
    // difference. The key's level is fixed at 0, and a second chunk with the same i and j would
    // replace the first.
    for (const auto& chunk : chunkfix::cut_all(region, seed))
        m[kvo::ChunkKey{0, chunk.i, chunk.j}] = kvo::wp::read_chunk(kvo::wp::write_chunk(chunk), {});
    return m;
}

// Record equality over every field the chunks carry.
inline bool same(const kvo::RoadLine& a, const kvo::RoadLine& b) {
    // Two lines are equal when neither sorts before the other, so a field counts here just as far
    // as line_less looks at it. It also means that ties in the unstable sort of the expected lines
    // may land in either order.
    return !kvo::line_less(a, b) && !kvo::line_less(b, a);
}
inline bool same(const kvo::Footprint& a, const kvo::Footprint& b) {
    return a.rings == b.rings && a.min_x == b.min_x && a.max_x == b.max_x && a.min_y == b.min_y && a.max_y == b.max_y;
}
inline bool same(const kvo::GroundArea& a, const kvo::GroundArea& b) {
    return same(a.footprint, b.footprint) && a.ground_class == b.ground_class && a.aux == b.aux;
}
inline bool same(const kvo::Building& a, const kvo::Building& b) {
    // Compares the outlines themselves, not the pointers, since decoded buildings do not share the
    // server's objects. Both pointers must be set.
    return same(*a.outline, *b.outline) && a.height == b.height && a.min_height == b.min_height &&
           a.imported == b.imported && a.landmark == b.landmark && a.kind == b.kind;
}
inline bool same(const kvo::StreetProp& a, const kvo::StreetProp& b) {
    // Compares raw bytes, which is stricter than == on floats: 0.0 and -0.0 differ. Padding bytes,
    // if the type had them, would count too.
    return std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool same(const kvo::Vec3& a, const kvo::Vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
inline bool same(const kvo::PowerItem& a, const kvo::PowerItem& b) {
    if (a.id != b.id || !same(kvo::Vec3{a.x, a.y, a.z}, kvo::Vec3{b.x, b.y, b.z}) || a.radius != b.radius ||
        a.height != b.height || a.segments.size() != b.segments.size())
        return false;
    // The sizes were found equal above, so k is in range for both lists. The order of the segments
    // counts.
    for (std::size_t k = 0; k < a.segments.size(); ++k) {
        const auto &s = a.segments[k], &t = b.segments[k];
        if (s.kind != t.kind || !same(s.a, t.a) || !same(s.b, t.b) || s.radius != t.radius) return false;
    }
    return true;
}
inline bool same(const kvo::Structure& a, const kvo::Structure& b) {
    if (a.id != b.id || !same(kvo::Vec3{a.x, a.y, a.z}, kvo::Vec3{b.x, b.y, b.z}) || a.radius != b.radius ||
        a.height != b.height || a.indices != b.indices || a.hulls.size() != b.hulls.size() ||
        a.vertices.size() != b.vertices.size())
        return false;
    for (std::size_t p = 0; p < a.hulls.size(); ++p) {
        // The check above covers just the number of hulls; each inner list needs its own size
        // check before it is indexed.
        if (a.hulls[p].size() != b.hulls[p].size()) return false;
        for (std::size_t k = 0; k < a.hulls[p].size(); ++k) {
            const auto &h = a.hulls[p][k], &g = b.hulls[p][k];
            if (h.nx != g.nx || h.ny != g.ny || h.nz != g.nz || h.d != g.d || h.joined != g.joined) return false;
        }
    }
    for (std::size_t k = 0; k < a.vertices.size(); ++k) {
        const auto &v = a.vertices[k], &w = b.vertices[k];
        if (!same(v.position, w.position) || !same(v.normal, w.normal) || v.u != w.u || v.v != w.v ||
            v.layer != w.layer || v.material != w.material)
            return false;
    }
    return true;
}
inline bool same(const kvo::DeckLine& a, const kvo::DeckLine& b) {
    return same(a.line, b.line) && a.heights == b.heights && a.ramp == b.ramp;
}

// The overloads of same must stand above this template: the record types live in kvo, so
// argument-dependent lookup would not find one added to chunkcmp further down.
template <class T>
void expect_same_lists(const std::vector<T>& got, const std::vector<T>& want, const char* what) {
    // The size check keeps want[k] in range. A failed ASSERT returns from this helper alone, so
    // the caller carries on with its next list.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) ASSERT_TRUE(same(got[k], want[k])) << what << " " << k;
}

struct Bounds {
    // The limits start inside out, so the first point replaces all four.
    double mn = 1e18, xn = -1e18, me = 1e18, xe = -1e18;
};
inline Bounds bounds_of(const std::vector<float>& p) {
    Bounds b;
    // Points lie flat as pairs, and an odd value at the end is ignored. The points {3, 10, 1, 20}
    // give mn 1, xn 3, me 10 and xe 20.
    for (std::size_t k = 0; k + 1 < p.size(); k += 2) {
        b.mn = std::min<double>(b.mn, p[k]);
        b.xn = std::max<double>(b.xn, p[k]);
        b.me = std::min<double>(b.me, p[k + 1]);
        b.xe = std::max<double>(b.xe, p[k + 1]);
    }
    return b;
}

// The server's objects that the two rules put into the 64 cut chunks.
struct Cut64 {
    // The block starts one chunk before the cut square, so both loops below run from first + 1 to
    // first + 8, which makes 8 x 8 chunks.
    kvo::ChunkBlock block;
    // Point rule: true as soon as one of the 64 chunks holds the point.
    bool holds(double n, double e) const {
        for (int i = block.first_i + 1; i <= block.first_i + 8; ++i)
            for (int j = block.first_j + 1; j <= block.first_j + 8; ++j)
                if (block.holds(i, j, n, e)) return true;
        return false;
    }
    // Box rule: a box may touch several chunks, but the search stops at the first. The caller
    // therefore lists the object once, and the assembly has to merge the copies that neighbouring
    // chunks carry.
    bool touches(double mn, double xn, double me, double xe) const {
        for (int i = block.first_i + 1; i <= block.first_i + 8; ++i)
            for (int j = block.first_j + 1; j <= block.first_j + 8; ++j)
                if (kvo::box_touches_chunk(i, j, mn, xn, me, xe)) return true;
        return false;
    }
};

// How many of the server's objects the 64 chunks were expected to carry.
struct Counts {
    // The order of these fields matters: expect_assembled_equals fills them by position.
    std::size_t lines = 0, areas = 0, ground = 0, buildings = 0, props = 0, pylons = 0, structures = 0, bridges = 0,
                stations = 0, platforms = 0;
};

// Assembles the chunks (i0 .. i0 + 7, j0 .. j0 + 7) of `chunks` and compares the
// result with `server`, the region they were cut from (641 nodes, k = 3,
// 41 x 41 zones). `counts`, when given, receives the expected list lengths.
inline void expect_assembled_equals(const kvo::WorldPatch& server, const kvo::ChunkMap& chunks, int i0, int j0,
                                    Counts* counts = nullptr) {
    std::string error;
    const auto got = kvo::assemble_chunks(chunks, i0, j0, error);
    ASSERT_TRUE(got) << error;
    const kvo::WorldPatch& s = server;
    const auto block = kvo::ChunkBlock::of(s);
    ASSERT_TRUE(block);
    // Ties the requested square to the region; with another i0 or j0 the fixed grid offsets below
    // would compare different places.
    ASSERT_EQ(block->first_i + 1, i0);
    ASSERT_EQ(block->first_j + 1, j0);
    const Cut64 cut64{*block};

    // The origin is the middle of the square, four chunks of 960 from its first edge: i0 = 10
    // gives 960 * 14 = 13440.
    EXPECT_EQ(got->n0, 960.0 * (i0 + 4));
    EXPECT_EQ(got->e0, 960.0 * (j0 + 4));
    EXPECT_EQ(got->n0, s.n0);
    EXPECT_EQ(got->e0, s.e0);
    EXPECT_EQ(got->step, 15.0);
    ASSERT_EQ(got->size, 513);
    ASSERT_EQ(s.down.size(), 641u * 641u);
    // The region has a rim of one chunk, 960 / 15 = 64 nodes, on each side. Node (0, 0) of the
    // result is therefore server node (64, 64), at index 64 * 641 + 64 = 41088, and node 512 is
    // server node 576.
    for (std::size_t r = 0; r < 513; ++r)
        for (std::size_t c = 0; c < 513; ++c)
            ASSERT_EQ(got->down[r * 513 + c], s.down[(r + 64) * 641 + c + 64]) << r << " " << c;
    ASSERT_EQ(s.k, 3);
    ASSERT_EQ(s.cover.size(), 1921u * 1921u);
    ASSERT_EQ(got->k, 3);
    ASSERT_EQ(got->cover.size(), 1537u * 1537u);
    // Cover has k = 3 cells per node step plus a closing one: 512 * 3 + 1 = 1537 and 640 * 3 + 1 =
    // 1921. The rim of 64 nodes becomes 192.
    for (std::size_t r = 0; r < 1537; ++r)
        for (std::size_t c = 0; c < 1537; ++c)
            ASSERT_EQ(got->cover[r * 1537 + c], s.cover[(r + 192) * 1921 + c + 192]) << r << " " << c;
    ASSERT_EQ(s.zones.size(), 41u * 41u);
    ASSERT_EQ(got->zones.size(), 33u * 33u);
    // Zones stand 16 node steps apart, 640 / 16 + 1 = 41 per side, so the rim is 64 / 16 = 4.
    for (std::size_t r = 0; r < 33; ++r)
        for (std::size_t c = 0; c < 33; ++c) ASSERT_EQ(got->zones[r * 33 + c], s.zones[(r + 4) * 41 + c + 4]);

    // The pointers are dereferenced from here on, so a region lacking one of these parts stops the
    // comparison.
    ASSERT_TRUE(s.roads && s.water && s.ground && s.buildings && s.props && s.power && s.structures);
    std::vector<kvo::RoadLine> lines;
    for (const auto& l : s.roads->lines) {
        const Bounds b = bounds_of(l.points);
        if (cut64.touches(b.mn, b.xn, b.me, b.xe)) lines.push_back(l);
    }
    std::sort(lines.begin(), lines.end(), kvo::line_less);
    ASSERT_TRUE(got->roads);
    expect_same_lists(got->roads->lines, lines, "lines");
    // Checks just that the raster exists; its values are not compared.
    EXPECT_FALSE(got->roads->fine.dist.empty()) << "the raster is painted";

    std::vector<kvo::Footprint> areas;
    for (const auto& f : *s.water)
        if (cut64.touches(f.min_x, f.max_x, f.min_y, f.max_y)) areas.push_back(f);
    // A stable sort keeps footprints that tie under footprint_less in the server's order, and the
    // assembly must give the same order.
    std::stable_sort(areas.begin(), areas.end(), kvo::footprint_less);
    ASSERT_TRUE(got->water);
    expect_same_lists(*got->water, areas, "areas");

    std::vector<kvo::GroundArea> ground;
    for (const auto& g : *s.ground)
        if (cut64.touches(g.footprint.min_x, g.footprint.max_x, g.footprint.min_y, g.footprint.max_y)) ground.push_back(g);
    std::sort(ground.begin(), ground.end(), kvo::ground_area_less);
    ASSERT_TRUE(got->ground);
    expect_same_lists(*got->ground, ground, "ground areas");

    std::vector<kvo::Building> buildings;
    for (const auto& b : s.buildings->buildings) {
        double x, y;
        b.outline->centroid(x, y);
        // The centroid alone decides, so a building across a chunk edge is not expected because of
        // its box.
        if (cut64.holds(x, y)) buildings.push_back(b);
    }
    std::stable_sort(buildings.begin(), buildings.end(), kvo::building_less);
    ASSERT_TRUE(got->buildings);
    expect_same_lists(got->buildings->buildings, buildings, "buildings");

    std::vector<kvo::StreetProp> props;
    for (const auto& p : s.props->props)
        if (cut64.holds(p.north, p.east)) props.push_back(p);
    // The expected props are read back from a StreetPropSet, so an order set by its constructor
    // applies to them as well.
    const kvo::StreetPropSet want_props(std::move(props));
    ASSERT_TRUE(got->props);
    expect_same_lists(got->props->props, want_props.props, "props");

    std::vector<kvo::PowerItem> pylons;
    for (const auto& p : s.power->items)
        if (cut64.holds(p.x, p.y)) pylons.push_back(p);
    std::sort(pylons.begin(), pylons.end(), [](const auto& a, const auto& b) { return kvo::item_less(a, b); });
    ASSERT_TRUE(got->power);
    expect_same_lists(got->power->items, pylons, "pylons");

    std::vector<kvo::Structure> structures;
    for (const auto& st : s.structures->structures)
        if (cut64.holds(st.x, st.y)) structures.push_back(st);
    std::vector<kvo::DeckLine> decks;
    // The first point decides for the whole deck, and the size test comes first so that both
    // coordinates exist.
    for (const auto& d : s.structures->deck_lines)
        if (d.line.points.size() >= 2 && cut64.holds(d.line.points[0], d.line.points[1])) decks.push_back(d);
    const kvo::StructureSet want(std::move(structures), std::move(decks));
    ASSERT_TRUE(got->structures);
    expect_same_lists(got->structures->structures, want.structures, "structures");
    expect_same_lists(got->structures->deck_lines, want.deck_lines, "bridges");

    std::vector<std::array<float, 2>> stations;
    for (const auto& st : s.stations)
        if (cut64.holds(st[0], st[1])) stations.push_back(st);
    // Arrays compare by first value, then second: {1, 5} comes before {2, 0}.
    std::sort(stations.begin(), stations.end());
    EXPECT_EQ(got->stations, stations);
    std::vector<std::vector<float>> platforms;
    for (const auto& p : s.platforms)
        if (p.size() >= 2 && cut64.holds(p[0], p[1])) platforms.push_back(p);
    std::sort(platforms.begin(), platforms.end());
    EXPECT_EQ(got->platforms, platforms);

    // Runs last, so a fatal failure in this function leaves the caller's counts as they were.
    // Props, structures and decks were moved away above, which is why their sizes come from the
    // sets.
    if (counts)
        *counts = Counts{lines.size(),         areas.size(),          ground.size(),
                         buildings.size(),     want_props.props.size(), pylons.size(),
                         want.structures.size(), want.deck_lines.size(), stations.size(),
                         platforms.size()};
}

}  // namespace chunkcmp
