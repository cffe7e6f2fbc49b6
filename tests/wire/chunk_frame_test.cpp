/*
 * Pins the chunk frame down byte by byte: its layout, its size and count limits, the reader's
 * answer to damaged input, and the hash that seals it. Most cases start from sample_chunk, turn it
 * into bytes with write_chunk and send those back through read, which makes a result or an error
 * into one text to compare. Sealing has to follow the last change to a chunk, because the hash
 * covers the written frame. A Python script then checks the same layout from outside, in both
 * directions.
 */
#include "wire/chunk_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "model/data_tile.hpp"
#include "testing/test_support.hpp"
#include "wire/chunk_sections.hpp"
#include "wire/protocol_fixture.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kvo::wp::chunk_tag;
using kvo::wp::ChunkSection;
using kvo::wp::Limits;
using kvo::wp::WorldChunk;
using wiretest::outcome;

// The byte offsets edited in the tests rest on this shape: header 0 to 39, first section head 40
// to 51, its payload 52 to 54, second head 55 to 66. The hash is made up, which read_chunk
// accepts; matching it to the content is left to verify_chunk.
WorldChunk sample_chunk() {
    WorldChunk c;
    c.level = 1;
    c.i = -7;
    c.j = 123456;
    c.world_seed = 0x0102030405060708ull;
    for (std::size_t k = 0; k < 16; ++k) c.hash[k] = static_cast<std::uint8_t>(0xA0 + k);
    // Ids out of order and a format no section reader takes: the frame does not care.
    c.sections.push_back(ChunkSection{chunk_tag("ZZZZ"), 1, 2, {1, 2, 3}});
    c.sections.push_back(ChunkSection{chunk_tag("AAAA"), 0, 7, {}});
    return c;
}

// Section payloads appear by size alone, so equal summaries do not prove equal bytes. The round
// trip test writes the chunk again to cover that.
std::string summary(const WorldChunk& c) {
    std::string s = std::to_string(c.level) + " " + std::to_string(c.i) + " " + std::to_string(c.j) + " " +
                    std::to_string(c.world_seed) + " " + kvo::chunk_key(c.hash);
    for (const auto& sec : c.sections)
        s += " [" + std::to_string(sec.id) + " " + std::to_string(sec.flags) + " " + std::to_string(sec.format) + " " +
             std::to_string(sec.bytes.size()) + "]";
    return s;
}

// Gives "ok " and the summary on success, or the error kind and its message, so both kinds of
// result fit in one expected string.
std::string read(const Bytes& b, const Limits& limits = {}) {
    return outcome([&] { return summary(kvo::wp::read_chunk(b, limits)); });
}

TEST(ChunkFrame, LayoutAndRoundTrip) {
    const WorldChunk c = sample_chunk();
    const Bytes b = kvo::wp::write_chunk(c);
    // The header takes 40 bytes and each section head 12, so the two sections come to 40 + 12 + 3
    // + 12 = 67.
    ASSERT_EQ(b.size(), 40u + 12 + 3 + 12);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ZMWC");
    EXPECT_EQ(b[4], 1);
    EXPECT_EQ(b[6], 1);
    EXPECT_EQ(b[7], 2);
    // A negative index is stored as its 32-bit two's complement, so -7 reads back unsigned as
    // 4294967289.
    EXPECT_EQ(kvo::le::get_u32(&b[8]), static_cast<std::uint32_t>(-7));
    EXPECT_EQ(kvo::le::get_u64(&b[16]), c.world_seed);
    EXPECT_EQ(b[24], 0xA0);
    EXPECT_EQ(std::string(b.begin() + 40, b.begin() + 44), "ZZZZ");  // the tag reads in order
    EXPECT_EQ(read(b), "ok " + summary(c));
    // Writing the decoded chunk again must give the same bytes, which also covers payload content
    // and section order.
    EXPECT_EQ(kvo::wp::write_chunk(kvo::wp::read_chunk(b, {})), b);

    WorldChunk empty;
    const Bytes e = kvo::wp::write_chunk(empty);
    EXPECT_EQ(e.size(), 40u);
    EXPECT_TRUE(kvo::wp::read_chunk(e, {}).sections.empty());
    const WorldChunk back = kvo::wp::read_chunk(b, {});
    // find returns a pointer into the chunk's own section list, so it lasts only as long as that
    // list is left unchanged.
    EXPECT_EQ(back.find(chunk_tag("AAAA")), &back.sections[1]);
    EXPECT_EQ(back.find(chunk_tag("QQQQ")), nullptr);
}

