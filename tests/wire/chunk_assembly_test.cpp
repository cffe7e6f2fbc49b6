/*
 * Cuts a generated region into chunks, has assemble_chunks join a square of 8 by 8 chunks again,
 * and checks the resulting region or the error text. The regions and chunk maps are built once for
 * the whole suite and shared through static pointers, so tests that alter chunks work on a copy.
 * Sections are replaced or dropped by tag to make a single defect or omission at a time. A failed
 * assembly returns an empty result and names the first problem in its error string.
 */
#include "wire/chunk_assembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "chunk_compare.hpp"
#include "testing/chunk_region_fixture.hpp"
#include "util/bytes.hpp"
#include "wire/chunk_sections.hpp"
#include "wire/near_chunks.hpp"

namespace {

using chunkcmp::cut;
using kvo::ChunkKey;
using kvo::ChunkMap;
using kvo::wp::chunk_tag;
using kvo::wp::WorldChunk;

// The section `tag` of a chunk replaced by `payload` (added when absent), or removed.
void put_section(WorldChunk& c, const char (&tag)[5], const kvo::SectionBytes& payload) {
    // A section that exists is replaced where it stands, so the order of the others does not
    // change. The payload is plain bytes; chunk_section packs them into the stored form.
    for (auto& s : c.sections)
        if (s.id == chunk_tag(tag)) {
            s = kvo::chunk_section(s.id, payload);
            return;
        }
    c.sections.push_back(kvo::chunk_section(chunk_tag(tag), payload));
}
void drop_section(WorldChunk& c, const char (&tag)[5]) {
    // Dropping a tag the chunk does not have is harmless.
    std::erase_if(c.sections, [&](const auto& s) { return s.id == chunk_tag(tag); });
}
void drop_everywhere(ChunkMap& m, const char (&tag)[5]) {
    for (auto& [k, c] : m) drop_section(c, tag);
}

// Holds the regions and chunk maps that are costly to make, built once before the first test and
// deleted after the last. Treat them as read-only: a change made by one test would reach the tests
// that run after it.
class ChunkAssembly : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        chunkfix::Spec spec;
        // Chunks are 960 m wide and the square begins four chunks before its centre: 1920 / 960 -
        // 4 = -2 and -960 / 960 - 4 = -5.
        spec.centre_north = 960.0 * 2;  // i0 = -2, j0 = -5: negative and positive indices
        spec.centre_east = -960.0;
        server_ = new kvo::WorldPatch(chunkfix::make_region(spec));
        chunks_ = new ChunkMap(cut(*server_));
        origin_ = new kvo::WorldPatch(chunkfix::make_region());  // centred at (0, 0): i0 = j0 = -4
        origin_chunks_ = new ChunkMap(cut(*origin_));
        // Without lines no road raster is painted: faster for the cases that
        // do not look at roads.
        no_lines_ = new ChunkMap(*origin_chunks_);
        drop_everywhere(*no_lines_, "LINE");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete chunks_;
        delete origin_;
        delete origin_chunks_;
        delete no_lines_;
    }
    static kvo::WorldPatch* server_;
    static ChunkMap* chunks_;
    static kvo::WorldPatch* origin_;
    static ChunkMap* origin_chunks_;
    static ChunkMap* no_lines_;
};
// The static members need these definitions outside the class; they stay null until SetUpTestSuite
// fills them.
kvo::WorldPatch* ChunkAssembly::server_ = nullptr;
ChunkMap* ChunkAssembly::chunks_ = nullptr;
kvo::WorldPatch* ChunkAssembly::origin_ = nullptr;
ChunkMap* ChunkAssembly::origin_chunks_ = nullptr;
ChunkMap* ChunkAssembly::no_lines_ = nullptr;

TEST_F(ChunkAssembly, RegionEqualsTheServersCutSquare) {
    chunkcmp::Counts n;
    chunkcmp::expect_assembled_equals(*server_, *chunks_, -2, -5, &n);
    // A fatal failure inside the helper ends just the helper, so the test has to stop here itself.
    ASSERT_FALSE(HasFatalFailure());
    // Makes sure the comparison met real bridges and platforms and did not pass on empty lists.
    EXPECT_GT(n.bridges, 2u);
    EXPECT_GT(n.platforms, 2u);
}

