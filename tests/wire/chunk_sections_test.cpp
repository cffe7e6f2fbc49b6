/*
 * Checks how chunk sections are packed, unpacked and read. A payload is deflated into a section
 * and fetched again by its tag; a SectionReader then walks the unpacked bytes, moving its position
 * forward and raising a fault when too little is left. The tests go from the stream to the single
 * values and on to the composites built from them: rings, counted lists, points and road lines.
 * Sizes and offsets are spelled out because they are the stored format, and Python decodes the
 * road lines as a second reader that shares no code with ours.
 */
#include "wire/chunk_sections.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "model/zlib_stream.hpp"
#include "testing/road_lines.hpp"
#include "testing/test_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kvo::SectionReader;
using kvo::wp::chunk_tag;

// "ok <what the call gave>" or the text of the fault it raised.
std::string outcome(const std::function<std::string()>& f) {
    // The fault's text is returned without a prefix, so it cannot be mistaken for a result, which
    // begins with "ok ".
    try {
        return "ok " + f();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A zlib stream of n zero bytes, deflated piece by piece so the payload is
// never held whole; without `finish` the stream stops (flushed) after n bytes
// with no end marker.
Bytes zero_stream(std::size_t n, bool finish = true) {
    kvo::ZStream s(kvo::ZStream::Kind::deflate, 15, 9);
    EXPECT_TRUE(s.ok());
    z_stream& z = *s.get();
    // One block of 1 MiB serves every round, so next_in goes back to its start each time. 256 MiB
    // takes 256 rounds, and one byte more takes a 257th with a single byte.
    static const Bytes zeros(1 << 20, 0);
    Bytes out;
    Bytes buf(1 << 16);
    std::size_t left = n;
    for (;;) {
        const std::size_t piece = std::min(left, zeros.size());
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(piece);
        left -= piece;
        // The last piece alone ends or flushes the stream. Finishing earlier would close it before
        // all n bytes are in.
        const int flush = left ? Z_NO_FLUSH : (finish ? Z_FINISH : Z_SYNC_FLUSH);
        // A full output buffer means deflate may hold more output, so it is called again until
        // some room is left over.
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
        } while (z.avail_out == 0);
        // The test sits at the end so that n = 0 still makes one deflate call and gets a complete,
        // empty stream.
        if (!left) break;
    }
    return out;
}

// Returns the size alone, so that a failing case does not print megabytes of payload.
std::string inflated_size(const Bytes& stream) {
    return std::to_string(kvo::inflate_section(stream).size());
}

TEST(ChunkSections, MakingAndGettingBack) {
    const Bytes payload = {1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 5, 5};
    kvo::wp::WorldChunk c;
    c.sections.push_back(kvo::chunk_section(chunk_tag("HGT "), payload));
    c.sections.push_back(kvo::chunk_section(chunk_tag("CLS "), Bytes{}));
    c.sections.push_back(kvo::wp::ChunkSection{chunk_tag("KOPP"), 0, 2, {9, 8, 7}});
    // The bytes are a sound deflate stream taken from the first section, so format 3 is the sole
    // reason for refusing it. They are copied into the temporary before push_back can move the
    // vector's elements.
    c.sections.push_back(kvo::wp::ChunkSection{chunk_tag("LINE"), 1, 3, c.sections[0].bytes});
    EXPECT_EQ(c.sections[0].flags, 1);
    EXPECT_EQ(c.sections[0].format, 2);
    EXPECT_EQ(c.sections[1].flags, 1) << "an empty payload is deflated too";
    EXPECT_FALSE(c.sections[1].bytes.empty());
    EXPECT_EQ(kvo::section_bytes(c, chunk_tag("HGT ")), payload);
    // A section with an empty payload gives an empty vector, which callers can tell from the
    // nullopt of a missing tag.
    EXPECT_EQ(kvo::section_bytes(c, chunk_tag("CLS ")), Bytes{});
    EXPECT_EQ(kvo::section_bytes(c, chunk_tag("KOPP")), (Bytes{9, 8, 7})) << "flags 0: stored bytes as they are";
    EXPECT_EQ(kvo::section_bytes(c, chunk_tag("BLDG")), std::nullopt);
    EXPECT_EQ(outcome([&] { return std::to_string(kvo::section_bytes(c, chunk_tag("LINE"))->size()); }),
              "chunk section of another format");
}

// The faults of unpacking, and the cap: exactly 256 MiB passes, one byte more
// fails, and a stream that goes on past the cap fails as soon as the output
// passes it (this one has no end, so waiting for the end would say "bad
// deflate data" instead).
TEST(ChunkSections, InflateFaultsAndCap) {
    const Bytes payload(5000, 'x');
    const Bytes good = kvo::chunk_section(1, payload).bytes;
    Bytes extra = good;
    extra.insert(extra.end(), {1, 2, 3});
    Bytes flipped = good;
    // Inverts all bits of one byte in the middle of the stream and leaves its length as it was.
    flipped[good.size() / 2] ^= 0xFF;
    // Deflate is called once on this buffer, so the 64 bytes must hold the entire stream; 5000
    // equal bytes shrink far below that. The unused rest is cut off afterwards.
    Bytes dictionary_stream(64);
    {
        kvo::ZStream s(kvo::ZStream::Kind::deflate);
        z_stream& z = *s.get();
        const Bytef dict[] = "dictionary";
        // zlib takes the dictionary only before the first deflate call. The stream header then
        // says that a dictionary is needed, and the unpacking side has none to give.
        deflateSetDictionary(&z, dict, sizeof dict);
        z.next_in = const_cast<Bytef*>(payload.data());
        z.avail_in = static_cast<uInt>(payload.size());
        z.next_out = dictionary_stream.data();
        z.avail_out = static_cast<uInt>(dictionary_stream.size());
        deflate(&z, Z_FINISH);
        dictionary_stream.resize(dictionary_stream.size() - z.avail_out);
    }
    const struct {
        const char* name;
        Bytes stream;
        std::string want;
    } cases[] = {
        {"sound stream", good, "ok 5000"},
        {"extra bytes after the end", extra, "ok 5000"},
        {"cut one byte short", Bytes(good.begin(), good.end() - 1), "chunk section: bad deflate data"},
        {"only the header", Bytes(good.begin(), good.begin() + 2), "chunk section: bad deflate data"},
        {"empty", {}, "chunk section: bad deflate data"},
        {"damaged", flipped, "chunk section: bad deflate data"},
        {"needs a dictionary", dictionary_stream, "chunk section: bad deflate data"},
        {"exactly 256 MiB", zero_stream(268435456), "ok 268435456"},
        {"one byte more", zero_stream(268435457), "chunk section too big"},
        {"past the cap with no end", zero_stream(268435456 + 200000, false), "chunk section too big"},
    };
    // Bytes behind the end marker are ignored, but a stream that stops before its marker and
    // checksum are complete is a fault, even by one byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome([&] { return inflated_size(c.stream); }), c.want);
    }
}