TEST(ChunkFrame, SectionCountLimit) {
    WorldChunk c;
    // The ids differ because the reader refuses a repeated one. The count sits in the single byte
    // 7, which makes 255 the largest it can hold.
    for (std::uint32_t k = 0; k < 255; ++k) c.sections.push_back(ChunkSection{k, 1, 2, {}});
    const Bytes b = kvo::wp::write_chunk(c);
    EXPECT_EQ(b[7], 255);
    EXPECT_EQ(kvo::wp::read_chunk(b, {}).sections.size(), 255u);
    // The 256th section has a fresh id too, so the count is what the writer objects to.
    c.sections.push_back(ChunkSection{999, 1, 2, {}});
    EXPECT_EQ(outcome([&] { return std::to_string(kvo::wp::write_chunk(c).size()); }),
              "limit: more than 255 sections in a chunk");
}

// Every fault of the reader, in its order of checks: each row breaks one
// rule (and, where it matters, a later one too, to show which comes first).
TEST(ChunkFrame, ReaderFaults) {
    const Bytes good = kvo::wp::write_chunk(sample_chunk());
    // Each edit works on its own copy of the good frame, so faults do not carry over from row to
    // row.
    const auto edit = [&](std::function<void(Bytes&)> f) {
        Bytes b = good;
        f(b);
        return b;
    };
    Limits small;
    // The limit is inclusive: the 67 bytes of the good frame pass, and one more gives the 68 of
    // the second row.
    small.max_message_bytes = static_cast<std::uint32_t>(good.size());
    // Offsets follow the sample: flags at 44 and 59, lengths at 48 and 63. Two-byte fields have
    // the low byte first, so bytes 1 and 2 make version 1 + 2 * 256 = 513. A count of 3 looks for
    // a head at byte 67, where the frame ends, while a count of 1 stops at 55 and leaves 12 bytes
    // over. The row with flags 2 also repeats the id, which shows that flags are checked first.
    const struct {
        const char* name;
        Bytes bytes;
        Limits limits;
        std::string want;
    } cases[] = {
        {"exactly the limit passes", good, small, "ok " + summary(sample_chunk())},
        {"one byte over the limit, bad magic too", edit([](Bytes& b) { b.push_back(0); b[0] = 'X'; }), small,
         "limit: chunk of 68 bytes"},
        {"3 bytes", {'Z', 'M', 'W'}, {}, "bad_message: chunk is cut short"},
        {"empty", {}, {}, "bad_message: chunk is cut short"},
        {"wrong magic", edit([](Bytes& b) { b[3] = 'D'; }), {}, "bad_message: not a chunk (magic)"},
        {"5 bytes", {'Z', 'M', 'W', 'C', 1}, {}, "bad_message: chunk is cut short"},
        {"version 2", edit([](Bytes& b) { b[4] = 2; }), {}, "unsupported_version: chunk version 2"},
        {"version 513", edit([](Bytes& b) { b[4] = 1; b[5] = 2; }), {}, "unsupported_version: chunk version 513"},
        {"no level", {'Z', 'M', 'W', 'C', 1, 0}, {}, "bad_message: chunk is cut short"},
        {"level 2", edit([](Bytes& b) { b[6] = 2; }), {}, "bad_message: chunk level is 0 or 1"},
        {"header cut", Bytes(good.begin(), good.begin() + 39), {}, "bad_message: chunk is cut short"},
        {"section head cut", Bytes(good.begin(), good.begin() + 50), {}, "bad_message: chunk is cut short"},
        {"flags 2 before the repeat", edit([](Bytes& b) { b[55 + 4] = 2; std::copy(b.begin() + 40, b.begin() + 44, b.begin() + 55); }),
         {}, "bad_message: unknown chunk section flags"},
        {"flags 256", edit([](Bytes& b) { b[44] = 0; b[45] = 1; }), {}, "bad_message: unknown chunk section flags"},
        {"repeated id", edit([](Bytes& b) { std::copy(b.begin() + 40, b.begin() + 44, b.begin() + 55); }), {},
         "bad_message: a chunk section appears twice"},
        {"length one past the end", edit([](Bytes& b) { b[55 + 8] = 1; }), {}, "bad_message: chunk is cut short"},
        {"huge length", edit([](Bytes& b) { b[48] = b[49] = b[50] = b[51] = 0xFF; }), {}, "bad_message: chunk is cut short"},
        {"count beyond the sections", edit([](Bytes& b) { b[7] = 3; }), {}, "bad_message: chunk is cut short"},
        {"one trailing byte", edit([](Bytes& b) { b.push_back(0); }), {}, "bad_message: extra bytes after the chunk"},
        {"count below the sections", edit([](Bytes& b) { b[7] = 1; }), {}, "bad_message: extra bytes after the chunk"},
    };
    for (const auto& c : cases) {
        // The trace puts the row's name into a failure message, and EXPECT lets the remaining rows
        // run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.bytes, c.limits), c.want);
    }
}