TEST_F(ChunkAssembly, LinesMergedOnceEqualCopiesKept) {
    std::string error;
    const auto got = kvo::assemble_chunks(*origin_chunks_, -4, -4, error);
    ASSERT_TRUE(got) << error;
    const auto copies = [&](const std::vector<float>& pts) {
        return std::count_if(got->roads->lines.begin(), got->roads->lines.end(),
                             [&](const kvo::RoadLine& l) { return l.points == pts; });
    };
    // A line is stored in every chunk it touches and must come back once. The first runs from 100
    // to 2000 across the edges at 960 and 1920, so three chunks hold it; the second ends exactly
    // on the edge at 960. Equal lines within one chunk are separate records, and both are kept.
    EXPECT_EQ(copies({500, 100, 500, 2000}), 1) << "crossed three chunks";
    EXPECT_EQ(copies({760, 200, 960, 200}), 1) << "ended on a chunk edge";
    EXPECT_EQ(copies({-800, -700, -770, -630}), 2) << "two equal lines of one chunk";
    EXPECT_TRUE(std::is_sorted(got->roads->lines.begin(), got->roads->lines.end(), kvo::line_less));

    // The merge itself: a record in several lists once, the largest count of one list kept.
    const auto L = [](float x) { return chunkfix::road(1, 2.0f, {x, x}); };
    // Per value the largest count within one list wins, not the sum. 1 appears once in two lists
    // and stays 1; 2 appears once and three times, giving 3; 3 appears twice and once, giving 2.
    // The empty list adds nothing.
    const auto merged = kvo::merge_lines({{L(3), L(1), L(3)}, {L(1), L(2), L(3)}, {L(2), L(2), L(2)}, {}});
    std::vector<float> firsts;
    for (const auto& l : merged) firsts.push_back(l.points[0]);
    EXPECT_EQ(firsts, (std::vector<float>{1, 2, 2, 2, 3, 3}));
}

