/*
 * Converts between map tile keys and latitude/longitude boxes, and reads and writes the
 * tagged-section container of a tile. Reading moves one bounds-checked cursor over the file header
 * and then over each section's header and stored bytes, testing sizes before memory is set aside
 * for them. Writing checks the tile, deflates sections into Stored slots that share the sections'
 * indices, and then lays everything out in assemble. write_tile does this on the calling thread,
 * while write_tiles spreads the deflating over workers; both go through deflate_section and
 * assemble, which keeps their bytes equal.
 */
#include "model/data_tile.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "util/bytes.hpp"
#include "model/geo.hpp"
#include "util/parallel.hpp"
#include "model/zlib_stream.hpp"

namespace kvo::world_data {

namespace {

// Written little-endian, so a file starts with these four letters in reading order.
constexpr std::uint32_t kMagic = make_tag("ZMBD");
// read_tile refuses any other number, so raising it makes all existing tiles unreadable.
constexpr std::uint16_t kVersion = 1;
// Deflate cannot expand data by more than 1032:1; a section claiming a larger
// ratio can never inflate to its size, so it is refused before its buffer is made.
constexpr std::uint64_t kMaxInflateRatio = 1032;

// Fractional column among n: longitude 0 with n = 4096 gives 2048. Longitude 180 gives n itself,
// one past the last column, so the result still has to go through clamp_cell.
double tile_column(double lon, double n) { return (lon + 180.0) / 360.0 * n; }

double tile_row(double lat, double n) {
    // The Mercator square ends near this latitude; beyond it the tangent grows without bound
    // towards the poles. Row 0 is the northern edge and latitude 0 gives n / 2.
    const double l = std::clamp(lat, -85.0511, 85.0511);
    return (1.0 - std::asinh(std::tan(l * kPi / 180.0)) / kPi) / 2.0 * n;
}

// floor(v) clamped to 0..n-1, done in floating point so that no value out of
// the integer range is ever converted.
std::int64_t clamp_cell(double v, double n) {
    // NaN would fail both comparisons below and reach the cast, so v must be a number;
    // tiles_covering tests its box for that first. With n = 4, the value 4.0 gives 3 and -0.2
    // gives 0.
    const double f = std::floor(v);
    if (f <= 0.0) return 0;
    if (f >= n - 1.0) return static_cast<std::int64_t>(n - 1.0);
    return static_cast<std::int64_t>(f);
}

}  // namespace

void fail(const std::string& message) { throw DataError(message); }

// Inverse of tile_column and tile_row, taken at the tile's two corners. Zoom 1, x = 1, y = 0 gives
// west 0, east 180, south 0 and north about 85.05.
GeoBox TileKey::bounds() const {
    const double n = std::ldexp(1.0, zoom);
    GeoBox b;
    b.west = x / n * 360.0 - 180.0;
    b.east = (x + 1.0) / n * 360.0 - 180.0;
    b.north = std::atan(std::sinh(kPi * (1.0 - 2.0 * y / n))) * 180.0 / kPi;
    b.south = std::atan(std::sinh(kPi * (1.0 - 2.0 * (y + 1.0) / n))) * 180.0 / kPi;
    return b;
}

std::vector<TileKey> tiles_covering(const GeoBox& box, int zoom) {
    std::vector<TileKey> keys;
    if (zoom < 0 || zoom > 24) return keys;  // no key of another zoom is valid
    if (!std::isfinite(box.south) || !std::isfinite(box.north) || !std::isfinite(box.west) ||
        !std::isfinite(box.east))
        return keys;
    const double n = std::ldexp(1.0, zoom);
    const std::int64_t c0 = clamp_cell(tile_column(box.west, n), n);
    const std::int64_t c1 = clamp_cell(tile_column(box.east, n), n);
    // Rows grow southwards, so the north edge gives the first row and the south edge the last.
    const std::int64_t r0 = clamp_cell(tile_row(box.north, n), n);
    const std::int64_t r1 = clamp_cell(tile_row(box.south, n), n);
    if (c0 > c1 || r0 > r1) return keys;
    // Both ends are inclusive. An edge exactly on a tile border brings in the tile beyond it: at
    // zoom 1, west -180 and east 0 give columns 0 and 1.
    keys.reserve(static_cast<std::size_t>((c1 - c0 + 1) * (r1 - r0 + 1)));
    for (std::int64_t r = r0; r <= r1; ++r)
        for (std::int64_t c = c0; c <= c1; ++c)
            keys.push_back(TileKey{static_cast<std::uint8_t>(zoom), static_cast<std::uint32_t>(c),
                                   static_cast<std::uint32_t>(r)});
    return keys;
}

std::string tile_name(const TileKey& key) {
    return std::to_string(key.zoom) + "/" + std::to_string(key.x) + "/" + std::to_string(key.y);
}

// Undoes make_tag: 0x20544748 gives "HGT " with its blank.
std::string tag_text(std::uint32_t tag) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((tag >> (8 * i)) & 0xFFu);
    return s;
}