TEST(ChunkSections, ReaderBoundsAndCounts) {
    // Writes the count n, then `after` zero bytes, and reads the count back for items of the given
    // size. The count must be refused if the bytes behind it cannot hold that many items.
    const auto count = [](std::uint32_t n, std::size_t after, std::size_t item) {
        Bytes b;
        kvo::le::put_u32(b, n);
        b.resize(b.size() + after);
        return outcome([&] {
            SectionReader in(b);
            const std::uint32_t got = in.read_count(item);
            return std::to_string(got) + " at " + std::to_string(in.pos);
        });
    };
    // Three items of 4 bytes need 12, which is just what is there. The position is 4 since the
    // count word is consumed but not the items.
    EXPECT_EQ(count(3, 12, 4), "ok 3 at 4");
    EXPECT_EQ(count(3, 11, 4), "chunk section: bad count");
    EXPECT_EQ(count(5, 5, 0), "ok 5 at 4") << "item size 0 counts as 1";
    EXPECT_EQ(count(5, 4, 0), "chunk section: bad count");
    // The product of the two numbers cut to 32 bits is 1, which would seem to fit into the 100
    // bytes.
    EXPECT_EQ(count(0xFFFFFFFF, 100, 0xFFFFFFFFu), "chunk section: bad count") << "no overflow";
    // Three bytes cannot hold the count word itself, so this is the fault for a short section and
    // not the one for a bad count.
    EXPECT_EQ(outcome([] {
                  const Bytes b = {3, 0, 0};
                  SectionReader in(b);
                  return std::to_string(in.read_count(4));
              }),
              "chunk section ends early");

    Bytes b;
    b.push_back(0xAB);
    kvo::le::put_u16(b, 0x1234);
    // Written unsigned and read below as a signed value, where 0xFFFFFFFE is -2.
    kvo::le::put_u32(b, 0xFFFFFFFE);
    kvo::le::put_u64(b, 0x0102030405060708ull);
    kvo::le::put_f32(b, -1.5f);
    kvo::le::put_f64(b, 2.25);
    SectionReader in(b);
    EXPECT_EQ(in.read_byte(), 0xAB);
    EXPECT_EQ(in.read_u16(), 0x1234);
    EXPECT_EQ(in.read_i32(), -2);
    EXPECT_EQ(in.read_u64(), 0x0102030405060708ull);
    EXPECT_EQ(in.read_f32(), -1.5f);
    EXPECT_EQ(in.read_f64(), 2.25);
    EXPECT_EQ(in.left(), 0u);
    for (auto read : std::vector<std::function<void(SectionReader&)>>{
             [](SectionReader& r) { r.read_byte(); }, [](SectionReader& r) { r.read_u16(); },
             [](SectionReader& r) { r.read_f32(); }, [](SectionReader& r) { r.read_f64(); },
             [](SectionReader& r) { r.read_u64(); }}) {
        const Bytes one(b.begin(), b.begin() + 1);
        SectionReader r(one);
        // Placed at the end of a one-byte section, so even the one-byte read has nothing left.
        r.pos = 1;
        EXPECT_EQ(outcome([&] { read(r); return std::string(); }), "chunk section ends early");
        // A failed read must leave the position where it was.
        EXPECT_EQ(r.pos, 1u);
    }
}

