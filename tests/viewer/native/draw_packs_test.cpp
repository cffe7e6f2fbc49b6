/*
 * Checks the byte packs that building_packs() makes from a region's buildings, power items and
 * structures. The tests build small regions by hand, ask for a pack by part and radius, and read
 * it back with read_pack() to compare chunk keys or mesh values. Chunks are 250 m squares keyed by
 * east and by minus north, so a point at north 10, east 10 falls in chunk (0, -1). Positions in a
 * mesh are relative to the centre of its chunk. The last test compares raw bytes across thread
 * counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "native/building_draw.hpp"
#include "structures/power_set.hpp"
#include "structures/structure_set.hpp"
#include "viewer/native/pack_fixture.hpp"

namespace {

using kvo::vec3;
using packtest::building;
using packtest::rect;
using Keys = std::set<std::pair<int, int>>;

class DrawPacks : public packtest::Checked {};

// A set, so the order of the chunks and repeated keys do not show; tests that care about either
// look at `chunks` directly.
Keys keys_of(const packtest::Pack& p) {
    Keys k;
    for (const auto& c : p.chunks) k.insert({c.ix, c.iz});
    return k;
}

kvo::PowerItem power_item(double n, double e, std::vector<kvo::PowerSegment> segments) {
    // The item's own position is given apart from its segments, so a test can place the two
    // differently; the radius test uses this.
    kvo::PowerItem item;
    item.x = n;
    item.y = e;
    item.segments = std::move(segments);
    return item;
}

kvo::PowerSegment member(kvo::Vec3 a, kvo::Vec3 b, double r, std::uint8_t kind = 1) {
    kvo::PowerSegment s;
    s.kind = kind;
    s.a = a;
    s.b = b;
    s.radius = r;
    return s;
}

// A structure of one triangle (and one index triple naming a missing vertex).
kvo::Structure structure(std::uint64_t id, double n, double e) {
    kvo::Structure st;
    st.id = id;
    st.x = n;
    st.y = e;
    for (int k = 0; k < 3; ++k) {
        kvo::MeshVertex v;
        // The comparisons add 1 as numbers: the vertices are (n, e), (n + 1, e) and (n, e + 1),
        // all 5 m up, since z points down.
        v.position = vec3(n + (k == 1), e + (k == 2), -5);
        v.normal = vec3(0, 0, -1);
        v.u = static_cast<float>(k);
        v.v = 2;
        v.layer = 4;
        v.material = 9.25f;
        st.vertices.push_back(v);
    }
    // Only vertices 0 to 2 exist, so the second triple names vertex 3 in vain.
    st.indices = {0, 1, 2, 0, 2, 3};
    return st;
}

// Replaces both sets of the patch, so a test passes everything in one call; a second call would
// discard the first one's content.
void add_sets(kvo::WorldPatch& p, std::vector<kvo::PowerItem> power, std::vector<kvo::Structure> structures) {
    p.power = std::make_shared<const kvo::PowerSet>(std::move(power));
    p.structures = std::make_shared<const kvo::StructureSet>(std::move(structures), std::vector<kvo::DeckLine>{});
}

TEST_F(DrawPacks, NothingToDrawIsTheBareHeader) {
    const packtest::Bytes header{'Z', 'M', 'B', 'B', 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(keep(kvo::building_packs(nullptr, 5, 0, 1e9), 5), header);
    const kvo::WorldPatch empty;
    // Part 0 is everything; 1 to 3 are small buildings, large buildings with power, and
    // structures.
    for (int part = 0; part <= 3; ++part) EXPECT_EQ(keep(kvo::building_packs(&empty, 5, part, 1e9), 5), header);
    // Only small buildings: nothing for the large part or the structures.
    const auto small = packtest::region({building({rect(0, 0, 10, 10)}, 6)});
    EXPECT_EQ(keep(kvo::building_packs(small.get(), 5, 2, 1e9), 5), header);
    EXPECT_EQ(keep(kvo::building_packs(small.get(), 5, 3, 1e9), 5), header);
    // There is no part 4; an unknown number gives the bare header, not an error.
    EXPECT_EQ(keep(kvo::building_packs(small.get(), 5, 4, 1e9), 5), header);
}

TEST_F(DrawPacks, ABuildingLiesWholeInTheChunkOfItsCentroid) {
    // Centroid at north 10, east -1; the outline reaches into chunk (0, -1).
    const auto patch = packtest::region_as_given({building({rect(8, -3, 4, 4)}, 6)});
    const packtest::Pack p = packtest::read_pack(keep(kvo::building_packs(patch.get(), 3, 1, 1e9), 3));
    ASSERT_EQ(p.chunks.size(), 1u);
    // The centroid decides: floor(-1 / 250) is -1 for east, and floor(-10 / 250) is -1 for minus
    // north.
    EXPECT_EQ(p.chunks[0].ix, -1);
    EXPECT_EQ(p.chunks[0].iz, -1);
    // The first wall vertex is (8, -3) at the base, relative to the centre (-125, -125).
    const auto& pos = p.chunks[0].mesh.positions;
    // Mesh axes are east, up and minus north. East -3 less the centre's -125 gives 122, and north
    // 8 becomes -8 + 125 = 117.
    EXPECT_EQ(pos[0], -3 + 125.0f);
    EXPECT_EQ(pos[1], 0.0f);
    EXPECT_EQ(pos[2], -8 + 125.0f);
    // The half width of a chunk is 125, so 126 lies 1 m outside; the wall is not cut at the edge.
    EXPECT_FLOAT_EQ(pos[3], 1 + 125.0f);  // (8, 1): 4 m east, past the chunk edge
}

TEST_F(DrawPacks, RadiusKeepsBuildingsAndPowerAtItButNotBeyondAndNeverStructures) {
    // 300, 400 and 500 form an exact right triangle, so this distance equals the radius with no
    // rounding and tests the limit itself.
    const kvo::Building at = building({rect(297, 397, 6, 6)}, 6);       // centroid (300, 400): 500 m off
    const kvo::Building beyond = building({rect(-403, -303.01, 6, 6)}, 6);  // centroid (-400, -300.01)
    const kvo::Building beyond2 = building({rect(-3, 497.01, 6, 6)}, 6);    // centroid (0, 500.01)
    auto patch = packtest::region_as_given({at, beyond, beyond2}, 0, 0);
    add_sets(*patch,
             {power_item(-300, -400, {member(vec3(-300, -400, 0), vec3(-300, -390, 0), 0.1)}),
              power_item(0, -500.01, {member(vec3(0, -500, 0), vec3(0, -490, 0), 0.1)})},
             {structure(1, 3000, 3000)});
    const packtest::Pack p = packtest::read_pack(keep(kvo::building_packs(patch.get(), 1, 0, 500), 1));
    // Chunk key of a north and east position: (300, 400) gives floor(1.6) = 1 and floor(-1.2) =
    // -2.
    const auto chunk = [](double n, double e) {
        return std::pair(int(std::floor(e / 250)), int(std::floor(-n / 250)));
    };
    EXPECT_EQ(keys_of(p), (Keys{chunk(300, 400), chunk(-300, -400), chunk(3000, 3000)}));
    // Shifting the region centre moves the disc, not the structures.
    patch->n0 = 300;
    patch->e0 = 400;
    // With a radius of 1 only the building centred on the new position is left; the power item at
    // (-300, -400) is now 1000 m away.
    const packtest::Pack q = packtest::read_pack(keep(kvo::building_packs(patch.get(), 1, 0, 1), 1));
    EXPECT_EQ(keys_of(q), (Keys{chunk(300, 400), chunk(3000, 3000)}));
    // A NaN radius keeps nothing that is tested against it.
    const packtest::Pack r = packtest::read_pack(keep(kvo::building_packs(patch.get(), 1, 0, NAN), 1));
    EXPECT_EQ(keys_of(r), (Keys{chunk(3000, 3000)}));
}

TEST_F(DrawPacks, PowerMembersAreSquareTubes) {
    auto patch = std::make_shared<kvo::WorldPatch>();
    add_sets(*patch,
             {power_item(10, 10, {member(vec3(10, 10, -20), vec3(10, 10, -35), 0.2, 2)}),   // vertical
              power_item(10, 300, {member(vec3(10, 300, -20), vec3(20, 300, -20), 0.05, 0)}),  // along north
              power_item(10, 600, {member(vec3(10, 600, -20), vec3(10, 600.0005, -20), 0.1)})},  // too short
             {});
    const packtest::Pack p = packtest::read_pack(keep(kvo::building_packs(patch.get(), 2, 2, 1e9), 2));
    ASSERT_EQ(p.chunks.size(), 3u);
    // The short member's item still has its (empty) chunk.
    EXPECT_EQ(p.chunks[2].ix, 2);
    // The third member is 0.5 mm long and gives no tube, so its chunk has neither vertices nor
    // indices.
    EXPECT_EQ(p.chunks[2].mesh.vertex_count(), 0u);
    EXPECT_TRUE(p.chunks[2].mesh.indices.empty());

    struct Case {
        const char* name;
        int chunk;
        double r, len;
        float kind_value;
        kvo::Vec3 first_offset;  // of ring 0, local frame
    };
    // The length and kind columns follow from the members above: -20 to -35 is 15 m, and the
    // stored kind value is the kind plus 3.5, so 2 gives 5.5 and 0 gives 3.5. Both first offsets
    // point west, which is up cross north for the vertical member and north cross down for the
    // level one.
    const Case cases[] = {
        {"vertical: north reference", 0, 0.2, 15, 5.5f, vec3(0, -1, 0)},
        {"level: down reference", 1, 0.05, 10, 3.5f, vec3(0, -1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& ch = p.chunks[static_cast<std::size_t>(c.chunk)];
        const auto& m = ch.mesh;
        ASSERT_EQ(m.vertex_count(), 8u);
        // Four sides of two triangles, each stored in both windings, make 4 * 2 * 2 * 3 = 48
        // indices, which leaves none for end caps.
        ASSERT_EQ(m.indices.size(), 48u);
        // The first side: two triangles between ring 0 (vertices 0 to 3) and ring 1 (4 to 7), then
        // the same two with the last two indices swapped, so that the side shows from both
        // directions.
        EXPECT_EQ(std::vector<std::uint32_t>(m.indices.begin(), m.indices.begin() + 12),
                  (std::vector<std::uint32_t>{0, 4, 5, 0, 5, 1, 0, 5, 4, 0, 1, 5}));
        // Centre of the chunk in mesh axes, needed to turn stored positions back into region ones;
        // ix 0 and iz -1 give 125 and -125.
        const double cx = (ch.ix + 0.5) * 250, cz = (ch.iz + 0.5) * 250;
        for (int end = 0; end < 2; ++end) {
            // Corners 0 and 2 of a ring are opposite each other, so their midpoint lies on the
            // member's axis.
            const kvo::Vec3 centre = (packtest::stored_point(m, 4 * end, cx, cz) +
                                      packtest::stored_point(m, 4 * end + 2, cx, cz)) * 0.5;
            for (int k = 0; k < 4; ++k) {
                const std::uint32_t i = static_cast<std::uint32_t>(4 * end + k);
                const kvo::Vec3 n = packtest::stored_normal(m, i);
                const kvo::Vec3 next = packtest::stored_normal(m, static_cast<std::uint32_t>(4 * end + (k + 1) % 4));
                EXPECT_NEAR(kvo::dot(n, next), 0, 1e-6);  // square section
                // The radius reaches the corners, not the flat sides: with 0.2 a side is 0.2 *
                // sqrt(2), about 0.28 wide.
                EXPECT_NEAR(kvo::length(packtest::stored_point(m, i, cx, cz) - centre), c.r, 1e-4);
                // The first texture coordinate runs along the member in metres, from 0 to its
                // length; the second holds the radius.
                EXPECT_EQ(m.uvs[2 * i], end == 0 ? 0.0f : static_cast<float>(c.len));
                EXPECT_EQ(m.uvs[2 * i + 1], static_cast<float>(c.r));
                EXPECT_EQ(m.materials[2 * i], -2.0f);
                EXPECT_EQ(m.materials[2 * i + 1], c.kind_value);
            }
        }
        const kvo::Vec3 n0 = packtest::stored_normal(m, 0);
        EXPECT_NEAR(n0.x, c.first_offset.x, 1e-6);
        EXPECT_NEAR(n0.y, c.first_offset.y, 1e-6);
        EXPECT_NEAR(n0.z, c.first_offset.z, 1e-6);
    }
}

TEST_F(DrawPacks, StructuresKeepTheirValuesAndIndicesFollowTheChunk) {
    auto patch = std::make_shared<kvo::WorldPatch>();
    add_sets(*patch, {}, {structure(1, 10, 10), structure(2, 20, 20)});
    // Even a radius of 0 must keep both structures, since they are not tested against it.
    const packtest::Pack p = packtest::read_pack(keep(kvo::building_packs(patch.get(), 4, 3, 0), 4));
    ASSERT_EQ(p.chunks.size(), 1u);
    const auto& m = p.chunks[0].mesh;
    ASSERT_EQ(m.vertex_count(), 6u);
    EXPECT_EQ(m.indices.size(), 6u);  // the triple naming a missing vertex is dropped
    for (std::uint32_t i : m.indices) EXPECT_LT(i, 6u);
    // Both structures share chunk (0, -1), so the second one's indices 0, 1, 2 must move past the
    // first one's three vertices and become 3, 4, 5.
    EXPECT_EQ(*std::min_element(m.indices.begin() + 3, m.indices.end()), 3u);
    // These two values belong to vertex 1, whose u was set to its number and v to 2.
    EXPECT_EQ(m.uvs[2], 1.0f);
    EXPECT_EQ(m.uvs[3], 2.0f);
    EXPECT_EQ(m.materials[0], 4.0f);
    EXPECT_EQ(m.materials[1], 9.25f);
}

TEST_F(DrawPacks, PartsSelectTheirContent) {
    kvo::Building small = building({rect(0, 0, 10, 10)}, 6);
    // Exactly 12 high on a small outline, so height alone makes it large.
    kvo::Building tall = building({rect(0, 300, 10, 10)}, 12);
    kvo::Building wide = building({rect(0, 600, 25, 20)}, 6);  // 500 m2
    kvo::Building landmark = building({rect(0, 900, 10, 10)}, 6);
    // Same outline and height as `small`; only this flag moves it to the large part.
    landmark.landmark = 1;
    auto patch = packtest::region_as_given({small, tall, wide, landmark});
    add_sets(*patch, {power_item(-300, 5, {member(vec3(-300, 5, 0), vec3(-300, 6, 0), 0.1)})},
             {structure(1, -600, 5)});
    // Each item sits in a chunk of its own, so a key tells which item was drawn. For example, the
    // wide building's centroid is at east 610, which gives ix 2, and the power item at north -300
    // gives iz 1.
    const std::pair<int, int> s{0, -1}, t{1, -1}, w{2, -1}, l{3, -1}, pw{0, 1}, st{0, 2};
    struct Case {
        int part;
        Keys keys;
    };
    const Case cases[] = {
        {0, {s, t, w, l, pw, st}}, {1, {s}}, {2, {t, w, l, pw}}, {3, {st}}, {-1, {}}, {4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        EXPECT_EQ(keys_of(packtest::read_pack(keep(kvo::building_packs(patch.get(), 8, c.part, 1e9), 8))), c.keys);
    }
    EXPECT_FALSE(kvo::is_large_building(small));
    // Just under both limits at once: 24.9 * 20 is 498 m2, and the height is 11.9.
    EXPECT_FALSE(kvo::is_large_building(building({rect(0, 0, 24.9, 20)}, 11.9)));
}

TEST_F(DrawPacks, BytesDoNotDependOnThreadsOrRepetition) {
    std::vector<kvo::Building> list;
    for (int i = 0; i < 30; ++i)
        for (int j = 0; j < 30; ++j) {
            const double n = -1500 + 100 * i, e = -1500 + 100 * j;
            // Heights run from 4 to 17, so these outlines, at most 192 m2, fall on both sides of
            // the 12 m limit. The others have two rings and are large by area, so parts 1 and 2
            // both get content.
            auto b = (i + j) % 3 ? building({rect(n, e, 12 + j % 5, 9 + i % 4)}, 4 + (i * j) % 14)
                                 : building({rect(n, e, 30, 30), rect(n + 10, e + 10, 8, 8)}, 9 + i % 10);
            list.push_back(std::move(b));
        }
    // The grid reaches from -1500 to beyond 1400, so the radius of 1200 used below also has
    // buildings to leave out.
    auto patch = packtest::region(std::move(list), 8);
    std::vector<kvo::PowerItem> power;
    for (int k = 0; k < 20; ++k) {
        const double n = -1000 + 97 * k;
        power.push_back(power_item(n, 50, {member(vec3(n, 50, 0), vec3(n, 52, -30), 0.3)}));
    }
    // The structures lie in different chunks, (0, -1) and (-4, -3), so part 3 also passes the
    // check for more than one chunk.
    add_sets(*patch, power, {structure(1, 10, 10), structure(2, 700, -900)});
    for (int part = 0; part <= 3; ++part) {
        SCOPED_TRACE(part);
        const packtest::Bytes one = keep(kvo::building_packs(patch.get(), 11, part, 1200, 1), 11);
        // With a single chunk there would be nothing to divide between threads, and equal bytes
        // would prove little.
        EXPECT_GT(packtest::read_pack(one).chunks.size(), 1u);
        EXPECT_EQ(kvo::building_packs(patch.get(), 11, part, 1200, 8), one);
        EXPECT_EQ(kvo::building_packs(patch.get(), 11, part, 1200), one);
    }
}

}  // namespace
