// The region store: lookups, wanted places, chunk cutting and composition,
// and the far ground joined into every set.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "service/patch_query.hpp"
#include "service/world_service_fixture.hpp"
#include "testing/test_support.hpp"
#include "testing/chunk_region_fixture.hpp"

namespace {

namespace wsv = kvo::world_service;
using wsv::PatchQuery;
using svctest::kSecond;

// A small region of another shape than the loader's: its square reaches
// `half` metres from the centre; it has no chunk sets.
std::shared_ptr<const kvo::WorldPatch> small_region(double n0, double e0, double half) {
    auto r = std::make_shared<kvo::WorldPatch>();
    r->n0 = n0;
    r->e0 = e0;
    // Three nodes a side, spaced by half, sit at -half, 0 and +half from the centre, so the grid
    // needs 3 * 3 = 9 values.
    r->step = half;
    r->size = 3;
    r->down.assign(9, -10.0);
    return r;
}

// Both origins are set to the same place, so the store answers as soon as a region is added.
// Without a clock argument the environment gets a default-constructed one.
std::shared_ptr<PatchQuery> store(svctest::TestClock* clock = nullptr, int threads = 8) {
    auto q = std::make_shared<PatchQuery>(svctest::store_env(clock ? clock->clock() : kvo::SessionEnv::Clock{}, threads));
    q->set_origin(47.0, 8.0);
    q->set_data_origin(47.0, 8.0);
    return q;
}

const kvo::WorldPatch& city_region() {
    static const kvo::WorldPatch r = chunkfix::make_region();
    return r;
}

// The two origins must agree in latitude and longitude separately, each to within 1e-7 degrees.
// The last row shows that this is not a limit on the distance: offsets of 0.5e-7 and 0.9e-7
// combine to about 1.03e-7 and still pass.
TEST(PatchQuery, OriginsGateEveryAnswer) {
    struct Case {
        const char* what;
        bool set_origin;
        double data_lat;
        double data_lon;
        bool answers;
    } cases[] = {
        {"neither origin set", false, 0.0, 0.0, false},
        {"only the expected origin", true, -1e9, -1e9, false},
        {"latitudes 2e-7 apart", true, 47.0 + 2e-7, 8.0, false},
        {"longitudes 2e-7 apart", true, 47.0, 8.0 - 2e-7, false},
        {"within 1e-7", true, 47.0 + 0.5e-7, 8.0 - 0.9e-7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto q = std::make_shared<PatchQuery>(svctest::store_env());
        q->add_region(std::make_shared<const kvo::WorldPatch>(svctest::flat_region(0, 0)));
        if (c.set_origin) q->set_origin(47.0, 8.0);
        // A latitude of 0.0 in the table means that no data origin is set at all; the second row
        // does set one, far from the expected origin.
        if (c.data_lat != 0.0) q->set_data_origin(c.data_lat, c.data_lon);
        EXPECT_EQ(q->ready(), c.answers);
        EXPECT_EQ(q->region_at(0, 0).has_value(), c.answers);
        EXPECT_EQ(q->chunks_at(0, 0) != nullptr, c.answers);
        EXPECT_EQ(q->regions().size(), 1u);  // held all the same
    }
    EXPECT_FALSE(store()->ready());  // agreeing origins, no region
}

TEST(PatchQuery, LookupTakesTheNearestCentreAndIncludesEdges) {
    auto q = store();
    // The first square spans -500..500 north and the second 100..1100, so both hold (320, 0). That
    // point lies 320 m from the first centre and 280 m from the second, which wins; at (300, 0)
    // both are 300 m away and the smaller key, (0, 0), decides.
    q->add_region(small_region(0, 0, 500));
    q->add_region(small_region(600, 0, 500));
    q->add_region(small_region(0, 600, 500));
    q->add_region(small_region(5000, 5000, 500));
    struct Case {
        const char* what;
        double n, e;
        bool found;
        double n0, e0;
    } cases[] = {
        {"nearer centre", 320, 0, true, 600, 0},
        {"equal distance: smaller north key", 300, 0, true, 0, 0},
        {"equal distance: smaller east key", 0, 300, true, 0, 0},
        {"three-way overlap near one centre", 590, 10, true, 600, 0},
        {"corner of a square", 5500, 4500, true, 5000, 5000},
        {"edge of a square", 4500, 5000, true, 5000, 5000},
        {"just outside", 5500.001, 5000, false, 0, 0},
        {"far from every region", -3000, 0, false, 0, 0},
        {"not a number", std::nan(""), 0, false, 0, 0},
        {"infinite", std::numeric_limits<double>::infinity(), 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = q->region_at(c.n, c.e);
        ASSERT_EQ(r.has_value(), c.found);
        if (!c.found) continue;
        EXPECT_EQ(r->patch->n0, c.n0);
        EXPECT_EQ(r->patch->e0, c.e0);
        ASSERT_TRUE(r->terrain);  // made from the patch
        EXPECT_EQ(r->terrain->n0, c.n0);
        EXPECT_FALSE(r->chunks);  // no set for this shape
        EXPECT_FALSE(q->chunks_at(c.n, c.e));
    }
}

TEST(PatchQuery, RegionsAreKeyedByTheRoundedCentreAndDropped) {
    auto q = store();
    q->add_region(small_region(0.5, -0.5, 100));  // key (1, -1): halves away from zero
    q->add_region(small_region(-20.4, 7, 100));
    ASSERT_EQ(q->regions().size(), 2u);
    EXPECT_EQ(q->regions()[0].patch->n0, -20.4);  // key order: north first
    // 0.7 and -1.2 round to 1 and -1, the key of the first region, so the new region takes its
    // place and the count stays 2.
    q->add_region(small_region(0.7, -1.2, 100));  // same key: replaces
    ASSERT_EQ(q->regions().size(), 2u);
    EXPECT_EQ(q->regions()[1].patch->n0, 0.7);
    q->drop_region(5, 5);  // unknown key
    q->drop_region(std::nan(""), 0);
    EXPECT_EQ(q->regions().size(), 2u);
    // Dropping rounds in the same way: (1.2, -0.6) becomes (1, -1) and removes the region centred
    // at (0.7, -1.2), though the coordinates differ.
    q->drop_region(1.2, -0.6);
    ASSERT_EQ(q->regions().size(), 1u);
    EXPECT_EQ(q->regions()[0].patch->n0, -20.4);

    // Refused regions leave the store as it was.
    auto bad_grid = std::make_shared<kvo::WorldPatch>(*small_region(0, 0, 100));
    // Five values cannot fill a grid of size 3, which needs 9. This grid and the centre that is
    // not a number both throw, whereas the null pointer below is ignored without an exception.
    bad_grid->down.resize(5);
    EXPECT_THROW(q->add_region(bad_grid), std::invalid_argument);
    auto no_centre = std::make_shared<kvo::WorldPatch>(*small_region(std::nan(""), 0, 100));
    EXPECT_THROW(q->add_region(no_centre), std::invalid_argument);
    q->add_region(nullptr);
    EXPECT_EQ(q->regions().size(), 1u);
}

TEST(PatchQuery, WantedPlacesKeepOnePerCellAndAge) {
    svctest::TestClock clock;
    auto q = store(&clock);
    q->touch(10, 10);
    clock.advance(1);
    // Cells are centred on multiples of 100 m: 10 and 40 both round to cell 0, while 60 further
    // down rounds to cell 1. touch and keep_warm write the same record, and the later call
    // replaces both position and time.
    q->keep_warm(40, 40);  // the same 100 m cell
    auto places = q->recent_places(30);
    ASSERT_EQ(places.size(), 1u);
    EXPECT_EQ(places[0].north, 40);
    EXPECT_EQ(places[0].east, 40);
    EXPECT_EQ(places[0].time, clock.now.load());
    clock.advance(1);
    q->touch(60, 0);  // key (1, 0)
    places = q->recent_places(30);
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0].north, 60);  // newest first
    q->touch(std::nan(""), 0);
    q->touch(0, std::numeric_limits<double>::infinity());
    q->touch(1e300, 0);  // finite: kept, with a pinned key
    EXPECT_EQ(q->recent_places(30).size(), 3u);

    // Ages: 1 s and 5 s.
    svctest::TestClock c2;
    auto q2 = store(&c2);
    q2->touch(0, 5000);
    c2.advance(4);
    q2->touch(0, 0);
    c2.advance(1);
    // The places are now 5 s and 1 s old. An age limit of 3 hides the older one without erasing
    // it, since the next call with a limit of 5, which is inclusive, returns both.
    places = q2->recent_places(3);
    ASSERT_EQ(places.size(), 1u);
    EXPECT_EQ(places[0].east, 0);
    EXPECT_EQ(q2->recent_places(5).size(), 2u);

    // 300 s stays; 301 s is erased by any call, not only hidden.
    c2.advance(295);  // the older place is now 300 s old
    EXPECT_EQ(q2->recent_places(1000).size(), 2u);
    c2.advance(1);
    EXPECT_EQ(q2->recent_places(0).size(), 0u);  // erases the 301 s old one
    // After going back 200 s the surviving place is 97 s old. The erased one would be 101 s old,
    // well within 1000 s, so a store that had only hidden it would return two places.
    c2.now -= 200 * kSecond;  // a clock that went back finds nothing left
    ASSERT_EQ(q2->recent_places(1000).size(), 1u);
    EXPECT_EQ(q2->recent_places(1000)[0].east, 0);
}

TEST(PatchQuery, CutsARegionIntoItsNearChunks) {
    auto q = store();
    // Set before the region is added; the Python reader at the end expects 99 in the header of
    // every chunk.
    q->seed = 99;
    q->add_region(std::make_shared<const kvo::WorldPatch>(city_region()));
    const auto set = q->chunks_at(0, 0);
    ASSERT_TRUE(set);
    EXPECT_GE(set->revision, 1u);
    // Eight chunks of 960 m a side starting at index -4 cover -3840..3840 m around the centre, in
    // north and in east.
    EXPECT_EQ(set->i0, -4);
    EXPECT_EQ(set->j0, -4);
    EXPECT_EQ(set->count, 8);
    EXPECT_EQ(set->size_m, 960.0);
    EXPECT_EQ(set->far_count, 0);
    EXPECT_EQ(set->far_size_m, 0.0);
    ASSERT_EQ(set->index.size(), 64u);
    for (std::size_t k = 0; k < 64; ++k) {
        const auto& item = set->index[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(item.level, 0);
        EXPECT_EQ(item.i, -4 + static_cast<int>(k / 8));  // rows north-ascending
        EXPECT_EQ(item.j, -4 + static_cast<int>(k % 8));
        const auto it = set->chunks.find(item.hash);
        ASSERT_NE(it, set->chunks.end());
        EXPECT_EQ(item.bytes, it->second->size());
        const auto text = kvo::verify_chunk(std::span(reinterpret_cast<const std::uint8_t*>(it->second->data()),
                                                      it->second->size()));
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, kvo::chunk_key(item.hash));
    }
    // The same set until something changes; the own set is the uncomposed one.
    EXPECT_EQ(q->chunks_at(100, -100), set);
    const auto region = q->region_at(0, 0);
    ASSERT_TRUE(region && region->own_chunks);
    EXPECT_EQ(region->own_chunks->revision, 0u);
    EXPECT_EQ(region->own_chunks->chunks.begin()->second, set->chunks.begin()->second);  // shared, not copied

    // Cut on one thread: the same bytes.
    auto one = store(nullptr, 1);
    // The seed must match that of the first store, as it is written into every frame and the bytes
    // are compared below.
    one->seed = 99;
    one->add_region(std::make_shared<const kvo::WorldPatch>(city_region()));
    const auto set1 = one->chunks_at(0, 0);
    ASSERT_TRUE(set1);
    EXPECT_EQ(set1->index, set->index);
    ASSERT_EQ(set1->chunks.size(), set->chunks.size());
    for (const auto& [hash, bytes] : set->chunks) EXPECT_EQ(*set1->chunks.at(hash), *bytes);

    // An independent reader of the frames: magic, version, level, i, j and
    // the seed of every chunk, and its sections filling the frame exactly.
    const auto dir = zwtest::temp_dir("patch_query_frames");
    std::string listing;
    // Each line holds path, level, i and j. The reader splits at whitespace, so the path must not
    // contain any.
    for (std::size_t k = 0; k < set->index.size(); ++k) {
        const auto& item = set->index[k];
        const auto path = dir / ("chunk" + std::to_string(k) + ".zmwc");
        zwtest::write_file(path, *set->chunks.at(item.hash));
        listing += path.string() + " " + std::to_string(item.level) + " " + std::to_string(item.i) + " " +
                   std::to_string(item.j) + "\n";
    }
    // The script unpacks the first 24 bytes of the header (4 + 2 + 1 + 1 + 4 + 4 + 8); the
    // sections start at byte 40, each with a 12-byte header before its data. A wrong section
    // length makes the running offset miss the end of the frame. A failed assert gives a nonzero
    // status, and its message arrives in r.err.
    const auto r = zwtest::run_python(R"PY(
import struct, sys
n = 0
for line in sys.stdin.read().splitlines():
    path, level, i, j = line.split()
    data = open(path, 'rb').read()
    magic, version, lv, count, ci, cj, seed = struct.unpack_from('<4sHBBiiQ', data, 0)
    assert magic == b'ZMWC', magic
    assert version == 1, version
    assert (lv, ci, cj) == (int(level), int(i), int(j)), (lv, ci, cj, line)
    assert seed == 99, seed
    at = 40
    for _ in range(count):
        tag, flags, fmt, length = struct.unpack_from('<4sHHI', data, at)
        at += 12 + length
    assert at == len(data), (at, len(data))
    n += 1
print(n)
)PY",
                                      {}, listing);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "64\n");
}