TEST(ChunkSections, RingsAndLists) {
    const kvo::Rings rings = {{1, 2, 3, 4, 5, 6}, {}, {7.5f, -8}};
    Bytes b;
    kvo::put_rings(b, rings);
    // Four bytes for the number of rings, then for each ring a 4-byte count and 4 bytes per value:
    // 4 + 28 + 4 + 12 = 48.
    EXPECT_EQ(b.size(), 4u + (4 + 24) + 4 + (4 + 8));
    SectionReader in(b);
    EXPECT_EQ(kvo::read_rings(in), rings);
    EXPECT_EQ(in.pos, b.size());

    // Builds a section from raw 32-bit words, so that a count can claim more than is there.
    const auto rings_of = [](std::vector<std::uint32_t> words) {
        Bytes b;
        for (std::uint32_t w : words) kvo::le::put_u32(b, w);
        return outcome([&] {
            SectionReader in(b);
            return std::to_string(kvo::read_rings(in).size());
        });
    };
    EXPECT_EQ(rings_of({2, 5}), "chunk section: bad count") << "two rings need 8 bytes: refused before any is read";
    // One ring claims two values, 8 bytes, but a single word of 4 bytes is left. In the next case
    // two rings need at least two count words and have one.
    EXPECT_EQ(rings_of({1, 2, 0}), "chunk section: bad count");
    EXPECT_EQ(rings_of({2, 0}), "chunk section: bad count");
    // Two count words of zero are the smallest input that two rings can have.
    EXPECT_EQ(rings_of({2, 0, 0}), "ok 2");
    EXPECT_EQ(rings_of({1}), "chunk section: bad count");

    Bytes p;
    kvo::put_point(p, 1.0, -2.0, 3.5);
    // The caller gives the count and the bytes follow as they are. A point has no count: it is
    // three doubles, so the list's count lies at offset 24.
    kvo::put_counted(p, 2, Bytes{9, 9});
    ASSERT_EQ(p.size(), 24u + 4 + 2);
    EXPECT_EQ(kvo::le::get_f64(&p[8]), -2.0);
    EXPECT_EQ(kvo::le::get_u32(&p[24]), 2u);
}

