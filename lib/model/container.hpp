#pragma once
// ZMB2 level containers: a rectangle of latitude and longitude cut into cells
// of 1/cells_per_degree degree, each cell one independently compressed byte
// string with the content hash of its decoded bytes.
//
// File layout (little-endian, no padding):
//   0  "ZMB2"            4  u16 version (1)     6  u32 key
//   10 u16 schema        12 u16 variant         14 u8 kind
//   15 u8 cells_per_degree                      16 i16 south   18 i16 west
//   20 u16 rows          22 u16 cols            24 u16 entry_size (36)
//   26 u32 meta_size     30 metadata            then rows*cols table entries,
//   then the cell data up to the end of the file.
// Table entry: u64 offset (0 = absent), u32 stored size, u32 raw size,
// u8 codec, u8 tag, u16 reserved, 16-byte content hash of the raw bytes.
//
// Reading in two steps, without touching the cell data: read the first 30
// bytes, ask read_header() for the table end, read that many bytes and hand
// them to parse_container(); then fetch single cells by file range and check
// them with read_cell(). load_container() is the same over a whole file held
// in memory, with read_cell_at().
//
// Readers never throw for damaged input: they return an empty result and a
// ReadError code. The cell decoders throw FormatError, which read_cell catches.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/container_codec.hpp"
#include "model/content_hash.hpp"

namespace kvo::world_format {

// Bad data in a container, a cell or a cell payload. Short lower-case texts.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Result code of the readers (shared with the ZMBI index reader).
enum class ReadError : std::uint8_t {
    none = 0,
    not_container = 1,  // too short for a magic, or the wrong magic
    newer = 2,          // a version this reader does not know
    unknown_codec = 3,  // a cell with a codec above 2
    broken = 4,         // anything else that does not add up
};

// "none", "not an ZMB2 file", "newer container", "unknown codec", "broken";
// any other value reads "?".
const char* error_text(int code);
inline const char* error_text(ReadError code) { return error_text(static_cast<int>(code)); }

inline constexpr std::size_t kHeaderSize = 30;
inline constexpr std::uint16_t kEntrySize = 36;
// Largest decoded size of one cell. Writers refuse bigger cells and readers
// treat a bigger raw size as damage, so a hostile entry cannot ask for a
// huge buffer.
inline constexpr std::uint32_t kMaxCellSize = 256u << 20;
// Cells up to this many bytes are always stored plain.
inline constexpr std::size_t kPlainCellLimit = 64;

struct CellEntry {
    std::uint64_t offset = 0;  // absolute file offset of the stored bytes; 0: absent
    std::uint32_t stored_size = 0;
    std::uint32_t raw_size = 0;
    std::uint8_t codec = 0;
    std::uint8_t tag = 0;      // carried for the writer's caller, never interpreted
    Hash128 hash{};            // content hash of the decoded bytes

    bool present() const { return offset != 0; }
};

struct CellPos {
    int row = 0;
    int col = 0;
    bool operator==(const CellPos&) const = default;
};

// One parsed container. Also the header description a Writer is built from
// (there, entries and data are ignored and entry_size is always written as 36).
struct Container {
    std::uint32_t key = 0;        // carried, never interpreted
    std::uint16_t schema = 0;
    std::uint16_t variant = 0;    // carried, never interpreted
    std::uint8_t kind = 0;
    std::uint8_t cells_per_degree = 0;
    std::int16_t south = 0;       // whole degrees
    std::int16_t west = 0;        // whole degrees
    std::uint16_t rows = 0;       // cells from south to north
    std::uint16_t cols = 0;       // cells from west to east
    std::uint16_t entry_size = kEntrySize;
    Bytes meta;                   // opaque to the container; its layer's business
    std::vector<CellEntry> entries;  // row-major from the south, west to east
    Bytes data;                   // the whole file in the whole-file form, else empty