TEST(PatchQuery, ReplacingARegionRaisesItsRevisionAndKeepsOldSetsWhole) {
    auto q = store();
    q->add_region(std::make_shared<const kvo::WorldPatch>(svctest::flat_region(0, 0, -400)));
    const auto old = q->chunks_at(0, 0);
    ASSERT_TRUE(old);
    std::vector<std::string> old_bytes;
    for (const auto& item : old->index) old_bytes.push_back(*old->chunks.at(item.hash));

    // The same centre gives the same key, so this replaces the region. Only the height differs,
    // -420 instead of -400, which is enough to change the first chunk's hash.
    q->add_region(std::make_shared<const kvo::WorldPatch>(svctest::flat_region(0, 0, -420)));
    ASSERT_EQ(q->regions().size(), 1u);
    const auto fresh = q->chunks_at(0, 0);
    ASSERT_TRUE(fresh);
    EXPECT_GT(fresh->revision, old->revision);
    EXPECT_NE(fresh->index[0].hash, old->index[0].hash);
    // The held set still reads whole.
    for (std::size_t k = 0; k < old->index.size(); ++k) EXPECT_EQ(*old->chunks.at(old->index[k].hash), old_bytes[k]);

    EXPECT_EQ(fresh->index.size(), 64u);

    // A region off the lattice is held without sets.
    q->add_region(std::make_shared<const kvo::WorldPatch>([] {
        // The centre is moved 7.5 m off the lattice and is far from the region at (0, 0), so a
        // lookup there cannot find the other one.
        auto r = svctest::flat_region(20000, 0);
        r.n0 += 7.5;
        return r;
    }()));
    const auto off = q->region_at(20007.5, 0);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->chunks);
    EXPECT_FALSE(off->own_chunks);
    EXPECT_FALSE(q->chunks_at(20007.5, 0));
}

