#pragma once
// Data tiles ZMBD: one file of the world data set per Web Mercator tile, a
// small container of tagged sections (plain or one zlib stream each). Also the
// tile key and its geometry, the byte reader the section codecs share, and the
// error every reader and writer of data tiles, layers and manifests raises.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/content_hash.hpp"

namespace kvo::world_data {

class DataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws DataError with the message; every fault of this namespace goes through it.
[[noreturn]] void fail(const std::string& message);

struct GeoBox {
    double south = 0.0;
    double north = 0.0;
    double west = 0.0;
    double east = 0.0;
};

struct TileKey {
    std::uint8_t zoom = 12;
    std::uint32_t x = 0;  // column, eastwards from longitude -180
    std::uint32_t y = 0;  // row, southwards from the northern edge

    // Latitude and longitude box of the tile, degrees.
    GeoBox bounds() const;

    friend auto operator<=>(const TileKey&, const TileKey&) = default;
    friend bool operator==(const TileKey&, const TileKey&) = default;
};

// The keys at `zoom` that cover the box, row by row from north to south, west
// to east within a row. A box whose west lies east of its east gives none.
std::vector<TileKey> tiles_covering(const GeoBox& box, int zoom);

// "zoom/x/y".
std::string tile_name(const TileKey& key);

// Little-endian u32 of four ASCII letters, first letter in the low byte.
constexpr std::uint32_t make_tag(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

inline constexpr std::uint32_t kTagHeights = make_tag("HGT ");
inline constexpr std::uint32_t kTagHeightsFar = make_tag("HGTF");
inline constexpr std::uint32_t kTagCover = make_tag("CLS ");
inline constexpr std::uint32_t kTagCoverFar = make_tag("CLSF");
inline constexpr std::uint32_t kTagVector = make_tag("MVT ");
inline constexpr std::uint32_t kTagBuildings = make_tag("BLDG");
inline constexpr std::uint32_t kTagPower = make_tag("POWR");
inline constexpr std::uint32_t kTagLandmarks = make_tag("LMRK");

// The tag's four bytes in memory order (low byte first), blanks kept.
std::string tag_text(std::uint32_t tag);

// Largest contents of one section after decompression (256 MB).
inline constexpr std::uint32_t kMaxSectionBytes = 268435456u;
inline constexpr std::size_t kMaxSections = 255;
inline constexpr int kTileFormat = 1;

struct Section {
    std::uint32_t tag = 0;
    std::uint16_t version = 1;
    std::vector<std::uint8_t> bytes;  // contents after decompression
};

struct DataTile {
    TileKey key;
    std::vector<Section> sections;  // file order, tags unique

    // The first section with that tag, or null.
    const Section* section(std::uint32_t tag) const;
};

DataTile read_tile(std::span<const std::uint8_t> file);
// With `compress`, every section of more than 64 bytes is one zlib stream of
// level 6 (compress2's bytes), kept when it is shorter than the section.
// Raises DataError for a tile that cannot be written (check_tile) or when
// zlib fails.
std::vector<std::uint8_t> write_tile(const DataTile& tile, bool compress);
// Raises the DataError that write_tile raises for a tile it cannot write: more
// than 255 sections, a tag twice, a section over 256 MB.
void check_tile(const DataTile& tile);

// write_tile of each tile, its bytes or the message of its DataError (then
// no bytes). The sections of all the tiles are deflated on up to `threads`
// threads, each section a task of its own, the largest first; the bytes are
// those of write_tile whatever the thread count.
struct WrittenTile {
    std::vector<std::uint8_t> bytes;
    std::string error;
};
std::vector<WrittenTile> write_tiles(std::span<const DataTile* const> tiles, bool compress, int threads);

// 32 lowercase hexadecimal digits of a tile hash, bytes in order.
std::string hash_hex(const Hash128& hash);

// Read cursor over bytes it does not own. Every read that would pass the end
// fails with `what` + " is cut short".
struct ByteReader {
    std::size_t size = 0;
    const std::uint8_t* data = nullptr;
    std::string_view what;
    std::size_t pos = 0;

    ByteReader() = default;
    ByteReader(std::span<const std::uint8_t> bytes, std::string_view name)
        : size(bytes.size()), data(bytes.data()), what(name) {}

    std::uint32_t read_u32();
    std::string read_blob();  // u32 length, then that many bytes
    void expect_end() const;  // "extra bytes after " + what

    std::size_t left() const { return size - pos; }
    [[noreturn]] void cut_short() const;
    // Fails as cut short unless n more bytes are present.
    void need(std::size_t n) const {
        if (n > size - pos) cut_short();
    }
    std::uint8_t read_u8();
    std::uint16_t read_u16();
    std::int32_t read_i32() { return static_cast<std::int32_t>(read_u32()); }
    float read_f32();
    double read_f64();
    // A view of the next n bytes; advances past them.
    std::span<const std::uint8_t> take(std::size_t n);
};

// Little-endian appenders shared by the section encoders.
void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v);
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
inline void put_i32(std::vector<std::uint8_t>& out, std::int32_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
}
void put_f32(std::vector<std::uint8_t>& out, float v);
void put_f64(std::vector<std::uint8_t>& out, double v);
// u32 length, then the bytes; a blob of 4 GiB or more cannot be written.
void put_blob(std::vector<std::uint8_t>& out, std::string_view bytes);

}  // namespace kvo::world_data