    // The entry of (row, col); std::out_of_range "cell outside the file"
    // for a position outside the table.
    const CellEntry& entry(int row, int col) const;
    // The cell holding a point (degrees); none outside the rectangle or for a
    // non-finite coordinate.
    std::optional<CellPos> cell_of(double lat, double lon) const;
    // Byte length of header, metadata and cell table as laid out in a file.
    std::uint64_t table_end() const;
};

// Table end from the first bytes of a file: present when at least 30 bytes
// are given, the magic is "ZMB2" and the version is at most 1. The value
// comes from the file: callers check it against the file's size before
// reading that many bytes.
std::optional<std::uint64_t> read_header(ByteView first_bytes);

// Header, metadata and table from the bytes of a file from its start up to
// (at least) its table end. `data` stays empty.
std::optional<Container> parse_container(ByteView head, ReadError* err = nullptr);

// Whole-file form: also checks that every present cell lies within the file,
// and keeps the bytes in `data`.
std::optional<Container> load_container(Bytes file, ReadError* err = nullptr);

// Decodes and checks one cell from its stored bytes: none with code 0 for an
// absent cell, code 3 for an unknown codec, code 4 for a wrong stored size, a
// failed decode or a hash mismatch. Only memory exhaustion escapes.
std::optional<Bytes> read_cell(const CellEntry& e, ByteView stored, ReadError* err = nullptr);

// read_cell over a whole-file container; std::out_of_range "cell outside the
// file" for a bad position. An absent cell or an empty `data` gives none, code 0.
std::optional<Bytes> read_cell_at(const Container& c, int row, int col, ReadError* err = nullptr);

bool known_codec(std::uint8_t codec);

// Decodes stored bytes to exactly raw_size bytes; FormatError on any fault,
// before allocating when the raw size cannot be reached from the stored bytes.
Bytes decode_cell(std::uint8_t codec, ByteView stored, std::uint32_t raw_size);
// codec 0 copies, 1 is zlib at level 9 (level ignored), 2 is zstd at `level`.
Bytes encode_cell(std::uint8_t codec, ByteView raw, int level);

// "N47E008", "S34W058".
std::string cell_name(std::int16_t lat, std::int16_t lon);
struct LatLon {
    std::int32_t lat = 0;
    std::int32_t lon = 0;
    bool operator==(const LatLon&) const = default;
};
// Exactly 'N'|'S', two digits, 'E'|'W', three digits; latitude <= 89,
// longitude <= 180.
std::optional<LatLon> parse_cell_name(std::string_view name);

// A four-character code (lowest byte first) as text, trailing blanks removed.
std::string tag_name(std::uint32_t code);

// Builds a container. Cells go to memory, or after spill() to a file, so a
// large container never has to be held whole.
class Writer {
public:
    // codec 0, 1 or 2 (else std::invalid_argument "unknown codec"); level is
    // zstd's, zlib always uses 9. Allocates the rows * cols table.
    Writer(Container header, std::uint8_t codec, int level);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Stores a cell (replacing an earlier one at the same place; its old bytes
    // stay unreferenced). Empty bytes leave the cell absent but keep the tag.
    // std::out_of_range "cell outside the file"; FormatError "cell too large"
    // above kMaxCellSize.
    void put(int row, int col, ByteView raw, std::uint8_t tag = 0);
    // From now on cell data go to this file (created with "w+b", not removed
    // afterwards). Only before the first put: std::logic_error otherwise.
    void spill(const std::filesystem::path& path);

    Bytes header_bytes() const;  // header, metadata and cell table
    Bytes write() const;         // whole container; std::logic_error after spill()
    // Writes the whole container; may be called again, and cells may be put after it.
    void write_file(const std::filesystem::path& path);

private:
    std::size_t index(int row, int col) const;

    Container head_;
    std::uint8_t codec_;
    int level_;
    std::vector<CellEntry> table_;  // offsets relative to the cell data, from 1
    Bytes data_;
    std::FILE* spill_ = nullptr;
    std::uint64_t total_ = 0;
};

}  // namespace kvo::world_format