TEST(ChunkFrame, TolerantReaderDefaultLimit) {
    WorldChunk c;
    // Header and section head take 40 + 12 = 52 bytes, so this payload brings the frame to exactly
    // 4194304, the largest size accepted by default.
    c.sections.push_back(ChunkSection{1, 1, 2, Bytes(4194304 - 52, 7)});
    Bytes b = kvo::wp::write_chunk(c);
    ASSERT_EQ(b.size(), 4194304u);
    WorldChunk out;
    // 99 is a marker: success must overwrite it with the chunk's own 0, and a refusal further down
    // must leave it alone.
    out.i = 99;
    EXPECT_TRUE(kvo::try_read_chunk(b, out));
    EXPECT_EQ(out.sections.size(), 1u);
    EXPECT_EQ(out.i, 0);

    // One more payload byte takes the frame to 4194305, just over the limit.
    c.sections[0].bytes.push_back(8);
    b = kvo::wp::write_chunk(c);
    out.i = 99;
    EXPECT_FALSE(kvo::try_read_chunk(b, out));
    EXPECT_EQ(out.i, 99) << "a refused frame leaves the output as it was";
    EXPECT_FALSE(kvo::try_read_chunk(Bytes{'Z'}, out));
    EXPECT_EQ(kvo::verify_chunk(b), std::nullopt);
}

TEST(ChunkFrame, SealAndVerifyEveryByte) {
    WorldChunk c = sample_chunk();
    c.level = 0;
    c.sections[1].format = 2;
    c.sections.push_back(kvo::chunk_section(chunk_tag("HGT "), Bytes{9, 8, 7, 6, 5}));
    // Sealing comes after the last section is added; a later change would leave the stored hash
    // out of date.
    kvo::seal_chunk(c);
    const Bytes frame = kvo::wp::write_chunk(c);

    Bytes zeroed = frame;
    // The hash cannot cover itself, so it is computed with its own field, bytes 24 to 39, set to
    // zero. Doing the same by hand must give the stored value.
    std::fill(zeroed.begin() + 24, zeroed.begin() + 40, 0);
    EXPECT_EQ(kvo::world_data::content_hash(zeroed), c.hash);
    const auto key = kvo::verify_chunk(frame);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, kvo::chunk_key(c.hash));
    EXPECT_EQ(*key, kvo::world_data::hash_hex(c.hash));

    for (std::size_t k = 0; k < frame.size(); ++k)
        for (std::uint8_t x : {0x01, 0x80, 0xFF}) {
            // Each mask is nonzero, so the copy does differ from the frame. The three masks flip
            // the lowest bit, the highest bit and the whole byte, and the walk includes the header
            // and the hash field itself.
            Bytes b = frame;
            b[k] ^= x;
            // The cast makes the message print the mask as a number instead of a character.
            EXPECT_EQ(kvo::verify_chunk(b), std::nullopt) << "byte " << k << " ^ " << int(x);
        }

    // A changed payload byte with the hash fixed up verifies again.
    WorldChunk changed = c;
    changed.sections[0].bytes[1] ^= 0x10;
    EXPECT_EQ(kvo::verify_chunk(kvo::wp::write_chunk(changed)), std::nullopt);
    kvo::seal_chunk(changed);
    EXPECT_EQ(kvo::verify_chunk(kvo::wp::write_chunk(changed)), kvo::chunk_key(changed.hash));
    EXPECT_NE(changed.hash, c.hash);
}

TEST(ChunkFrame, HashText) {
    kvo::Hash128 h{};
    // The values step by 17 and wrap at 256: k = 1 gives 20, or 14 in hex, and k = 15 gives 258,
    // stored as 02. Both 03 and 02 need their leading zero, so missing padding would show.
    for (std::size_t k = 0; k < 16; ++k) h[k] = static_cast<std::uint8_t>(k * 17 + 3);
    const std::string lower = kvo::wp::hash_hex(h);
    EXPECT_EQ(lower, "031425364758697a8b9cadbecfe0f102");
    std::string upper = lower;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(kvo::wp::parse_hash_hex(lower), h);
    EXPECT_EQ(kvo::wp::parse_hash_hex(upper), h);
    // One digit short, one too many, a wrong character at either end, nothing, and the right
    // length without a digit: all must give the same error.
    for (const std::string& bad : {lower.substr(0, 31), lower + "0", "g" + lower.substr(1), lower.substr(0, 31) + "g",
                                  std::string(), std::string(32, ' ')})
        EXPECT_EQ(outcome([&] { return kvo::wp::hash_hex(kvo::wp::parse_hash_hex(bad)); }),
                  "bad_message: chunk hash is 32 hex digits")
            << bad;
}

