/*
 * Checks the container format, its writer and its error codes. Cells go through Writer, in memory
 * or over a spill file, and are read back two ways: load_container over the whole file, and
 * read_header, parse_container and read_cell over byte ranges. Python and the zstd program act as
 * a second implementation in both directions. The damage tables start from one sound file, change
 * bytes at fixed positions and state the code expected from each reader. Those positions rest on a
 * 30-byte header, five metadata bytes and 36-byte entries.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "model/container.hpp"
#include "testing/test_support.hpp"

namespace wf = kvo::world_format;
using wf::Bytes;
using wf::ReadError;

namespace {

// Runs of seven equal bytes that rise by 3 and wrap at 256, so the pattern repeats after 1792
// bytes and packs well. A Python check further down computes the same formula, so the two have to
// change together.
Bytes compressible(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i / 7) * 3 + seed);
    return b;
}

Bytes noise(std::size_t n, unsigned seed) {
    // The C++ standard fixes the sequence of mt19937 for a given seed, so the cell is the same on
    // each run.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

wf::Container header(std::uint16_t rows = 2, std::uint16_t cols = 3) {
    // Different values in neighbouring fields make a swapped or shifted field visible. The five
    // metadata bytes put the entry table at 30 + 5 = 35, which kTable repeats, so a change here
    // must be made there too.
    wf::Container h;
    h.key = 0xA1B2C3D4u;
    h.schema = 1;
    h.variant = 7;
    h.kind = 2;
    h.cells_per_degree = 4;
    h.south = -34;
    h.west = -58;
    h.rows = rows;
    h.cols = cols;
    h.meta = {1, 2, 3, 4, 5};
    return h;
}

// These patch a field in place, low byte first as the format stores it. The bytes must already
// exist, since nothing here grows the vector.
void set16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void set64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The tag travels in the table entry and not in the cell's bytes, so it is kept even when raw is
// empty.
struct Cell {
    int row, col;
    Bytes raw;
    std::uint8_t tag;
};

// Cells of every kind: plain small, compressible large, incompressible large,
// empty with a tag, and one stored twice.
std::vector<Cell> sample_cells() {
    // The 100-byte cell at (1,2) is replaced by the 800-byte one after it. expect_sample drops the
    // first by its index 4, so the order matters.
    return {{0, 0, compressible(5000, 1), 11}, {0, 1, Bytes{9, 8, 7}, 12}, {0, 2, noise(3000, 5), 13},
            {1, 0, {}, 14},                   {1, 2, compressible(100, 9), 15}, {1, 2, compressible(800, 3), 16}};
}

void put_all(wf::Writer& w) {
    for (const auto& c : sample_cells()) w.put(c.row, c.col, c.raw, c.tag);
}

// Every cell of the sample reads back (or is absent) through both readers.
void expect_sample(const Bytes& file, std::uint8_t codec) {
    ReadError err = ReadError::broken;
    auto whole = wf::load_container(file, &err);
    ASSERT_TRUE(whole) << wf::error_text(err);
    EXPECT_EQ(err, ReadError::none);
    EXPECT_EQ(whole->key, 0xA1B2C3D4u);
    EXPECT_EQ(whole->schema, 1);
    EXPECT_EQ(whole->variant, 7);
    EXPECT_EQ(whole->kind, 2);
    EXPECT_EQ(whole->cells_per_degree, 4);
    EXPECT_EQ(whole->south, -34);
    EXPECT_EQ(whole->west, -58);
    EXPECT_EQ(whole->entry_size, 36);
    EXPECT_EQ(whole->meta, (Bytes{1, 2, 3, 4, 5}));
    ASSERT_EQ(whole->entries.size(), 6u);

    // The header-and-table form, fed by file ranges as a reader does.
    auto end = wf::read_header(wf::ByteView(file.data(), 30));
    ASSERT_TRUE(end);
    // 30 header bytes, 5 of metadata and 6 entries of 36 bytes: 251. The first 30 bytes are enough
    // to learn this, so a range reader knows how much to fetch next.
    EXPECT_EQ(*end, whole->table_end());
    // Given the header and table only, the parse succeeds with empty data; a cell is then fetched
    // by the offset and stored size of its entry.
    auto head = wf::parse_container(wf::ByteView(file.data(), static_cast<std::size_t>(*end)), &err);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->data.empty());

    std::vector<Cell> expect = sample_cells();
    expect.erase(expect.begin() + 4);  // replaced by the second put
    for (const auto& c : expect) {
        SCOPED_TRACE(c.row * 10 + c.col);
        const auto& e = head->entry(c.row, c.col);
        EXPECT_EQ(e.tag, c.tag);
        auto a = wf::read_cell_at(*whole, c.row, c.col, &err);
        EXPECT_EQ(err, ReadError::none);
        std::optional<Bytes> b;
        if (e.present())
            b = wf::read_cell(e, wf::ByteView(file.data() + e.offset, e.stored_size), &err);
        EXPECT_EQ(err, ReadError::none);
        // The empty put at (1,0) kept its tag 14 but stored no bytes, so the cell counts as
        // absent, and that is not an error.
        if (c.raw.empty()) {
            EXPECT_FALSE(a);
            EXPECT_FALSE(e.present());
            continue;
        }
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, c.raw);
        EXPECT_EQ(*b, c.raw);
        EXPECT_EQ(e.raw_size, c.raw.size());
        EXPECT_GE(e.offset, *end);
    }
    // Small and incompressible cells stay plain; compressible ones use the codec.
    EXPECT_EQ(head->entry(0, 1).codec, 0);
    EXPECT_EQ(head->entry(0, 2).codec, 0);
    // In the run with codec 0 this expects 0 too, so one check serves all three codecs.
    EXPECT_EQ(head->entry(0, 0).codec, codec);
    EXPECT_EQ(head->entry(1, 2).codec, codec);
    EXPECT_FALSE(head->entry(1, 1).present());
    EXPECT_EQ(head->entry(1, 1).tag, 0);
}

TEST(Container, RoundTripsInMemoryAndThroughFilesForEveryCodec) {
    const auto dir = zwtest::temp_dir("container-rt");
    for (std::uint8_t codec : {0, 1, 2}) {
        // The cast makes the trace print a number; a uint8_t would go to the stream as a
        // character.
        SCOPED_TRACE(int(codec));
        wf::Writer mem(header(), codec, 3);
        put_all(mem);
        const Bytes bytes = mem.write();
        expect_sample(bytes, codec);

        const auto p = dir / ("mem" + std::to_string(codec) + ".zmb");
        mem.write_file(p);
        EXPECT_EQ(zwtest::read_file(p), bytes);

        wf::Writer sp(header(), codec, 3);
        const auto spill = dir / ("spill" + std::to_string(codec));
        // Has to come before put_all, because spill refuses a writer that already has cells.
        sp.spill(spill);
        put_all(sp);
        const auto q = dir / ("spill" + std::to_string(codec) + ".zmb");
        sp.write_file(q);
        EXPECT_EQ(zwtest::read_file(q), bytes);
        EXPECT_THROW(sp.write(), std::logic_error);
        // A second write after more cells carries the old and the new ones.
        sp.put(1, 1, compressible(300, 4), 40);
        // Overwrites q. The spilled cells must still be readable after the first write_file, or
        // (0,0) below would be lost.
        sp.write_file(q);
        auto again = wf::load_container(zwtest::read_file(q));
        ASSERT_TRUE(again);
        EXPECT_EQ(*wf::read_cell_at(*again, 1, 1), compressible(300, 4));
        EXPECT_EQ(*wf::read_cell_at(*again, 0, 0), compressible(5000, 1));
    }
}

TEST(Container, WriterRules) {
    // 64 bytes are never compressed; 65 zero bytes are, when smaller.
    wf::Writer w(header(1, 2), 1, 0);
    // 64 zeros would shrink well, so codec 0 for this cell shows the size limit at work and not a
    // poor ratio.
    w.put(0, 0, Bytes(64, 0));
    w.put(0, 1, Bytes(65, 0));
    auto c = wf::load_container(w.write());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->entry(0, 0).codec, 0);
    EXPECT_EQ(c->entry(0, 1).codec, 1);
    EXPECT_LT(c->entry(0, 1).stored_size, 65u);

    // Nothing stored: the file ends at the table end and every entry is zero
    // but for the tag of an empty put.
    wf::Writer e(header(2, 2), 2, 3);
    e.put(1, 1, {}, 0x5A);
    const Bytes bytes = e.write();
    EXPECT_EQ(bytes, e.header_bytes());
    EXPECT_EQ(bytes.size(), 30u + 5 + 4 * 36);
    // The table begins at 35. In a file of two columns cell (1,1) is entry 1 * 2 + 1 = 3, and its
    // tag is byte 17, after the offset (8 bytes), stored size (4), raw size (4) and codec (1).
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 36; ++k)
            EXPECT_EQ(bytes[35 + i * 36 + k], (i == 3 && k == 17) ? 0x5A : 0) << i << " " << k;

    EXPECT_THROW(w.put(1, 0, Bytes{1}), std::out_of_range);
    EXPECT_THROW(w.put(0, -1, Bytes{1}), std::out_of_range);
    try {
        w.put(0, 2, Bytes{1});
        ADD_FAILURE();
    } catch (const std::out_of_range& ex) {
        EXPECT_STREQ(ex.what(), "cell outside the file");
    }
    // The codec is checked when the writer is made, not at the first put.
    EXPECT_THROW(wf::Writer(header(), 3, 0), std::invalid_argument);

    // A description with another entry size still yields a sound file.
    auto h = header(1, 1);
    // The test checks that the result reads back, not which entry size ends up in the file.
    h.entry_size = 40;
    wf::Writer odd(h, 1, 0);
    odd.put(0, 0, compressible(500, 2));
    auto oc = wf::load_container(odd.write());
    ASSERT_TRUE(oc);
    EXPECT_EQ(*wf::read_cell_at(*oc, 0, 0), compressible(500, 2));
}

TEST(Container, WriterStateAndFileErrors) {
    const auto dir = zwtest::temp_dir("container-state");
    wf::Writer w(header(), 1, 0);
    w.put(0, 0, Bytes{1, 2});
    // Uses try and catch instead of EXPECT_THROW because the text is checked too; ADD_FAILURE
    // marks the case where nothing was thrown.
    try {
        w.spill(dir / "late");
        ADD_FAILURE();
    } catch (const std::logic_error& ex) {
        EXPECT_STREQ(ex.what(), "spill before the first put");
    }
    // The parent directory does not exist, and both write_file and spill report that instead of
    // creating it.
    const auto bad = dir / "missing" / "x.zmb";
    try {
        w.write_file(bad);
        ADD_FAILURE();
    } catch (const wf::FormatError& ex) {
        EXPECT_EQ(std::string(ex.what()), "cannot write " + bad.string());
    }
    wf::Writer s(header(), 1, 0);
    try {
        s.spill(bad);
        ADD_FAILURE();
    } catch (const wf::FormatError& ex) {
        EXPECT_EQ(std::string(ex.what()), "cannot open " + bad.string());
    }
    wf::Writer t(header(), 1, 0);
    t.spill(dir / "sp");
    try {
        (void)t.write();
        ADD_FAILURE();
    } catch (const std::logic_error& ex) {
        EXPECT_STREQ(ex.what(), "write() after spill: use write_file");
    }
    // On Linux this device opens normally and then fails writes for lack of space, which reaches
    // the second message rather than the one for a path that cannot be opened.
    if (std::filesystem::exists("/dev/full")) {
        try {
            w.write_file("/dev/full");
            ADD_FAILURE();
        } catch (const wf::FormatError& ex) {
            EXPECT_EQ(std::string(ex.what()), "write failed: /dev/full");
        }
    }
}

// Cells made by independent tools: the zstd CLI (codec 2) and Python's zlib
// (codec 1), put into a container laid out by Python's struct with 40-byte
// entries whose last 4 bytes are junk.
TEST(Container, ReadsCellsOfIndependentTools) {
    if (!zwtest::have_program("zstd")) GTEST_SKIP() << "zstd CLI missing";
    const auto dir = zwtest::temp_dir("container-tools");
    const Bytes raw = compressible(20000, 6);
    zwtest::write_file(dir / "raw", raw);
    auto z = zwtest::run({"zstd", "-q", "-19", "-c", (dir / "raw").string()});
    ASSERT_EQ(z.status, 0) << z.err;
    // Fed through a pipe the CLI leaves the content size out of the frame.
    auto zp = zwtest::run({"zstd", "-q", "-3", "-c"}, std::string(raw.begin(), raw.end()));
    ASSERT_EQ(zp.status, 0) << zp.err;
    // Both frames decode to raw. For b.zst the reader can learn the size beforehand only from the
    // entry's raw size field.
    zwtest::write_file(dir / "a.zst", z.out);
    zwtest::write_file(dir / "b.zst", zp.out);
    // The hash comes from the library itself, so this test proves where the hash is stored and
    // that it is accepted, but not its algorithm.
    const std::string hex = wf::hash_hex(wf::content_hash(raw));

    // The fixed header packs to 30 bytes and an entry to 20, a 16-byte hash and 4 junk bytes,
    // which makes es = 40. The first cell starts at 30 + 5 + 4 * 40 = 195. A reader that assumed
    // 36-byte entries would go wrong from the second entry on.
    auto py = zwtest::run_python(R"(
import struct, sys, zlib
d, hexhash = sys.argv[1], sys.argv[2]
raw = open(d + '/raw', 'rb').read()
cells = [(2, open(d + '/a.zst', 'rb').read()), (1, zlib.compress(raw, 6)),
         (2, open(d + '/b.zst', 'rb').read()), (0, raw)]
meta = b'meta!'
rows, cols, es = 2, 2, 40
end = 30 + len(meta) + rows * cols * es
head = b'ZMB2' + struct.pack('<HIHHBBhhHHHI', 1, 99, 1, 0, 2, 1, 47, 8, rows, cols, es, len(meta)) + meta
table, data = b'', b''
for codec, stored in cells:
    table += struct.pack('<QIIBBH', end + len(data), len(stored), len(raw), codec, 0, 0)
    table += bytes.fromhex(hexhash) + b'\xee' * 4
    data += stored
open(d + '/c.zmb', 'wb').write(head + table + data)
)", {dir.string(), hex});
    ASSERT_EQ(py.status, 0) << py.err;
    const Bytes file = zwtest::read_file(dir / "c.zmb");
    ReadError err{};
    auto c = wf::load_container(file, &err);
    ASSERT_TRUE(c) << wf::error_text(err);
    EXPECT_EQ(c->entry_size, 40);
    EXPECT_EQ(c->meta, (Bytes{'m', 'e', 't', 'a', '!'}));
    // Same order as the cells list in the script; i / 2 and i % 2 turn the table index into row
    // and column.
    const std::uint8_t codecs[] = {2, 1, 2, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c->entries[i].codec, codecs[i]);
        auto cell = wf::read_cell_at(*c, i / 2, i % 2, &err);
        ASSERT_TRUE(cell) << i << " " << wf::error_text(err);
        EXPECT_EQ(*cell, raw);
    }
    auto head = wf::parse_container(wf::ByteView(file.data(), static_cast<std::size_t>(*wf::read_header(file))));
    ASSERT_TRUE(head);
    const auto& e = head->entry(0, 0);
    EXPECT_EQ(*wf::read_cell(e, wf::ByteView(file.data() + e.offset, e.stored_size)), raw);
}

// Our writer's file read by Python's struct and zlib and by the zstd CLI.
TEST(Container, WrittenFileReadsWithIndependentTools) {
    if (!zwtest::have_program("zstd")) GTEST_SKIP() << "zstd CLI missing";
    const auto dir = zwtest::temp_dir("container-out");
    for (std::uint8_t codec : {1, 2}) {
        wf::Writer w(header(1, 2), codec, 5);
        // (0,0) stays absent, so the script can check its zero offset and find the real cell in
        // the second entry, at t + 36. As the only stored cell it must begin right after the two
        // entries, at t + 72, and end the file.
        w.put(0, 1, compressible(4000, 8), 3);
        w.write_file(dir / "o.zmb");
        auto py = zwtest::run_python(R"(
import struct, sys, zlib, subprocess
b = open(sys.argv[1], 'rb').read()
assert b[:4] == b'ZMB2'
ver, key, schema, variant, kind, cpd, south, west, rows, cols, es, ms = struct.unpack_from('<HIHHBBhhHHHI', b, 4)
assert (ver, key, schema, variant, kind, cpd, south, west, rows, cols, es, ms) == (1, 0xA1B2C3D4, 1, 7, 2, 4, -34, -58, 1, 2, 36, 5)
t = 30 + ms
off, st, rs, codec, tag, res = struct.unpack_from('<QIIBBH', b, t + 36)
assert struct.unpack_from('<Q', b, t)[0] == 0
assert off == t + 72 and tag == 3 and res == 0 and off + st == len(b)
s = b[off:off + st]
out = zlib.decompress(s) if codec == 1 else subprocess.run(['zstd', '-d', '-c', '-q'], input=s, capture_output=True, check=True).stdout
assert len(out) == rs == 4000
expect = bytes(((i // 7) * 3 + 8) & 255 for i in range(4000))
assert out == expect
print(codec)
)", {(dir / "o.zmb").string()});
        EXPECT_EQ(py.status, 0) << py.err;
        // The script prints the codec from the file's entry, so this also shows that the cell was
        // compressed and not kept plain.
        EXPECT_EQ(py.out, std::to_string(codec) + "\n");
    }
}

// A sound 2 by 2 container: zlib at (0,0), plain at (0,1), zstd at (1,0), (1,1) absent.
Bytes base_file() {
    // The cells have 2000, 3 and 3000 raw bytes, sizes the damage table relies on. A Writer takes
    // one codec, so the zstd cell has to come from a second file.
    wf::Writer w(header(2, 2), 1, 3);
    w.put(0, 0, compressible(2000, 1));
    w.put(0, 1, Bytes{1, 2, 3});
    auto b = w.write();
    wf::Writer z(header(1, 1), 2, 3);
    z.put(0, 0, compressible(3000, 2));
    const Bytes zb = z.write();
    // Move the zstd cell of the second file into (1,0) of the first.
    const std::size_t zoff = 30 + 5 + 36;
    // Entry 2 is row 1, column 0, at 35 + 72 = 107. The copied entry brings its sizes, codec and
    // hash along, but its offset is that of the small file. It is set to the current end of b
    // before the stored bytes are appended there; set after the append, it would point past them.
    const std::size_t e10 = 35 + 2 * 36;
    std::memcpy(b.data() + e10, zb.data() + 35, 36);
    set64(b, e10, b.size());
    b.insert(b.end(), zb.begin() + zoff, zb.end());
    return b;
}

constexpr std::size_t kTable = 35;  // header and metadata of header()
std::size_t entry_at(int i) { return kTable + static_cast<std::size_t>(i) * 36; }

// load_container sees the whole file and can check where cells lie. parse_container may be given
// only the header and table, so the two codes differ for some damage.
struct FileCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    ReadError whole;  // code of load_container
    ReadError head;   // code of parse_container over the same bytes
};

// index counts the cells of the 2 by 2 file row by row, so 2 is (1,0).
struct CellCase {
    const char* name;
    int index;
    std::function<void(Bytes&)> damage;
    ReadError code;
};

std::vector<FileCase> file_cases() {
    using R = ReadError;
    // Header positions: version 4, cells per degree 15, rows 20, columns 22, entry size 24,
    // metadata size 26. An offset inside the table is refused by both readers, one past the end by
    // load_container alone. Adding the three stored bytes of cell 1 to the offset ~0 wraps to 2,
    // so a plain sum would look in range. An unknown codec passes both, which leaves the file's
    // other cells readable.
    return {
        {"three bytes", [](Bytes& b) { b.resize(3); }, R::not_container, R::not_container},
        {"other magic", [](Bytes& b) { b[3] = '3'; }, R::not_container, R::not_container},
        {"magic and one byte", [](Bytes& b) { b.resize(5); }, R::broken, R::broken},
        {"header cut", [](Bytes& b) { b.resize(29); }, R::broken, R::broken},
        {"version 2", [](Bytes& b) { set16(b, 4, 2); }, R::newer, R::newer},
        {"version 0", [](Bytes& b) { set16(b, 4, 0); }, R::broken, R::broken},
        {"zero cells per degree", [](Bytes& b) { b[15] = 0; }, R::broken, R::broken},
        {"entry size 35", [](Bytes& b) { set16(b, 24, 35); }, R::broken, R::broken},
        {"hostile meta size", [](Bytes& b) { set32(b, 26, 0xFFFFFFFFu); }, R::broken, R::broken},
        {"meta beyond the file", [](Bytes& b) { set32(b, 26, static_cast<std::uint32_t>(b.size())); }, R::broken,
         R::broken},
        {"hostile rows and cols", [](Bytes& b) { set16(b, 20, 0xFFFF); set16(b, 22, 0xFFFF); }, R::broken,
         R::broken},
        {"hostile entry size", [](Bytes& b) { set16(b, 24, 0xFFFF); }, R::broken, R::broken},
        {"table cut", [](Bytes& b) { b.resize(entry_at(3) + 20); }, R::broken, R::broken},
        {"offset into the table", [](Bytes& b) { set64(b, entry_at(1), entry_at(2)); }, R::broken, R::broken},
        {"offset beyond the file", [](Bytes& b) { set64(b, entry_at(1), b.size() + 10); }, R::broken, R::none},
        {"hostile offset", [](Bytes& b) { set64(b, entry_at(1), ~0ull); }, R::broken, R::none},
        {"hostile stored size", [](Bytes& b) { set32(b, entry_at(0) + 8, 0xFFFFFFFFu); }, R::broken, R::none},
        {"unknown codec", [](Bytes& b) { b[entry_at(0) + 16] = 3; }, R::none, R::none},
    };
}

std::vector<CellCase> cell_cases() {
    using R = ReadError;
    // Each helper returns a damage function. [=] copies the arguments, because that function runs
    // after the helper has returned.
    auto codec = [](int i, std::uint8_t c) { return [=](Bytes& b) { b[entry_at(i) + 16] = c; }; };
    auto raw = [](int i, std::uint32_t v) { return [=](Bytes& b) { set32(b, entry_at(i) + 12, v); }; };
    auto stored = [](int i, std::uint32_t v) { return [=](Bytes& b) { set32(b, entry_at(i) + 8, v); }; };
    // The hash starts at byte 20 of the entry; one flipped bit in byte 25 makes it differ from the
    // hash of the decoded cell.
    auto hash = [](int i) { return [=](Bytes& b) { b[entry_at(i) + 25] ^= 1; }; };
    // Follows the entry's offset to the stored bytes and flips one bit of the sixth, so it suits
    // cells 0 and 2 but not cell 1, which has three bytes.
    auto payload = [](int i) {
        return [=](Bytes& b) {
            std::uint64_t off = 0;
            for (int k = 0; k < 8; ++k) off |= std::uint64_t(b[entry_at(i) + k]) << (8 * k);
            b[off + 5] ^= 0x40;
        };
    };
    // The true raw sizes are 2000, 3 and 3000, so 1999, 2001 and 3001 miss by one. 200u << 20 is
    // 209715200 bytes, while deflate expands by little more than 1000 to 1 and cell 0 stores fewer
    // than 2000 bytes, so such a size can be refused before memory is taken.
    return {
        {"sound zlib", 0, [](Bytes&) {}, R::none},
        {"sound plain", 1, [](Bytes&) {}, R::none},
        {"sound zstd", 2, [](Bytes&) {}, R::none},
        {"absent", 3, [](Bytes&) {}, R::none},
        {"codec 3 with sound bytes", 1, codec(1, 3), R::unknown_codec},
        {"codec 255", 0, codec(0, 255), R::unknown_codec},
        {"zlib raw size short", 0, raw(0, 1999), R::broken},
        {"zlib raw size long", 0, raw(0, 2001), R::broken},
        {"zlib hostile raw size", 0, raw(0, 0xFFFFFFFFu), R::broken},
        {"zlib raw size beyond its ratio", 0, raw(0, 200u << 20), R::broken},
        {"zstd raw size long", 2, raw(2, 3001), R::broken},
        {"zstd hostile raw size", 2, raw(2, 0xFFFFFFFFu), R::broken},
        {"zstd raw size beyond its ratio", 2, raw(2, 100u << 20), R::broken},
        {"plain hostile raw size", 1, raw(1, 0xFFFFFFFFu), R::broken},
        {"plain read as zlib", 1, codec(1, 1), R::broken},
        {"zlib read as zstd", 0, codec(0, 2), R::broken},
        {"zlib stored size short", 0, stored(0, 10), R::broken},
        {"zlib hash", 0, hash(0), R::broken},
        {"plain hash", 1, hash(1), R::broken},
        {"zstd hash", 2, hash(2), R::broken},
        {"zlib bytes damaged", 0, payload(0), R::broken},
        {"zstd bytes damaged", 2, payload(2), R::broken},
    };
}

TEST(ContainerDamage, EveryReadErrorCode) {
    const Bytes base = base_file();
    ASSERT_TRUE(wf::load_container(base));
    for (const auto& fc : file_cases()) {
        SCOPED_TRACE(fc.name);
        Bytes b = base;
        fc.damage(b);
        ReadError err = ReadError::none;
        auto whole = wf::load_container(b, &err);
        EXPECT_EQ(err, fc.whole);
        EXPECT_EQ(bool(whole), fc.whole == ReadError::none);
        err = ReadError::none;
        // Runs over the whole damaged file and not just its table, so a difference from
        // load_container comes from the checks and not from the bytes given.
        auto head = wf::parse_container(b, &err);
        EXPECT_EQ(err, fc.head);
        EXPECT_EQ(bool(head), fc.head == ReadError::none);
        // read_header agrees with the parse on magic and version.
        if (fc.head == ReadError::newer || fc.head == ReadError::not_container) {
            EXPECT_FALSE(wf::read_header(b));
        } else if (b.size() >= 30) {
            // read_header leaves finer checks to the parse: version 0 and entry size 35 still get
            // a table end here, although the parse calls them broken.
            EXPECT_TRUE(wf::read_header(b));
        }
    }
    for (const auto& cc : cell_cases()) {
        SCOPED_TRACE(cc.name);
        Bytes b = base;
        cc.damage(b);
        ReadError err = ReadError::none;
        auto c = wf::load_container(b, &err);
        // Damage within these entries must not stop the file from loading; the error belongs to
        // the cell.
        ASSERT_TRUE(c) << wf::error_text(err);
        err = ReadError::broken;
        auto cell = wf::read_cell_at(*c, cc.index / 2, cc.index % 2, &err);
        EXPECT_EQ(err, cc.code);
        // Cell 3 is absent, so there is no error but no bytes either.
        EXPECT_EQ(bool(cell), cc.code == ReadError::none && cc.index != 3);
        // The same through the range reader, given the bytes the entry names.
        const auto& e = c->entries[cc.index];
        if (e.present()) {
            const std::size_t off = static_cast<std::size_t>(e.offset);
            const std::size_t n = std::min<std::size_t>(e.stored_size, b.size() - off);
            err = ReadError::broken;
            auto again = wf::read_cell(e, wf::ByteView(b.data() + off, n), &err);
            EXPECT_EQ(err, cc.code);
            EXPECT_EQ(bool(again), bool(cell));
        }
    }
    // Stored bytes cut short by the reader's caller.
    auto c = wf::load_container(base);
    const auto& e = c->entries[0];
    ReadError err{};
    EXPECT_FALSE(wf::read_cell(e, wf::ByteView(base.data() + e.offset, e.stored_size - 1), &err));
    EXPECT_EQ(err, ReadError::broken);
}

// The damage tables of the container, the index and the grid cells again, in
// a child whose allocator refuses anything above 1 MiB: no hostile size may
// turn into a large allocation.
TEST(ContainerDamage, NoLargeAllocation) {
#if defined(__SANITIZE_ADDRESS__)
    // The test program starts itself again with four damage tests and 1 MiB as the largest
    // allocation. With allocator_may_return_null=0 a larger request ends the child, which shows as
    // a nonzero status.
    auto r = zwtest::run({zwtest::self_path().string(),
                          "--gtest_filter=ContainerDamage.EveryReadErrorCode:ContainerIndex.ReadsHeadersAndRefusesDamage:"
                          "GridCellHeights.DecoderErrors:GridCellClasses.SizesAndErrors"},
                         {}, {"ASAN_OPTIONS=max_allocation_size_mb=1:allocator_may_return_null=0"});
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0) << r.err;
    // The count catches a test that was renamed and no longer matches the filter, which the status
    // alone could miss. It has to change together with the filter.
    EXPECT_NE(r.out.find("[  PASSED  ] 4 tests."), std::string::npos) << r.out;
#else
    GTEST_SKIP() << "needs AddressSanitizer's allocation cap";
#endif
}

TEST(ContainerDamage, DecodeCellErrorTexts) {
    auto text = [](std::uint8_t codec, wf::ByteView stored, std::uint32_t raw) {
        try {
            wf::decode_cell(codec, stored, raw);
        } catch (const wf::FormatError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    const Bytes raw = compressible(1000, 3);
    const Bytes z = wf::encode_cell(1, raw, 0);
    const Bytes s = wf::encode_cell(2, raw, 3);
    EXPECT_EQ(wf::decode_cell(1, z, 1000), raw);
    EXPECT_EQ(wf::decode_cell(2, s, 1000), raw);
    EXPECT_EQ(wf::decode_cell(0, raw, 1000), raw);
    EXPECT_EQ(text(0, raw, 999), "plain cell size mismatch");
    // The declared size has to match exactly: one byte less and one byte more than the real 1000
    // are both refused.
    EXPECT_EQ(text(1, z, 999), "zlib cell does not inflate to its size");
    EXPECT_EQ(text(1, z, 1001), "zlib cell does not inflate to its size");
    EXPECT_EQ(text(2, s, 999), "zstd cell does not decompress to its size");
    EXPECT_EQ(text(2, wf::ByteView(s.data(), s.size() - 1), 1000), "zstd cell does not decompress to its size");
    EXPECT_EQ(text(7, raw, 1000), "unknown codec");
    EXPECT_TRUE(wf::decode_cell(1, wf::encode_cell(1, {}, 0), 0).empty());
    EXPECT_TRUE(wf::decode_cell(2, wf::encode_cell(2, {}, 1), 0).empty());
    EXPECT_TRUE(wf::known_codec(2));
    EXPECT_FALSE(wf::known_codec(3));
}

TEST(Container, PositionsNamesAndTexts) {
    wf::Container c;
    c.south = 47;
    c.west = 8;
    c.cells_per_degree = 4;
    c.rows = c.cols = 4;
    c.entries.resize(16);
    // Four rows at four cells per degree cover latitude 47 to 48: 0.26 * 4 = 1.04 gives row 1, and
    // 0.99 * 4 = 3.96 gives column 3.
    EXPECT_EQ(c.cell_of(47.26, 8.99), (wf::CellPos{1, 3}));
    EXPECT_EQ(c.cell_of(47.0, 8.0), (wf::CellPos{0, 0}));
    EXPECT_FALSE(c.cell_of(46.99, 8.5));
    // South and west edges are inside, north and east ones outside, so a point on an edge shared
    // by two neighbours falls in one of them only.
    EXPECT_FALSE(c.cell_of(48.0, 8.5));
    EXPECT_FALSE(c.cell_of(47.5, 9.0));
    EXPECT_FALSE(c.cell_of(std::nan(""), 8.5));
    EXPECT_FALSE(c.cell_of(47.5, INFINITY));
    // Too large for an integer row, so the range has to be checked before the conversion.
    EXPECT_FALSE(c.cell_of(1e300, 8.5));
    EXPECT_EQ(&c.entry(3, 3), &c.entries[15]);
    EXPECT_THROW(c.entry(4, 0), std::out_of_range);
    EXPECT_THROW(c.entry(0, -1), std::out_of_range);
    // A row or column outside the container throws, as in entry(), and is not reported through the
    // error code.
    EXPECT_THROW(wf::read_cell_at(c, -1, 0), std::out_of_range);
    ReadError err = ReadError::broken;
    EXPECT_FALSE(wf::read_cell_at(c, 0, 0, &err));  // no data, absent
    EXPECT_EQ(err, ReadError::none);

    EXPECT_EQ(wf::cell_name(47, 8), "N47E008");
    EXPECT_EQ(wf::cell_name(-34, -58), "S34W058");
    EXPECT_EQ(wf::cell_name(0, -180), "N00W180");
    EXPECT_EQ(wf::parse_cell_name("N47E008"), (wf::LatLon{47, 8}));
    EXPECT_EQ(wf::parse_cell_name("S34W058"), (wf::LatLon{-34, -58}));
    // Zero is accepted with S and W when read, while cell_name writes latitude zero as N.
    EXPECT_EQ(wf::parse_cell_name("S00W000"), (wf::LatLon{0, 0}));
    EXPECT_EQ(wf::parse_cell_name("N89E180"), (wf::LatLon{89, 180}));
    // In turn: latitude and longitude out of range, too few and too many digits, wrong letters, a
    // letter among the digits, lower case, and an empty name.
    for (const char* bad : {"N90E000", "N47E181", "N47E08", "N47E0080", "X47E008", "N47X008", "N4aE008", "n47e008", ""})
        EXPECT_FALSE(wf::parse_cell_name(bad)) << bad;

    // The low byte is the first letter: 52 4F 4F 54 reads ROOT. Trailing spaces are dropped, so a
    // tag of four spaces gives an empty name.
    EXPECT_EQ(wf::tag_name(0x544F4F52u), "ROOT");
    EXPECT_EQ(wf::tag_name(0x20544748u), "HGT");
    EXPECT_EQ(wf::tag_name(0x20202020u), "");

    const char* texts[] = {"none", "not an ZMB2 file", "newer container", "unknown codec", "broken"};
    // Integer codes 0 to 4 give these texts in this order, and a value outside that range gives
    // "?".
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(wf::error_text(i), texts[i]);
    EXPECT_STREQ(wf::error_text(5), "?");
    EXPECT_STREQ(wf::error_text(-1), "?");
    EXPECT_STREQ(wf::error_text(ReadError::newer), "newer container");
}

}  // namespace