// A road-line record is 16 + 4 n bytes (the value count sits before the
// values); Python's struct reads ours.
TEST(ChunkSections, RoadLineRecord) {
    const kvo::RoadLine empty = zwtest::road_line(4, 1.25f, {});
    Bytes b;
    kvo::put_line(b, empty);
    EXPECT_EQ(b.size(), 16u);

    Bytes seven = b;
    seven[2] = 7;  // the one-way byte
    SectionReader in(seven);
    const kvo::RoadLine back = kvo::read_line(in);
    EXPECT_EQ(back.oneway, 1) << "any non-zero byte is yes";
    EXPECT_EQ(back.road_class, 4);
    EXPECT_EQ(back.width, 1.25f);
    EXPECT_TRUE(back.points.empty());

    Bytes all;
    std::vector<kvo::RoadLine> lines;
    for (int k = 0; k < 3; ++k) {
        std::vector<float> points;
        // The values are -7, 93.25, 193.5 and 293.75, which floats hold exactly, so Python prints
        // them without rounding digits. Line k has 2k of them, and the first has none.
        for (int p = 0; p < 2 * k; ++p) points.push_back(100.25f * p - 7);
        // Braced initialisation refuses to narrow an int to a byte, hence the explicit cast.
        const auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
        const kvo::RoadLine l = zwtest::road_line(
            u8(1 + k), 3.5f * (k + 1), points,
            {.lanes = u8(2 + k), .oneway = u8(k % 2), .bridge_layer = u8(k), .track_kind = u8(8 - k)});
        kvo::put_line(all, l);
        lines.push_back(l);
    }
    // The records lie end to end with no separator, 16, 24 and 32 bytes long, so a wrong length in
    // one would misplace those after it.
    SectionReader r(all);
    for (const auto& l : lines) {
        const kvo::RoadLine got = kvo::read_line(r);
        EXPECT_EQ(got.points, l.points);
        EXPECT_EQ(got.lanes, l.lanes);
        EXPECT_EQ(got.track_kind, l.track_kind);
    }
    const auto dir = zwtest::temp_dir("road_line_python");
    zwtest::write_file(dir / "lines", all);
    // The "<" in the format means little-endian without padding: five single bytes, a zero byte, a
    // zero 16-bit word, the width at offset 8 and the value count at offset 12. The script also
    // asserts that the filler is zero, which our reader's results would not show.
    const auto py = zwtest::run_python(R"PY(
import struct, sys
b = open(sys.argv[1] + "/lines", "rb").read()
o = 0
while o < len(b):
    cls, a, ow, layer, track, zero, z16, width, n = struct.unpack_from('<B4BBHfI', b, o)
    o += 16
    pts = struct.unpack_from('<%df' % n, b, o)
    o += 4 * n
    assert zero == 0 and z16 == 0
    print(cls, a, ow, layer, track, width, n, ' '.join(repr(p) for p in pts))
)PY",
                                       {dir.string()});
    ASSERT_EQ(py.status, 0) << py.err;
    // The first expected line ends in a space because a line without points joins to an empty text
    // behind the separator.
    EXPECT_EQ(py.out,
              "1 2 0 0 8 3.5 0 \n"
              "2 3 1 1 7 7.0 2 -7.0 93.25\n"
              "3 4 0 2 6 10.5 4 -7.0 93.25 193.5 293.75\n");
}

}  // namespace