// The pointer leads into the sections vector, so it is valid only until that vector is changed or
// the tile goes away.
const Section* DataTile::section(std::uint32_t tag) const {
    for (const Section& s : sections)
        if (s.tag == tag) return &s;
    return nullptr;
}

std::string hash_hex(const Hash128& hash) { return hash_to_hex(hash); }

// ---- ByteReader ----

void ByteReader::cut_short() const { fail(std::string(what) + " is cut short"); }

// Like the wider reads below, this checks before it touches the data, so a failed read leaves pos
// where it was.
std::uint8_t ByteReader::read_u8() {
    need(1);
    return data[pos++];
}

std::uint16_t ByteReader::read_u16() {
    need(2);
    const std::uint16_t v = le::get_u16(data + pos);
    pos += 2;
    return v;
}

std::uint32_t ByteReader::read_u32() {
    need(4);
    const std::uint32_t v = le::get_u32(data + pos);
    pos += 4;
    return v;
}

float ByteReader::read_f32() {
    need(4);
    const float f = le::get_f32(data + pos);
    pos += 4;
    return f;
}

double ByteReader::read_f64() {
    need(8);
    const double d = le::get_f64(data + pos);
    pos += 8;
    return d;
}

// The view borrows the reader's input, which must outlive it.
std::span<const std::uint8_t> ByteReader::take(std::size_t n) {
    need(n);
    std::span<const std::uint8_t> s(data + pos, n);
    pos += n;
    return s;
}

// take checks the length against the bytes left before the string is made, so a huge length in a
// short file fails without a huge allocation.
std::string ByteReader::read_blob() {
    const std::uint32_t n = read_u32();
    const auto s = take(n);
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

void ByteReader::expect_end() const {
    if (pos != size) fail("extra bytes after " + std::string(what));
}

// ---- appenders ----

void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) { le::put_u16(out, v); }
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { le::put_u32(out, v); }
void put_f32(std::vector<std::uint8_t>& out, float v) { le::put_f32(out, v); }
void put_f64(std::vector<std::uint8_t>& out, double v) { le::put_f64(out, v); }