// Python builds and reads frames with struct and zlib: it checks the layout
// of ours, inflates every section, deflates the payloads at level 6 itself
// and expects our bytes, and writes frames of its own for our reader.
const char* kPythonFrames = R"PY(
import os, struct, sys, zlib
d = sys.argv[1]
b = open(os.path.join(d, "ours.bin"), "rb").read()
magic, version, level, count, i, j, seed = struct.unpack_from("<4sHBBiiQ", b, 0)
assert (magic, version, level, i, j, seed) == (b"ZMWC", 1, 0, -3, 17, 0xDEADBEEF12345678), (magic, version, level, i, j, seed)
o = 40
for k in range(count):
    tag, flags, fmt, n = struct.unpack_from("<4sHHI", b, o)
    o += 12
    data = b[o:o + n]
    o += n
    payload = open(os.path.join(d, "p%d" % k), "rb").read()
    assert (flags, fmt) == (1, 2), (tag, flags, fmt)
    assert zlib.decompress(data) == payload, tag
    assert zlib.compress(payload, 6) == data, "not what zlib level 6 makes: %r" % tag
assert o == len(b), "trailing bytes"
# Our frame for the C++ reader: one deflated section, one stored as it is.
p0 = bytes(range(256)) * 40
p1 = b"stored as it is"
secs = [(b"HGT ", 1, zlib.compress(p0, 9)), (b"LINE", 0, p1)]
out = struct.pack("<4sHBBiiQ", b"ZMWC", 1, 1, 2, -1048576, 5, 42) + bytes(range(16))
for tag, flags, data in secs:
    out += struct.pack("<4sHHI", tag, flags, 2, len(data)) + data
open(os.path.join(d, "py.bin"), "wb").write(out)
open(os.path.join(d, "py0"), "wb").write(p0)
open(os.path.join(d, "py1"), "wb").write(p1)
print("ok", count)
)PY";

TEST(ChunkFrame, PythonBuildsAndReadsFrames) {
    // The payloads go from empty and a single byte to a long run of zeros that deflates to very
    // little.
    std::vector<Bytes> payloads = {{}, {42}, Bytes(100000, 0)};
    Bytes mixed;
    // Squaring as unsigned matters: from k = 65536 the product passes 32 bits and wraps, which
    // would be undefined for int. For example, k = 100 gives 10000 >> 5 = 312, stored as 56.
    for (int k = 0; k < 70000; ++k) mixed.push_back(static_cast<std::uint8_t>((static_cast<std::uint32_t>(k) * k) >> 5));
    payloads.push_back(mixed);
    WorldChunk c;
    c.i = -3;
    c.j = 17;
    c.world_seed = 0xDEADBEEF12345678ull;
    // Tags have four characters, so a shorter name is padded with a space. There must be at least
    // as many tags as payloads.
    const char tags[][5] = {"HGT ", "CLS ", "KOPP", "LINE"};
    const auto dir = zwtest::temp_dir("chunk_frame_python");
    for (std::size_t k = 0; k < payloads.size(); ++k) {
        c.sections.push_back(kvo::chunk_section(chunk_tag(tags[k]), payloads[k]));
        // The script opens p0, p1 and so on by section position, so files and sections must be
        // made in the same order.
        zwtest::write_file(dir / ("p" + std::to_string(k)), payloads[k]);
    }
    kvo::seal_chunk(c);
    zwtest::write_file(dir / "ours.bin", kvo::wp::write_chunk(c));

    const auto r = zwtest::run_python(kPythonFrames, {dir.string()});
    // The script writes py.bin, py0 and py1 after its own assertions, so a nonzero status means
    // they may not be there to read.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok 4\n");

    const WorldChunk py = kvo::wp::read_chunk(zwtest::read_file(dir / "py.bin"), {});
    EXPECT_EQ(py.level, 1);
    EXPECT_EQ(py.i, -1048576);
    EXPECT_EQ(py.j, 5);
    EXPECT_EQ(py.world_seed, 42u);
    // The script fills the hash with the bytes 0 to 15, so the last one is 15.
    EXPECT_EQ(py.hash[15], 15);
    // This section was deflated at level 9, while ours use 6, so the reader must not depend on the
    // level.
    EXPECT_EQ(kvo::section_bytes(py, chunk_tag("HGT ")), zwtest::read_file(dir / "py0"));
    // Flags 0 mark a payload stored as it is, which has to come back without inflating.
    EXPECT_EQ(kvo::section_bytes(py, chunk_tag("LINE")), zwtest::read_file(dir / "py1"));
    // A missing section gives no value, which keeps it apart from one that is present but empty.
    EXPECT_EQ(kvo::section_bytes(py, chunk_tag("BLDG")), std::nullopt);
}

}  // namespace
