// Far chunks: the far ground cut into its 144 sealed chunks and read back,
// one chunk read by Python's zlib and struct, the writer's cases and the
// reader's failure table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "testing/test_support.hpp"
#include "wire/chunk_sections.hpp"
#include "wire/far_chunks.hpp"
#include "testing/far_chunks_fixture.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using farfix::at;
using farfix::I0;
using farfix::J0;
using farfix::N;
using farfix::write_all;
using kvo::wp::chunk_tag;

// Built on first use and then shared by the tests of this file. It is handed out as const, so a
// test that needs a different ground changes its own copy, and the expected values stay the same
// whatever order the tests run in.
const kvo::FarGround& far() {
    static const kvo::FarGround f = farfix::make_far();
    return f;
}

// Holds the chunks of far(), also made once. The tests that remove or damage chunks work on a copy
// of a map, because a change here would reach the other tests.
const kvo::ChunkMap& written() {
    static const kvo::ChunkMap m = write_all(far());
    return m;
}

// The array type takes four tag characters and the closing zero, so a tag of another length does
// not compile. Short tags are padded with a space, as in "HGT ".
bool has(const kvo::wp::WorldChunk& c, const char (&tag)[5]) { return c.find(chunk_tag(tag)) != nullptr; }

TEST(FarChunks, AllChunksReadBack) {
    const kvo::FarGround& f = far();
    const kvo::ChunkMap& m = written();
    // The ground is 12 chunks by 12. A chunk has 64 node steps to a side, so the ground has 12 *
    // 64 + 1 = 769 nodes to a side, and neighbouring chunks both hold the nodes on their common
    // edge.
    ASSERT_EQ(m.size(), 144u);
    for (const auto& [key, c] : m) {
        EXPECT_EQ(c.level, 1);
        EXPECT_EQ(c.world_seed, 77u);
        const Bytes frame = kvo::wp::write_chunk(c);
        // The frame must verify, and to the same key that the hash kept in the chunk gives.
        ASSERT_EQ(kvo::verify_chunk(frame), kvo::chunk_key(c.hash));
        EXPECT_TRUE(has(c, "HGT ") && has(c, "CLS ") && has(c, "KOPP"));
        // The four southern chunk rows carry building bytes. In the other rows the section has to
        // be absent, not present and filled with zeros.
        EXPECT_EQ(has(c, "FARB"), key.i - I0 <= 3) << key.i << "," << key.j;
    }
    // Near chunks at the same places are never taken for far chunks.
    kvo::ChunkMap with_near = m;
    // This key differs from the south-west far chunk in its level alone. The empty chunk has none
    // of the sections the reader requires, so the read would fail if the lookup ignored the level.
    with_near[kvo::ChunkKey{0, I0, J0}] = kvo::wp::WorldChunk{};
    // Starts with a text so that the check below can show that a successful read leaves the
    // caller's string alone.
    std::string error = "unchanged";
    const auto got = kvo::read_far_chunk(with_near, I0, J0, error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_EQ(error, "unchanged");
    EXPECT_TRUE(got->valid);
    EXPECT_EQ(got->i0, I0);
    EXPECT_EQ(got->j0, J0);
    EXPECT_EQ(got->size, N);
    EXPECT_TRUE(got->heights == f.heights);
    EXPECT_TRUE(got->cover == f.cover);
    EXPECT_TRUE(got->climate == f.climate);
    // The far-building bytes at the nodes of the chunks that carried them.
    for (int p = 0; p < 3; ++p) {
        ASSERT_EQ(got->built[p].size(), f.built[p].size());
        // Mismatches are counted so that a broken plane gives one failure instead of up to 769 *
        // 769 of them. Row 256 is 4 * 64, the edge shared by chunk rows 3 and 4: row 4 has no
        // "FARB" and must not reset it to 0. From row 257 on, 0 is expected whatever the source
        // grid holds.
        std::size_t wrong = 0;
        for (int r = 0; r < N; ++r)
            for (int c = 0; c < N; ++c) wrong += got->built[p][at(r, c)] != (r <= 256 ? f.built[p][at(r, c)] : 0);
        EXPECT_EQ(wrong, 0u) << "plane " << p;
    }
    // Boxes in chunk order; those in no chunk (NaN, beyond the far ground) are lost.
    std::vector<std::uint16_t> order;
    // The seven expected values of size_a differ, so it serves as the label of a box here.
    for (const auto& b : got->boxes) order.push_back(b.size_a);
    // Chunks run by i and then by j: 2 and 8 come from the south-west chunk, 1, 4 and 9 from chunk
    // 0,0 and 3 from chunk 1,0.
    EXPECT_EQ(order, (std::vector<std::uint16_t>{2, 8, 7, 1, 4, 9, 3}));
    for (const auto& b : got->boxes)
        for (const auto& w : f.boxes)
            if (w.size_a == b.size_a) {
                EXPECT_TRUE(w == b) << b.size_a;
            }
}

// Python reads the frame and the sections of the south-west chunk with
// struct and zlib and checks them against the far ground's formulas.
TEST(FarChunks, PythonReadsTheSections) {
    const auto dir = zwtest::temp_dir("far_chunks_python");
    zwtest::write_file(dir / "chunk.zmwc", kvo::wp::write_chunk(written().at(kvo::ChunkKey{1, I0, J0})));
    // The first section starts at byte 40, and a section is a 12-byte head followed by its zlib
    // data. Unpacked sizes are a 4-byte header plus the nodes: 4 + 4225 * 4 = 16904 for heights, 4
    // + 4225 = 4229 for cover, 4 + 25 = 29 for climate and 4 + 3 * 4225 = 12679 for buildings. The
    // wanted height goes through pack and unpack to round it to a 32-bit float, without which the
    // exact comparison would fail. The box at -23040 = -6 * 3840 lies exactly on the chunk's lower
    // edge and belongs to it.
    const char* program = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
magic, version, level, count, i, j, seed = struct.unpack_from('<4sHBBiiQ', data, 0)
assert (magic, version, level, i, j, seed) == (b'ZMWC', 1, 1, -6, -6, 77), (magic, version, level, i, j, seed)
pos, sec = 40, {}
for _ in range(count):
    tag, flags, fmt, n = struct.unpack_from('<4sHHI', data, pos)
    assert flags == 1 and fmt == 2, (tag, flags, fmt)
    sec[tag.decode()] = zlib.decompress(data[pos + 12:pos + 12 + n])
    pos += 12 + n
assert pos == len(data)
assert list(sec) == ['HGT ', 'CLS ', 'KOPP', 'FARB', 'FBOX'], list(sec)
sizes = {k: len(v) for k, v in sec.items()}
assert sizes['HGT '] == 16904 and sizes['CLS '] == 4229 and sizes['KOPP'] == 29 and sizes['FARB'] == 12679, sizes
assert struct.unpack_from('<HH', sec['HGT ']) == (65, 0)
assert struct.unpack_from('<HH', sec['CLS ']) == (65, 1)
assert struct.unpack_from('<HH', sec['KOPP']) == (5, 16)
assert struct.unpack_from('<HH', sec['FARB']) == (65, 3)
hv = struct.unpack_from('<4225f', sec['HGT '], 4)
for r in range(65):
    for c in range(65):
        k = 65 * r + c
        want = struct.unpack('<f', struct.pack('<f', 0.25 * r - 0.5 * c + ((r * 7 + c * 13) % 1000) / 1000.0))[0]
        assert hv[k] == want, (r, c, hv[k], want)
        assert sec['CLS '][4 + k] == (r + 3 * c) % 251
        assert sec['FARB'][4 + 3 * k:7 + 3 * k] == bytes([(r + c) % 5, 1 + (r * c) % 200, (r ^ c) & 255]), (r, c)
for r in range(5):
    for c in range(5):
        assert sec['KOPP'][4 + 5 * r + c] == (r * 7 + c * 3) % 256
n, = struct.unpack_from('<I', sec['FBOX'])
assert len(sec['FBOX']) == 4 + 20 * n and n == 2
boxes = [struct.unpack_from('<fffHHHBB', sec['FBOX'], 4 + 20 * b) for b in range(n)]
assert boxes == [(-23035.0, -23035.0, 1.0, 2, 3, 4, 6, 10), (-23040.0, -23040.0, 4.0, 8, 9, 10, 24, 40)], boxes
print('ok')
)PY";
    const auto r = zwtest::run_python(program, {(dir / "chunk.zmwc").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The program prints this after its last assertion, so the check also shows that it ran to its
    // end.
    EXPECT_EQ(r.out, "ok\n");
}

TEST(FarChunks, WriterCases) {
    const kvo::FarGround& f = far();
    // Valid places are I0 to I0 + 11 and J0 to J0 + 11. One step outside gives an empty result,
    // not a chunk cut from the edge.
    EXPECT_FALSE(kvo::write_far_chunk(f, I0 + 12, J0, 1));
    EXPECT_FALSE(kvo::write_far_chunk(f, I0 - 1, J0, 1));
    EXPECT_FALSE(kvo::write_far_chunk(f, I0, J0 + 12, 1));
    // The north-east chunk holds rows and columns 704..768.
    const auto ne = kvo::write_far_chunk(f, I0 + 11, J0 + 11, 1);
    ASSERT_TRUE(ne);
    const auto h = kvo::section_bytes(*ne, chunk_tag("HGT "));
    ASSERT_EQ(h->size(), 16904u);
    // Node values start after the 4-byte header, so offset 4 is the chunk's first node and the
    // last four bytes are its last. Chunk 11 starts at 11 * 64 = 704 and ends on the outer edge,
    // 768.
    EXPECT_EQ(kvo::le::get_f32(h->data() + 4), f.heights[at(704, 704)]);
    EXPECT_EQ(kvo::le::get_f32(h->data() + h->size() - 4), f.heights[at(768, 768)]);

    struct Case {
        const char* name;
        std::function<void(kvo::FarGround&)> change;
        bool written;
        std::vector<std::string> absent;
    };
    // The cases fall into two groups. A fault in the valid flag, the size, the heights or the
    // cover refuses the whole chunk, while a fault in the building grids, the boxes or the climate
    // drops that section and still writes the rest. A first building grid of zeros drops "FARB"
    // even though the other two grids still hold values.
    const Case cases[] = {
        {"not valid", [](kvo::FarGround& g) { g.valid = false; }, false, {}},
        {"768 nodes", [](kvo::FarGround& g) { g.size = 768; }, false, {}},
        {"heights short", [](kvo::FarGround& g) { g.heights.pop_back(); }, false, {}},
        {"cover long", [](kvo::FarGround& g) { g.cover.push_back(0); }, false, {}},
        {"no built grids", [](kvo::FarGround& g) { g.built = {}; }, true, {"FARB"}},
        {"first grid zero", [](kvo::FarGround& g) { std::fill(g.built[0].begin(), g.built[0].end(), 0); }, true,
         {"FARB"}},
        {"a built grid short", [](kvo::FarGround& g) { g.built[2].pop_back(); }, true, {"FARB"}},
        {"no boxes", [](kvo::FarGround& g) { g.boxes.clear(); }, true, {"FBOX"}},
        {"no climate", [](kvo::FarGround& g) { g.climate.clear(); }, true, {"KOPP"}},
        {"climate short", [](kvo::FarGround& g) { g.climate.pop_back(); }, true, {"KOPP"}},
    };
    for (const Case& k : cases) {
        // A fresh copy for each case, since the change alters it and the cases must not add up.
        kvo::FarGround g = f;
        k.change(g);
        const auto c = kvo::write_far_chunk(g, I0, J0, 1);
        ASSERT_EQ(c.has_value(), k.written) << k.name;
        if (!c) continue;
        EXPECT_TRUE(has(*c, "HGT ") && has(*c, "CLS ")) << k.name;
        // chunk_tag() takes an array of fixed length and not a std::string, so the id is built by
        // reading the four characters as a little-endian number, which gives the same value.
        for (const std::string& tag : k.absent)
            EXPECT_EQ(c->find(kvo::le::get_u32(reinterpret_cast<const std::uint8_t*>(tag.data()))), nullptr)
                << k.name << " " << tag;
    }
    // A box at north exactly 3840 goes to chunk 1, not chunk 0.
    const auto boxes_of = [&](std::int32_t i) {
        const auto s = kvo::section_bytes(*kvo::write_far_chunk(f, i, 0, 1), chunk_tag("FBOX"));
        std::vector<std::uint16_t> out;
        // Skips the 4-byte count and steps through the 20-byte records. Three floats come first,
        // so size_a lies at 3 * 4 = 12 within a record. A chunk without the section gives an empty
        // list.
        for (std::size_t p = 4; s && p + 20 <= s->size(); p += 20) out.push_back(kvo::le::get_u16(s->data() + p + 12));
        return out;
    };
    EXPECT_EQ(boxes_of(0), (std::vector<std::uint16_t>{1, 4, 9}));
    EXPECT_EQ(boxes_of(1), (std::vector<std::uint16_t>{3}));
}

// Replaces the payload of a section (made as the writer makes it), or drops it.
void set_section(kvo::wp::WorldChunk& c, const char (&tag)[5], const Bytes* payload, std::uint16_t format = 2) {
    const std::uint32_t id = chunk_tag(tag);
    // The old section goes first, so the chunk never holds two with the same tag. The replacement
    // lands at the end of the list.
    std::erase_if(c.sections, [&](const auto& s) { return s.id == id; });
    if (!payload) return;
    auto s = kvo::chunk_section(id, *payload);
    // Set after chunk_section() has packed the payload, so a case can pair intact contents with a
    // format number the reader does not take.
    s.format = format;
    c.sections.push_back(std::move(s));
}

// The section must be present, as the result is dereferenced unchecked.
Bytes payload_of(const kvo::wp::WorldChunk& c, const char (&tag)[5]) {
    return *kvo::section_bytes(c, chunk_tag(tag));
}

// Makes a payload that opens with two 16-bit numbers, as the grid sections do, followed by zero
// bytes. The length is given separately so that it can contradict the header.
Bytes header(std::uint16_t a, std::uint16_t b, std::size_t zeros) {
    Bytes out;
    kvo::le::put_u16(out, a);
    kvo::le::put_u16(out, b);
    out.resize(out.size() + zeros);
    return out;
}

// The count and the number of bytes after it are independent, so a case can make them disagree.
Bytes boxes(std::uint32_t count, std::size_t bytes) {
    Bytes out;
    kvo::le::put_u32(out, count);
    out.resize(out.size() + bytes);
    return out;
}

TEST(FarChunks, ReaderFailureTable) {
    const kvo::wp::WorldChunk& sw = written().at(kvo::ChunkKey{1, I0, J0});
    const Bytes hgt = payload_of(sw, "HGT ");
    struct Case {
        const char* name;
        std::function<void(kvo::ChunkMap&, kvo::wp::WorldChunk&)> change;
        std::string error;  // empty: read
    };
    const auto cut = [](Bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    // Two boxes need 2 * 20 = 40 bytes. Offset 4 is the first float of the first box, right after
    // the count, so that box has no usable place while the section's size is right. The reader is
    // expected to accept it.
    Bytes nan_box = boxes(2, 40);
    kvo::le::set_f32(nan_box.data() + 4, NAN);
    // Heights and cover are required: dropping either, or giving the heights an unknown format,
    // reads as "no section". Buildings, boxes and climate are optional, so an unknown format there
    // is skipped, but a section that is present in the known format must have exactly the right
    // size. Where the payload is too short for its opening numbers the message is "ends early";
    // once they can be read, a wrong length is "of a wrong size", except for heights, which end
    // early in both cases.
    const Case cases[] = {
        {"a chunk missing", [](kvo::ChunkMap& m, auto&) { m.erase(kvo::ChunkKey{1, I0 + 3, J0 + 5}); },
         "far chunk -3,-1 is missing"},
        {"a near chunk in its place",
         [](kvo::ChunkMap& m, auto&) {
             // Taking the node out lets its key be changed, which a map does not allow in place.
             // The chunk itself moves unchanged to level 0 and leaves its far place empty.
             auto node = m.extract(kvo::ChunkKey{1, I0 + 11, J0 + 11});
             node.key().level = 0;
             m.insert(std::move(node));
         },
         "far chunk 5,5 is missing"},
        {"no heights", [](auto&, auto& c) { set_section(c, "HGT ", nullptr); }, "far chunk: no section"},
        {"heights of format 3", [&](auto&, auto& c) { set_section(c, "HGT ", &hgt, 3); }, "far chunk: no section"},
        {"no cover", [](auto&, auto& c) { set_section(c, "CLS ", nullptr); }, "far chunk: no section"},
        {"64 height nodes", [](auto&, auto& c) {
             // The payload is as long as 64 by 64 heights need, so the node count is the one thing
             // wrong with it.
             const Bytes b = header(64, 0, 64 * 64 * 4);
             set_section(c, "HGT ", &b);
         }, "far chunk: wrong node count"},
        {"64 cover nodes", [](auto&, auto& c) {
             const Bytes b = header(64, 1, 64 * 64);
             set_section(c, "CLS ", &b);
         }, "far chunk: wrong node count"},
        {"heights cut after the header", [&](auto&, auto& c) {
             const Bytes b = cut(hgt, 4);
             set_section(c, "HGT ", &b);
         }, "chunk section ends early"},
        {"heights a byte short", [&](auto&, auto& c) {
             const Bytes b = cut(hgt, hgt.size() - 1);
             set_section(c, "HGT ", &b);
         }, "chunk section ends early"},
        {"heights of one byte", [&](auto&, auto& c) {
             const Bytes b = cut(hgt, 1);
             set_section(c, "HGT ", &b);
         }, "chunk section ends early"},
        {"heights deflate cut", [](auto&, auto& c) {
             // Cuts the packed bytes themselves. The cases above shorten the payload before
             // packing, which leaves the deflate data whole and leads to a different error.
             for (auto& s : c.sections)
                 if (s.id == chunk_tag("HGT ")) s.bytes.resize(s.bytes.size() - 1);
         }, "chunk section: bad deflate data"},
        {"buildings 65 and 2", [](auto&, auto& c) {
             // 12675 is 3 * 4225, the right length for three planes, so the 2 in the header is
             // what gets refused.
             const Bytes b = header(65, 2, 12675);
             set_section(c, "FARB", &b);
         }, "far chunk: buildings of a wrong size"},
        {"buildings a byte short", [](auto&, auto& c) {
             const Bytes b = header(65, 3, 12674);
             set_section(c, "FARB", &b);
         }, "far chunk: buildings of a wrong size"},
        {"buildings of two bytes", [](auto&, auto& c) {
             const Bytes b{65, 0};
             set_section(c, "FARB", &b);
         }, "chunk section ends early"},
        {"buildings of format 3 ignored", [](auto&, auto& c) {
             // One byte could not even hold the header, so a reader that looked inside this
             // section would fail.
             const Bytes b{1};
             set_section(c, "FARB", &b, 3);
         }, ""},
        {"one box of 20 bytes", [](auto&, auto& c) {
             const Bytes b = boxes(1, 20);
             set_section(c, "FBOX", &b);
         }, ""},
        {"one box of 19 bytes", [](auto&, auto& c) {
             const Bytes b = boxes(1, 19);
             set_section(c, "FBOX", &b);
         }, "far chunk: boxes of a wrong size"},
        {"one box of 21 bytes", [](auto&, auto& c) {
             const Bytes b = boxes(1, 21);
             set_section(c, "FBOX", &b);
         }, "far chunk: boxes of a wrong size"},
        {"a huge box count", [](auto&, auto& c) {
             // This count asks for about 86 GB of boxes while 20 bytes are there. The expected
             // result is the ordinary size error.
             const Bytes b = boxes(0xFFFFFFFFu, 20);
             set_section(c, "FBOX", &b);
         }, "far chunk: boxes of a wrong size"},
        {"boxes of three bytes", [](auto&, auto& c) {
             const Bytes b{1, 0, 0};
             set_section(c, "FBOX", &b);
         }, "chunk section ends early"},
        {"a box not at a place", [&](auto&, auto& c) { set_section(c, "FBOX", &nan_box); }, ""},
        {"climate 5 and 15", [](auto&, auto& c) {
             const Bytes b = header(5, 15, 25);
             set_section(c, "KOPP", &b);
         }, "far chunk: climate of a wrong size"},
        {"climate a byte short", [](auto&, auto& c) {
             const Bytes b = header(5, 16, 24);
             set_section(c, "KOPP", &b);
         }, "far chunk: climate of a wrong size"},
        {"climate of three bytes", [](auto&, auto& c) {
             const Bytes b{5, 0, 16};
             set_section(c, "KOPP", &b);
         }, "chunk section ends early"},
        {"another tag ignored", [](auto&, auto& c) {
             const Bytes b{9, 9};
             set_section(c, "ZZZZ", &b);
         }, ""},
    };
    for (const Case& k : cases) {
        kvo::ChunkMap m = written();
        // The change gets the whole map and the south-west chunk. The two cases that take a chunk
        // out of its place pick a different one, so this reference stays valid.
        k.change(m, m.at(kvo::ChunkKey{1, I0, J0}));
        std::string error;
        const auto got = kvo::read_far_chunk(m, I0, J0, error);
        EXPECT_EQ(got.has_value(), k.error.empty()) << k.name;
        EXPECT_EQ(error, k.error) << k.name;
        if (got) {
            EXPECT_TRUE(got->valid) << k.name;
        }
    }
}

TEST(FarChunks, PartialSections) {
    // Climate codes only in some chunks: the others stay 0; no "FBOX" or
    // "FARB" anywhere: no boxes and no built grids.
    kvo::FarGround f = far();
    f.boxes.clear();
    f.built = {};
    kvo::ChunkMap m = write_all(f);
    // This chunk covers climate rows 4 to 8 and columns 8 to 12: it is one chunk north and two
    // east of the corner, at 4 climate steps per chunk.
    set_section(m.at(kvo::ChunkKey{1, I0 + 1, J0 + 2}), "KOPP", nullptr);
    std::string error;
    const auto got = kvo::read_far_chunk(m, I0, J0, error);
    ASSERT_TRUE(got) << error;
    EXPECT_TRUE(got->boxes.empty());
    EXPECT_TRUE(got->built[0].empty() && got->built[1].empty() && got->built[2].empty());
    // 12 chunks of 4 steps and the closing edge give 49 codes to a side. The grid has its full
    // size although one chunk brought no codes.
    ASSERT_EQ(got->climate.size(), 49u * 49u);
    // Codes (4..8, 8..12) belonged to the dropped chunk alone except the shared edges.
    EXPECT_EQ(got->climate[6 * 49 + 10], 0);
    EXPECT_EQ(got->climate[5 * 49 + 9], 0);
    EXPECT_EQ(got->climate[4 * 49 + 10], f.climate[4 * 49 + 10]);  // shared with the chunk south of it
    EXPECT_EQ(got->climate[20 * 49 + 20], f.climate[20 * 49 + 20]);
    // Without any chunk holding climate codes the grid stays empty.
    for (auto& [key, c] : m) set_section(c, "KOPP", nullptr);
    const auto none = kvo::read_far_chunk(m, I0, J0, error);
    ASSERT_TRUE(none) << error;
    EXPECT_TRUE(none->climate.empty());
}

// The far-chunk fuzzer's seeds are our writer's output. With
// ZW_WRITE_FUZZ_SEEDS set to the corpus folder (fuzz/corpus) the test writes
// them there; without it, it checks that the seeds checked in are still what
// the writer makes.
TEST(FarChunks, FuzzSeedsAreOurWritersOutput) {
    const kvo::ChunkMap& m = written();
    std::map<std::string, Bytes> seeds;
    // Picks a chunk by its position in the map, which is 12 * (i - I0) + (j - J0), and returns a
    // copy.
    const auto chunk = [&](int k) { return std::next(m.begin(), k)->second; };
    seeds["south_west"] = farfix::fuzz_input(0, chunk(0));  // every section
    seeds["south_west_stored"] = farfix::fuzz_input(0, farfix::stored_as_is(chunk(0)));
    seeds["north_east_stored"] = farfix::fuzz_input(143, farfix::stored_as_is(chunk(143)));
    // Chunk 0,0 is at position 6 * 12 + 6 = 78. The number given to fuzz_input() has to match the
    // chunk, as in the seeds above.
    seeds["boxes_stored"] = farfix::fuzz_input(78, farfix::stored_as_is(m.at(kvo::ChunkKey{1, 0, 0})));
    const auto dir = zwtest::source_dir() / "fuzz" / "corpus" / "wire_far_chunk";
    if (const char* out = std::getenv("ZW_WRITE_FUZZ_SEEDS")) {
        const auto to = std::filesystem::path(out) / "wire_far_chunk";
        // Empties the target folder first, so seeds that were renamed or dropped do not stay
        // behind. Whatever else lies in that folder is deleted too.
        std::filesystem::remove_all(to);
        std::filesystem::create_directories(to);
        for (const auto& [name, bytes] : seeds) zwtest::write_file(to / name, bytes);
    }
    SCOPED_TRACE("rewrite with ZW_WRITE_FUZZ_SEEDS=" + (zwtest::source_dir() / "fuzz" / "corpus").string());
    std::vector<std::string> present;
    // A missing folder leaves the list empty, so the test fails on the comparison of names instead
    // of on an exception from the iterator.
    if (std::filesystem::is_directory(dir))
        for (const auto& e : std::filesystem::directory_iterator(dir)) present.push_back(e.path().filename().string());
    // A directory is listed in no particular order, while the map gives its names sorted.
    std::sort(present.begin(), present.end());
    std::vector<std::string> wanted;
    for (const auto& [name, bytes] : seeds) wanted.push_back(name);
    // Stops here on a missing or extra file, so the loop below reads only files that exist.
    ASSERT_EQ(present, wanted);
    for (const auto& [name, bytes] : seeds) EXPECT_TRUE(zwtest::read_file(dir / name) == bytes) << name;
}

}  // namespace