void put_blob(std::vector<std::uint8_t>& out, std::string_view bytes) {
    // Must come before the cast, which would otherwise store a length cut to 32 bits in front of
    // the full bytes.
    if (bytes.size() > 0xFFFFFFFFu) fail("a string of 4 GiB or more cannot be written");
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// ---- tiles ----

DataTile read_tile(std::span<const std::uint8_t> file) {
    ByteReader r(file, "data tile");
    if (r.read_u32() != kMagic) fail("not a data tile (magic)");
    const std::uint16_t version = r.read_u16();
    if (version != kVersion) fail("data tile version " + std::to_string(version));
    DataTile tile;
    tile.key.zoom = r.read_u8();
    const unsigned count = r.read_u8();
    tile.key.x = r.read_u32();
    tile.key.y = r.read_u32();
    // Zoom is tested first so that the shifts stay below the width of the type. At zoom 12, x and
    // y must be below 4096.
    if (tile.key.zoom > 24 || tile.key.x >= (1u << tile.key.zoom) || tile.key.y >= (1u << tile.key.zoom))
        fail("data tile key out of range");
    tile.sections.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t tag = r.read_u32();
        const std::uint16_t flags = r.read_u16();
        const std::uint16_t sversion = r.read_u16();
        const std::uint32_t stored = r.read_u32();
        const std::uint32_t raw = r.read_u32();
        // Flag 0 marks a plain section and 1 a zlib stream.
        if (flags > 1) fail("unknown flags in section " + tag_text(tag));
        if (tile.section(tag)) fail("section " + tag_text(tag) + " twice in a tile");
        // Bounds the buffer made below, since raw comes straight from the file.
        if (raw > kMaxSectionBytes) fail("tile section over 256 MB");
        const auto data = r.take(stored);
        Section s;
        s.tag = tag;
        s.version = sversion;
        if (flags == 1) {
            // Computed in 64 bits because the product can pass 32. A stream of 100 stored bytes
            // may claim at most 100 * 1032 + 64 = 103264.
            if (raw > static_cast<std::uint64_t>(stored) * kMaxInflateRatio + 64)
                fail("tile section does not inflate to its size");
            s.bytes.resize(raw);
            // Goes in as the room in the buffer and comes back as the bytes produced. A stream
            // that ends early still returns Z_OK, so the length has to be compared as well.
            uLongf out_len = raw;
            const int rc = uncompress(s.bytes.data(), &out_len, data.data(), stored);
            if (rc != Z_OK || out_len != raw) fail("tile section does not inflate to its size");
        } else {
            if (stored != raw) fail("plain section " + tag_text(tag) + " with two sizes");
            s.bytes.assign(data.begin(), data.end());
        }
        tile.sections.push_back(std::move(s));
    }
    r.expect_end();
    return tile;
}

// The count has to fit the single byte it gets in the file header. Testing it first also keeps the
// pairwise tag search short, at most 32385 comparisons for 255 sections.
void check_tile(const DataTile& tile) {
    if (tile.sections.size() > kMaxSections) fail("more than 255 sections in a tile");
    for (std::size_t i = 0; i < tile.sections.size(); ++i) {
        const Section& s = tile.sections[i];
        for (std::size_t j = 0; j < i; ++j)
            if (tile.sections[j].tag == s.tag) fail("section " + tag_text(s.tag) + " twice in a tile");
        if (s.bytes.size() > kMaxSectionBytes) fail("tile section over 256 MB");
    }
}