TEST_F(ChunkAssembly, FailureTable) {
    // Gives back a changed copy of the map, so the cases stay independent. The chunk must exist,
    // as at() throws otherwise.
    const auto edit = [](const ChunkMap& base, int i, int j, std::function<void(WorldChunk&)> f) {
        ChunkMap m = base;
        f(m.at(ChunkKey{0, i, j}));
        return m;
    };
    const ChunkMap& base = *no_lines_;
    // The unpacked heights of one chunk, taken as a valid payload that the height cases then spoil
    // in one place.
    kvo::SectionBytes hgt = *kvo::section_bytes(base.at({0, -4, -4}), chunk_tag("HGT "));
    const auto payload = [](std::function<void(kvo::SectionBytes&)> f) {
        kvo::SectionBytes b;
        f(b);
        return b;
    };
    // A cover section: side and k as 16-bit numbers, then the cells. The byte count is given
    // separately so that header and data can disagree.
    const auto cover = [](std::uint16_t side, std::uint16_t k, std::size_t bytes) {
        kvo::SectionBytes b;
        kvo::le::put_u16(b, side);
        kvo::le::put_u16(b, k);
        b.resize(b.size() + bytes, 1);
        return b;
    };
    // A climate section, laid out like the cover: cells per side, nodes per cell, then one byte
    // per cell. The accepted shape is 5, 16 and 25 bytes, and each climate case departs from it in
    // one number.
    const auto zones = [](std::uint16_t cells, std::uint16_t per, std::size_t bytes) {
        kvo::SectionBytes b;
        kvo::le::put_u16(b, cells);
        kvo::le::put_u16(b, per);
        b.resize(b.size() + bytes, 1);
        return b;
    };
    // One building record: two floats, four bytes and the number of rings, each ring having a
    // point count of 0. With no ring at all the record must be refused.
    const auto building = [](std::uint32_t rings) {
        kvo::SectionBytes b;
        kvo::le::put_u32(b, 1);
        kvo::le::put_f32(b, 5);
        kvo::le::put_f32(b, 0);
        b.insert(b.end(), {0, 0, 0, 0});
        kvo::le::put_u32(b, rings);
        for (std::uint32_t r = 0; r < rings; ++r) kvo::le::put_u32(b, 0);
        return b;
    };
    // The odd seed sits in the first chunk of the square here. Every other chunk then differs from
    // it, and the mismatch must be reported all the same.
    ChunkMap seed_first = base;
    seed_first.at({0, -4, -4}).world_seed = 77;
    ChunkMap missing = base;
    missing.erase({0, -4, 3});
    ChunkMap missing2 = base;
    missing2.erase({0, -2, 1});
    ChunkMap mixed_steps = base;
    // Again the first chunk is the odd one: its k = 1 is valid by itself, so the error can come
    // only from comparing it with the others.
    put_section(mixed_steps.at({0, -4, -4}), "CLS ", cover(65, 1, 65 * 65));
    // Each case has one defect, and its error text must match exactly. A cover side must be 64 k +
    // 1: 65 for k = 1 and 193 for k = 3. The case k = 9 has the fitting side 577 and all its
    // bytes, so k alone is what gets it refused. A count that the remaining bytes cannot hold is
    // reported as a bad count, whereas data that stops where a value is due is reported as ending
    // early.
    const struct {
        const char* name;
        ChunkMap chunks;
        std::string want;
    } cases[] = {
        {"chunk -4,3 missing", missing, "chunk -4,3 is missing"},
        {"chunk (i0 + 2, j0 + 5) missing", missing2, "chunk -2,1 is missing"},
        {"another seed", edit(base, -1, 2, [](WorldChunk& c) { c.world_seed = 6; }), "chunks of different worlds (seed)"},
        {"chunk (i0, j0) the odd one", seed_first, "chunks of different worlds (seed)"},
        {"no heights", edit(base, 0, 0, [](WorldChunk& c) { drop_section(c, "HGT "); }), "a chunk without heights"},
        {"64 nodes", edit(base, 0, 0, [&](WorldChunk& c) { auto b = hgt; b[0] = 64; put_section(c, "HGT ", b); }),
         "heights: wrong node count"},
        {"heights cut short", edit(base, 3, 3, [&](WorldChunk& c) { auto b = hgt; b.pop_back(); put_section(c, "HGT ", b); }),
         "chunk section ends early"},
        {"heights of one byte", edit(base, 3, 3, [&](WorldChunk& c) { put_section(c, "HGT ", {65}); }),
         "chunk section ends early"},
        {"cover k = 0", edit(base, 1, 1, [&](WorldChunk& c) { put_section(c, "CLS ", cover(1, 0, 1)); }), "cover: wrong size"},
        {"cover side not 64 k + 1", edit(base, 1, 1, [&](WorldChunk& c) { put_section(c, "CLS ", cover(192, 3, 192 * 192)); }),
         "cover: wrong size"},
        {"cover bytes short", edit(base, 1, 1, [&](WorldChunk& c) { put_section(c, "CLS ", cover(193, 3, 193 * 193 - 1)); }),
         "cover: wrong size"},
        {"cover bytes long", edit(base, 1, 1, [&](WorldChunk& c) { put_section(c, "CLS ", cover(193, 3, 193 * 193 + 1)); }),
         "cover: wrong size"},
        {"cover k = 9 refused before any grid", edit(base, -4, -4, [&](WorldChunk& c) { put_section(c, "CLS ", cover(577, 9, 577 * 577)); }),
         "cover: wrong size"},
        {"cover k = 1 among k = 3", edit(base, 2, 2, [&](WorldChunk& c) { put_section(c, "CLS ", cover(65, 1, 65 * 65)); }),
         "cover: chunks with different steps"},
        {"cover k = 1 first", mixed_steps, "cover: chunks with different steps"},
        {"climate 4 cells", edit(base, 0, 1, [&](WorldChunk& c) { put_section(c, "KOPP", zones(4, 16, 16)); }), "climate: wrong size"},
        {"climate 8 nodes a cell", edit(base, 0, 1, [&](WorldChunk& c) { put_section(c, "KOPP", zones(5, 8, 25)); }), "climate: wrong size"},
        {"climate 24 bytes", edit(base, 0, 1, [&](WorldChunk& c) { put_section(c, "KOPP", zones(5, 16, 24)); }), "climate: wrong size"},
        {"climate 26 bytes", edit(base, 0, 1, [&](WorldChunk& c) { put_section(c, "KOPP", zones(5, 16, 26)); }), "climate: wrong size"},
        {"building without an outline", edit(base, 1, 0, [&](WorldChunk& c) { put_section(c, "BLDG", building(0)); }),
         "a building without an outline"},
        {"line count too big", edit(base, 1, 0, [&](WorldChunk& c) { put_section(c, "LINE", payload([](auto& b) { kvo::le::put_u32(b, 2); b.resize(27); })); }),
         "chunk section: bad count"},
        {"prop count too big", edit(base, 1, 0, [&](WorldChunk& c) { put_section(c, "PROP", payload([](auto& b) { kvo::le::put_u32(b, 1); b.resize(31); })); }),
         "chunk section: bad count"},
        {"pylon spans too many", edit(base, 1, 0, [&](WorldChunk& c) {
             // One record of 48 zero bytes, then a second count of 1 with 56 bytes behind it, too
             // few for the entry it announces.
             put_section(c, "POWR", payload([](auto& b) { kvo::le::put_u32(b, 1); b.resize(4 + 48); kvo::le::put_u32(b, 1); b.resize(b.size() + 56); }));
         }),
         "chunk section: bad count"},
        {"structures without bridges", edit(base, 1, 0, [&](WorldChunk& c) { put_section(c, "STRC", payload([](auto& b) { kvo::le::put_u32(b, 0); })); }),
         "chunk section ends early"},
        {"platform list too long", edit(base, 1, 0, [&](WorldChunk& c) {
             // No stations, then one platform whose own list claims 9 entries with no bytes after
             // it.
             put_section(c, "STAT", payload([](auto& b) { kvo::le::put_u32(b, 0); kvo::le::put_u32(b, 1); kvo::le::put_u32(b, 9); }));
         }),
         "chunk section: bad count"},
        {"section of format 3", edit(base, 1, 0, [&](WorldChunk& c) { c.sections[1].format = 3; }), "chunk section of another format"},
        {"bad deflate stream", edit(base, 1, 0, [&](WorldChunk& c) { c.sections[0].bytes.resize(c.sections[0].bytes.size() / 2); }),
         "chunk section: bad deflate data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so a message left by the case before cannot satisfy the check.
        std::string error;
        const auto got = kvo::assemble_chunks(c.chunks, -4, -4, error);
        EXPECT_FALSE(got);
        EXPECT_EQ(error, c.want);
    }
}

// What the chunks may leave out or carry beside the region: each changes
// the result only as said.
TEST_F(ChunkAssembly, OptionalSectionsAndOtherChunks) {
    std::string error;
    // The baseline that the variants below are compared with.
    const auto plain = kvo::assemble_chunks(*no_lines_, -4, -4, error);
    ASSERT_TRUE(plain) << error;
    EXPECT_FALSE(plain->roads) << "no chunk with LINE: no road map";
    EXPECT_EQ(error, "");

    // Far chunks (and a chunk of another region) change nothing; the map is only read.
    ChunkMap extra = *no_lines_;
    // These have the same i and j as chunks of the square but another first key part. They are
    // empty, so picking one up by mistake would fail for want of heights.
    for (int k = -4; k < 4; ++k) extra[ChunkKey{1, k, k}] = WorldChunk{};
    extra[ChunkKey{0, 40, 40}] = WorldChunk{};
    const ChunkMap before = extra;
    const auto with_far = kvo::assemble_chunks(extra, -4, -4, error);
    ASSERT_TRUE(with_far) << error;
    EXPECT_EQ(with_far->down, plain->down);
    EXPECT_EQ(with_far->cover, plain->cover);
    EXPECT_EQ(with_far->buildings->buildings.size(), plain->buildings->buildings.size());
    EXPECT_EQ(extra.size(), before.size());
    // Chunks are compared through their written bytes, which covers their whole stored content.
    EXPECT_EQ(kvo::wp::write_chunk(extra.at({0, 0, 0})), kvo::wp::write_chunk(before.at({0, 0, 0})));

    // No cover and no zones anywhere: empty grids, k = 1.
    ChunkMap bare = *no_lines_;
    drop_everywhere(bare, "CLS ");
    drop_everywhere(bare, "KOPP");
    const auto nocover = kvo::assemble_chunks(bare, -4, -4, error);
    ASSERT_TRUE(nocover) << error;
    EXPECT_TRUE(nocover->cover.empty());
    EXPECT_EQ(nocover->k, 1);
    EXPECT_TRUE(nocover->zones.empty());

    // Every chunk at k = 8 (the largest accepted): a cover grid of 4097 x 4097.
    ChunkMap fine = bare;
    // The largest accepted cover: 64 * 8 + 1 = 513 nodes a side. Neighbours share their edge
    // nodes, so eight chunks give 8 * 512 + 1 = 4097 a side.
    kvo::SectionBytes k8;
    kvo::le::put_u16(k8, 513);
    kvo::le::put_u16(k8, 8);
    k8.resize(4 + 513 * 513, 9);
    for (auto& [key, c] : fine) put_section(c, "CLS ", k8);
    const auto eight = kvo::assemble_chunks(fine, -4, -4, error);
    ASSERT_TRUE(eight) << error;
    EXPECT_EQ(eight->k, 8);
    EXPECT_EQ(eight->cover.size(), 4097u * 4097u);
    // Counting the 9s shows that every node was filled, including those on shared edges.
    EXPECT_EQ(std::count(eight->cover.begin(), eight->cover.end(), 9), 4097 * 4097);

    // Lines of count 0 everywhere: a road map built from no lines.
    ChunkMap empty_lines = bare;
    // Four zero bytes are a line count of 0. A section without lines still yields a road map,
    // whereas no section at all yields none.
    for (auto& [key, c] : empty_lines) put_section(c, "LINE", {0, 0, 0, 0});
    const auto noroads = kvo::assemble_chunks(empty_lines, -4, -4, error);
    ASSERT_TRUE(noroads) << error;
    ASSERT_TRUE(noroads->roads);
    EXPECT_TRUE(noroads->roads->lines.empty());

    // A building with one empty ring reads (the building set leaves it out);
    // records that hold a value that is no number are left out when read.
    ChunkMap odd = bare;
    kvo::SectionBytes b;
    kvo::le::put_u32(b, 2);
    // Two buildings that differ in height alone; the one whose height is NaN must disappear while
    // its neighbour in the same section is kept.
    for (float h : {5.0f, NAN}) {
        kvo::le::put_f32(b, h);
        kvo::le::put_f32(b, 0);
        b.insert(b.end(), {1, 0, 2, 0});
        kvo::put_rings(b, {{10, 10, 20, 10, 20, 20}});
    }
    put_section(odd.at({0, 0, 0}), "BLDG", b);
    kvo::SectionBytes one_empty;
    kvo::le::put_u32(one_empty, 1);
    // The building count and 12 zero bytes of record come first, then one ring with a point count
    // of 0.
    one_empty.resize(4 + 12, 0);
    kvo::le::put_u32(one_empty, 1);
    kvo::le::put_u32(one_empty, 0);
    put_section(odd.at({0, 1, 1}), "BLDG", one_empty);
    kvo::SectionBytes stat;
    kvo::le::put_u32(stat, 2);
    // Two stations, (1, 2) and (NaN, 3), followed by a platform count of 0. The second station is
    // left out without spoiling the section.
    for (float v : {1.0f, 2.0f, NAN, 3.0f}) kvo::le::put_f32(stat, v);
    kvo::le::put_u32(stat, 0);
    put_section(odd.at({0, 2, 2}), "STAT", stat);
    const auto read = kvo::assemble_chunks(odd, -4, -4, error);
    ASSERT_TRUE(read) << error;
    // Finds the test building by its first coordinate and its kind. Reading rings[0][0] is
    // possible because buildings with an empty ring are not in the set.
    const auto origin_buildings = [](const kvo::WorldPatch& w) {
        int n = 0;
        for (const auto& bd : w.buildings->buildings) n += bd.outline->rings[0][0] == 10.0f && bd.kind == 2;
        return n;
    };
    EXPECT_EQ(origin_buildings(*read), 1);
    EXPECT_NE(std::find(read->stations.begin(), read->stations.end(), std::array<float, 2>{1, 2}), read->stations.end());
}

TEST_F(ChunkAssembly, TimingLinesInOrder) {
    ASSERT_EQ(setenv("KVO_TIMING", "", 1), 0);
    testing::internal::CaptureStderr();
    std::string error;
    const auto got = kvo::assemble_chunks(*no_lines_, -4, -4, error);
    const std::string err = testing::internal::GetCapturedStderr();
    // Unset before the first assertion that could end the test, so that the variable does not stay
    // set for later tests.
    unsetenv("KVO_TIMING");
    ASSERT_TRUE(got) << error;
    std::vector<std::string> stages;
    // Takes the text between the 14 characters of "timing: stage " and the unit, that is the stage
    // name and its time. Moving on by one character keeps the search from finding the same line
    // again.
    for (std::size_t at = 0; (at = err.find("timing: stage ", at)) != std::string::npos; ++at)
        stages.push_back(err.substr(at + 14, err.find(" ms, cores ", at) - at - 14));
    ASSERT_EQ(stages.size(), 4u) << err;
    const std::vector<std::string> names = {"assemble: chunks read", "assemble: building set", "assemble: road raster",
                                            "assemble: props, power, structures"};
    // Comparing the space after the name as well makes sure the name ends there and is not the
    // start of a longer one.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(stages[k].substr(0, names[k].size() + 1), names[k] + " ") << err;

    testing::internal::CaptureStderr();
    // The variable is looked up again on this call: the same process that just printed timings
    // must now be silent.
    kvo::assemble_chunks(*no_lines_, -4, -4, error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "silent without KVO_TIMING";
}

}  // namespace