TEST(PatchQuery, FarGroundJoinsEverySetAndLeavesAgain) {
    auto q = store();
    q->seed = 5;
    // These squares reach 3840 m from their centres, so the regions 9600 m apart do not overlap
    // and each lookup has one candidate.
    q->add_region(std::make_shared<const kvo::WorldPatch>(svctest::flat_region(0, 0)));
    q->add_region(std::make_shared<const kvo::WorldPatch>(svctest::flat_region(9600, 0)));
    q->add_region(small_region(-20000, 0, 500));  // no own chunks
    const auto before = q->chunks_at(0, 0);
    const auto before2 = q->chunks_at(9600, 0);
    EXPECT_EQ(before->far_count, 0);
    EXPECT_FALSE(q->far_ground());

    const auto far = svctest::far_ground(-6, -6);
    q->set_far_ground(far);
    EXPECT_EQ(q->far_ground(), far);
    const auto with = q->chunks_at(0, 0);
    const auto with2 = q->chunks_at(9600, 0);
    ASSERT_TRUE(with && with2);
    EXPECT_GT(with->revision, std::max(before->revision, before2->revision));
    // One call recomposes the sets of both regions, yet each gets a revision of its own, so the
    // two sets can be told apart by it.
    EXPECT_NE(with->revision, with2->revision);
    EXPECT_EQ(with->far_i0, -6);
    EXPECT_EQ(with->far_j0, -6);
    EXPECT_EQ(with->far_count, 12);
    EXPECT_EQ(with->far_size_m, 3840.0);
    // Near items come first and keep their places; the 12 * 12 far ones follow, so k = 77 is
    // offset 13 and has i = -5, j = -5.
    ASSERT_EQ(with->index.size(), 64u + 144u);
    for (std::size_t k = 0; k < 64; ++k) EXPECT_EQ(with->index[k], before->index[k]);
    for (std::size_t k = 64; k < with->index.size(); ++k) {
        const auto& item = with->index[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(item.level, 1);
        EXPECT_EQ(item.i, -6 + static_cast<int>((k - 64) / 12));
        EXPECT_EQ(item.j, -6 + static_cast<int>((k - 64) % 12));
        const auto it = with->chunks.find(item.hash);
        ASSERT_NE(it, with->chunks.end());
        EXPECT_EQ(item.bytes, it->second->size());
    }
    // Both regions share the far chunks' bytes.
    EXPECT_EQ(with->chunks.at(with->index[64].hash), with2->chunks.at(with->index[64].hash));
    EXPECT_FALSE(q->chunks_at(-20000, 0));  // still no set
    EXPECT_EQ(before->index.size(), 64u);   // a set held from before is unchanged

    // A far ground whose chunks cannot be written joins its block and no items.
    q->set_far_ground(svctest::far_ground(-6, -6, false));
    const auto unusable = q->chunks_at(0, 0);
    // far_count is the width of the block, not a number of items present: it stays 12 while the
    // index holds just the 64 near ones. Code that computes a position in the index from far_count
    // alone would run past the end here.
    EXPECT_EQ(unusable->far_count, 12);
    EXPECT_EQ(unusable->index.size(), 64u);

    q->set_far_ground(nullptr);
    EXPECT_FALSE(q->far_ground());
    const auto without = q->chunks_at(0, 0);
    // The revision rises although the index ends up equal to the one from before the far ground
    // came; it marks a change and does not describe the content.
    EXPECT_GT(without->revision, unusable->revision);
    EXPECT_EQ(without->far_count, 0);
    EXPECT_EQ(without->far_i0, 0);
    EXPECT_EQ(without->far_size_m, 0.0);
    EXPECT_EQ(without->index, before->index);
    EXPECT_EQ(without->chunks.size(), before->chunks.size());
    // Regions added while a far ground is held get its chunks at once.
    q->set_far_ground(far);
    q->add_region(std::make_shared<const kvo::WorldPatch>(svctest::flat_region(-9600, 0)));
    EXPECT_EQ(q->chunks_at(-9600, 0)->index.size(), 64u + 144u);
}

TEST(PatchQuery, AnswersEverySlot) {
    auto q = store();
    using Slot = kvo::world_host::IWorldQuery::Slot;
    EXPECT_TRUE(q->supplies(Slot::chunks_at));
    EXPECT_TRUE(q->supplies(Slot::keep_warm));
    EXPECT_TRUE(q->supplies(Slot::ground));
    EXPECT_TRUE(q->supplies(Slot::make_feed));
    // The base interface supplies none of them.
    struct Bare : kvo::world_host::IWorldQuery {
        // Overriding height and raycast is enough for a query to compile; the slots checked below
        // fall back to the base, which answers with empty values.
        std::optional<double> height(double, double) const override { return 1.0; }
        std::optional<kvo::RayHit> raycast(const kvo::Vec3&, const kvo::Vec3&) const override { return {}; }
    } bare;
    for (Slot s : {Slot::ground, Slot::make_feed, Slot::chunks_at, Slot::keep_warm}) EXPECT_FALSE(bare.supplies(s));
    EXPECT_FALSE(bare.chunks_at(0, 0));
    EXPECT_FALSE(bare.make_feed());
    EXPECT_FALSE(bare.ground(0, 0, 10));
}

}  // namespace