namespace {

// Changing this changes the bytes of newly written tiles, but read_tile inflates any level.
constexpr int kLevel = 6;
// Sections this short are stored plain: a zlib stream would hardly be shorter.
constexpr std::size_t kPlainUpTo = 64;

// One deflate stream per worker, reset between sections: the bytes of
// compress2 at the same level, without making and freeing its state for
// every section.
struct Deflater : ZStream {
    Deflater() : ZStream(Kind::deflate, 15, kLevel) {}
};

// A section as it is stored: its zlib stream when that was made and is
// shorter, else the section itself.
struct Stored {
    std::vector<std::uint8_t> packed;
    // When false, packed is empty and assemble writes the section's own bytes.
    bool deflated = false;
    // assemble doesn't look at this and would write the section plain, so callers must test it
    // first.
    bool failed = false;
};

bool worth_deflating(const Section& s, bool compress) { return compress && s.bytes.size() > kPlainUpTo; }

void deflate_section(const Section& s, Deflater& deflater, Stored& out) {
    if (!deflater.deflate_all(s.bytes, out.packed)) {
        out.failed = true;
        std::vector<std::uint8_t>().swap(out.packed);
        return;
    }
    // A stream of equal length is dropped too, as it would save nothing.
    out.deflated = out.packed.size() < s.bytes.size();
    // Swapping with an empty vector gives the memory back, which clear() would not. write_tiles
    // holds the results of many tiles at once.
    if (!out.deflated) std::vector<std::uint8_t>().swap(out.packed);
}

// Needs a tile that passed check_tile and one Stored per section. The file header and each section
// header take 16 bytes, so a tile with one plain section of 10 bytes comes to 42.
std::vector<std::uint8_t> assemble(const DataTile& tile, const std::vector<Stored>& stored) {
    std::size_t size = 16;
    for (std::size_t i = 0; i < tile.sections.size(); ++i)
        size += 16 + (stored[i].deflated ? stored[i].packed.size() : tile.sections[i].bytes.size());
    std::vector<std::uint8_t> out;
    out.reserve(size);
    put_u32(out, kMagic);
    put_u16(out, kVersion);
    put_u8(out, tile.key.zoom);
    put_u8(out, static_cast<std::uint8_t>(tile.sections.size()));
    put_u32(out, tile.key.x);
    put_u32(out, tile.key.y);
    for (std::size_t i = 0; i < tile.sections.size(); ++i) {
        const Section& s = tile.sections[i];
        const std::vector<std::uint8_t>& bytes = stored[i].deflated ? stored[i].packed : s.bytes;
        put_u32(out, s.tag);
        put_u16(out, stored[i].deflated ? 1 : 0);
        put_u16(out, s.version);
        // Stored size first, then full size. For a plain section the two are equal, which
        // read_tile insists on.
        put_u32(out, static_cast<std::uint32_t>(bytes.size()));
        put_u32(out, static_cast<std::uint32_t>(s.bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> write_tile(const DataTile& tile, bool compress) {
    check_tile(tile);
    std::vector<Stored> stored(tile.sections.size());
    Deflater deflater;
    for (std::size_t i = 0; i < tile.sections.size(); ++i) {
        // The untouched Stored stands for a plain section.
        if (!worth_deflating(tile.sections[i], compress)) continue;
        deflate_section(tile.sections[i], deflater, stored[i]);
        if (stored[i].failed) fail("zlib compress failed");
    }
    return assemble(tile, stored);
}

// Runs in three passes: check the tiles and list the jobs, deflate in parallel, then assemble in
// input order. Result i belongs to tile i, and a tile that fails does not stop the others. The
// pointers must not be null.
std::vector<WrittenTile> write_tiles(std::span<const DataTile* const> tiles, bool compress, int threads) {
    std::vector<WrittenTile> out(tiles.size());
    std::vector<std::vector<Stored>> stored(tiles.size());
    struct Job {
        std::size_t tile, section, bytes;
    };
    std::vector<Job> jobs;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        try {
            check_tile(*tiles[t]);
        } catch (const DataError& e) {
            out[t].error = e.what();
            continue;
        }
        const std::vector<Section>& sections = tiles[t]->sections;
        // Sized before the workers start, and not resized while they run. Each job then writes
        // only its own slot, so no lock is needed.
        stored[t].resize(sections.size());
        for (std::size_t s = 0; s < sections.size(); ++s)
            if (worth_deflating(sections[s], compress)) jobs.push_back({t, s, sections[s].bytes.size()});
    }
    // A few sections (a tile's heights or land cover) take far longer than
    // the rest: the largest go first, so that no worker trails the others.
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.bytes > b.bytes; });
    const int tasks = static_cast<int>(std::min<std::size_t>(jobs.size(), INT_MAX));
    // One per worker rather than per job, because a stream's state can serve only one section at a
    // time.
    std::vector<Deflater> deflaters(static_cast<std::size_t>(task_workers(tasks, threads)));
    parallel_tasks(tasks, threads, [&](int task, int worker) {
        const Job& job = jobs[static_cast<std::size_t>(task)];
        deflate_section(tiles[job.tile]->sections[job.section], deflaters[static_cast<std::size_t>(worker)],
                        stored[job.tile][job.section]);
    });
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        // A rejected tile has no Stored entries, so assemble would index past the end of its list.
        if (!out[t].error.empty()) continue;
        bool failed = false;
        for (const Stored& s : stored[t]) failed = failed || s.failed;
        if (failed)
            out[t].error = "zlib compress failed";
        else
            out[t].bytes = assemble(*tiles[t], stored[t]);
        // Frees this tile's streams at once, so that they don't pile up beside the finished files.
        std::vector<Stored>().swap(stored[t]);
    }
    return out;
}

}  // namespace kvo::world_data
