/*
 * Reads and writes the ZMB2 container: a header, metadata, a table with one entry per grid cell,
 * and the cells' stored bytes. For reading, parse validates the layout, after which read_cell
 * decodes one cell and checks its hash; damage is reported through ReadError rather than thrown.
 * For writing, Writer packs cells as they are put, in memory or in a spill file, with offsets
 * relative to the data. Only header_bytes turns these into file offsets, so the table is produced
 * last although it comes first in the file.
 */
#include "model/container.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/bytes.hpp"

namespace kvo::world_format {

namespace {

void set(ReadError* err, ReadError v) {
    if (err) *err = v;
}

// Upper bounds of what a stream of n bytes can expand to. Deflate cannot beat
// about 1032:1; a zstd block of at most 128 KiB costs at least 4 bytes.
std::uint64_t zlib_limit(std::size_t n) { return static_cast<std::uint64_t>(n) * 1032u + 1032u; }
std::uint64_t zstd_limit(std::size_t n) { return static_cast<std::uint64_t>(n) * 32768u + 131072u; }

constexpr const char kZlibFail[] = "zlib cell does not inflate to its size";
constexpr const char kZstdFail[] = "zstd cell does not decompress to its size";

// Set to broken at the start, err needs no change at the plain returns below. With whole false, b
// may be just the front of a file, and cell extents are not compared with its size.
std::optional<Container> parse(ByteView b, bool whole, ReadError* err) {
    set(err, ReadError::broken);
    if (b.size() < 4 || std::memcmp(b.data(), "ZMB2", 4) != 0) {
        set(err, ReadError::not_container);
        return std::nullopt;
    }
    // The version is read before the full header is required, so a newer file is reported as newer
    // even when it is too short for this layout.
    if (b.size() < 6) return std::nullopt;
    const std::uint16_t version = le::get_u16(b.data() + 4);
    if (version >= 2) {
        set(err, ReadError::newer);
        return std::nullopt;
    }
    if (version == 0 || b.size() < kHeaderSize) return std::nullopt;
    const std::uint8_t* p = b.data();
    Container c;
    c.key = le::get_u32(p + 6);
    c.schema = le::get_u16(p + 10);
    c.variant = le::get_u16(p + 12);
    c.kind = p[14];
    c.cells_per_degree = p[15];
    c.south = static_cast<std::int16_t>(le::get_u16(p + 16));
    c.west = static_cast<std::int16_t>(le::get_u16(p + 18));
    c.rows = le::get_u16(p + 20);
    c.cols = le::get_u16(p + 22);
    c.entry_size = le::get_u16(p + 24);
    const std::uint64_t meta_size = le::get_u32(p + 26);
    // Subtracting from the size, already known to cover the header, avoids an overflowing sum.
    if (b.size() - kHeaderSize < meta_size) return std::nullopt;
    // Larger entries are accepted: the loop below steps by entry_size and ignores the extra bytes.
    if (c.cells_per_degree == 0 || c.entry_size < kEntrySize) return std::nullopt;
    const std::uint64_t count = static_cast<std::uint64_t>(c.rows) * c.cols;
    const std::uint64_t table_bytes = count * c.entry_size;
    const std::uint64_t table_start = kHeaderSize + meta_size;
    // Checked before the entries are allocated, so the grid cannot claim more cells than the bytes
    // at hand can describe. The product of three 16-bit values fits easily in 64 bits.
    if (b.size() - table_start < table_bytes) return std::nullopt;
    const std::uint64_t table_end = table_start + table_bytes;

    c.meta.assign(p + kHeaderSize, p + table_start);
    c.entries.resize(static_cast<std::size_t>(count));
    const std::uint8_t* q = p + table_start;
    for (auto& e : c.entries) {
        e.offset = le::get_u64(q);
        e.stored_size = le::get_u32(q + 8);
        e.raw_size = le::get_u32(q + 12);
        e.codec = q[16];
        e.tag = q[17];
        std::memcpy(e.hash.data(), q + 20, 16);
        // Advanced before the checks so that the continue for an empty cell still moves to the
        // next entry.
        q += c.entry_size;
        if (e.offset == 0) continue;
        // Offset 0 marks an empty cell; other offsets count from the start of the file and must
        // lie behind the table.
        if (e.offset < table_end) return std::nullopt;
        // The offset is compared first, so the subtraction cannot wrap.
        if (whole && (e.offset > b.size() || e.stored_size > b.size() - e.offset)) return std::nullopt;
    }
    set(err, ReadError::none);
    return c;
}

}  // namespace

const char* error_text(int code) {
    switch (code) {
        case 0: return "none";
        case 1: return "not an ZMB2 file";
        case 2: return "newer container";
        case 3: return "unknown codec";
        case 4: return "broken";
        default: return "?";
    }
}

const CellEntry& Container::entry(int row, int col) const {
    if (row < 0 || col < 0 || row >= rows || col >= cols)
        throw std::out_of_range("cell outside the file");
    const std::size_t i = static_cast<std::size_t>(row) * cols + static_cast<std::size_t>(col);
    // rows, cols and entries are separate public fields, so a grid whose entries were cleared is
    // caught here.
    if (i >= entries.size()) throw std::out_of_range("cell outside the file");
    return entries[i];
}

std::optional<CellPos> Container::cell_of(double lat, double lon) const {
    if (!std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
    // Row 0 is the southernmost: with south = 46 and 4 cells per degree, latitude 47.3 gives
    // floor(5.2) = row 5. The northern and eastern edges themselves lie outside.
    const double r = std::floor((lat - south) * cells_per_degree);
    const double c = std::floor((lon - west) * cells_per_degree);
    // Compared as doubles first so that no out-of-range value is converted.
    if (!(r >= 0 && r < rows && c >= 0 && c < cols)) return std::nullopt;
    return CellPos{static_cast<int>(r), static_cast<int>(c)};
}

std::uint64_t Container::table_end() const {
    return kHeaderSize + meta.size() + static_cast<std::uint64_t>(rows) * cols * entry_size;
}

// Tells a caller holding only the fixed header how many leading bytes parse_container needs:
// header, metadata and table. The first factor is widened so the product is formed in 64 bits.
std::optional<std::uint64_t> read_header(ByteView b) {
    if (b.size() < kHeaderSize || std::memcmp(b.data(), "ZMB2", 4) != 0) return std::nullopt;
    if (le::get_u16(b.data() + 4) > 1) return std::nullopt;
    const std::uint64_t meta_size = le::get_u32(b.data() + 26);
    return kHeaderSize + meta_size + static_cast<std::uint64_t>(le::get_u16(b.data() + 20)) *
                                         le::get_u16(b.data() + 22) * le::get_u16(b.data() + 24);
}

std::optional<Container> parse_container(ByteView head, ReadError* err) {
    return parse(head, false, err);
}

std::optional<Container> load_container(Bytes file, ReadError* err) {
    auto c = parse(file, true, err);
    // Moved only after parse has finished viewing it. Keeping the whole file lets entry offsets
    // index data directly.
    if (c) c->data = std::move(file);
    return c;
}

// Relies on zstd having the highest codec value, with no gaps below it.
bool known_codec(std::uint8_t codec) { return codec <= codec_byte(Codec::zstd); }

Bytes decode_cell(std::uint8_t codec, ByteView stored, std::uint32_t raw_size) {
    if (codec == codec_byte(Codec::none)) {
        if (stored.size() != raw_size) throw FormatError("plain cell size mismatch");
        return Bytes(stored.begin(), stored.end());
    }
    if (codec == codec_byte(Codec::zlib)) {
        // raw_size comes from the file, so it is bounded before allocation: 100 stored bytes can
        // claim at most 104,232.
        if (raw_size > kMaxCellSize || raw_size > zlib_limit(stored.size())) throw FormatError(kZlibFail);
        Bytes out(raw_size);
        uLongf len = raw_size;
        // uncompress() wants a non-null destination even for an empty result.
        std::uint8_t dummy = 0;
        const int rc = uncompress(raw_size ? out.data() : &dummy, &len, stored.data(),
                                  static_cast<uLong>(stored.size()));
        // A stream longer than raw_size fails in uncompress for lack of room; a shorter one
        // succeeds and is caught by the length.
        if (rc != Z_OK || len != raw_size) throw FormatError(kZlibFail);
        return out;
    }
    if (codec == codec_byte(Codec::zstd)) {
        if (raw_size > kMaxCellSize || raw_size > zstd_limit(stored.size())) throw FormatError(kZstdFail);
        const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
        if (declared == ZSTD_CONTENTSIZE_ERROR) throw FormatError(kZstdFail);
        // A frame may omit its size; then the byte count after decompression decides.
        if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != raw_size) throw FormatError(kZstdFail);
        Bytes out(raw_size);
        std::uint8_t dummy = 0;
        const std::size_t n =
            ZSTD_decompress(raw_size ? out.data() : &dummy, raw_size, stored.data(), stored.size());
        if (ZSTD_isError(n) || n != raw_size) throw FormatError(kZstdFail);
        return out;
    }
    throw FormatError("unknown codec");
}

// level applies to zstd only; zlib is fixed at 9.
Bytes encode_cell(std::uint8_t codec, ByteView raw, int level) {
    if (codec == codec_byte(Codec::none)) return Bytes(raw.begin(), raw.end());
    if (codec == codec_byte(Codec::zlib)) {
        // The buffer has the library's worst-case size, so one call suffices, and is then cut to
        // the bytes used.
        uLongf len = compressBound(static_cast<uLong>(raw.size()));
        Bytes out(len);
        if (compress2(out.data(), &len, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
            throw FormatError("zlib compress failed");
        out.resize(len);
        return out;
    }
    if (codec == codec_byte(Codec::zstd)) {
        Bytes out(ZSTD_compressBound(raw.size()));
        const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
        if (ZSTD_isError(n)) throw FormatError("zstd compress failed");
        out.resize(n);
        return out;
    }
    throw FormatError("unknown codec");
}

std::optional<Bytes> read_cell(const CellEntry& e, ByteView stored, ReadError* err) {
    set(err, ReadError::none);
    // An empty cell returns nullopt with err at none, so callers need err to tell it from a failed
    // read.
    if (e.offset == 0) return std::nullopt;
    // Tested before decoding, which would throw for such a codec and have it reported as broken.
    if (!known_codec(e.codec)) {
        set(err, ReadError::unknown_codec);
        return std::nullopt;
    }
    try {
        if (stored.size() != e.stored_size) throw FormatError("stored size");
        Bytes raw = decode_cell(e.codec, stored, e.raw_size);
        // The hash covers the raw bytes, so it can only be checked after decoding, and it is the
        // same whichever codec was used.
        if (content_hash(raw) != e.hash) throw FormatError("cell hash mismatch");
        return raw;
    } catch (const FormatError&) {
        set(err, ReadError::broken);
        return std::nullopt;
    }
}

std::optional<Bytes> read_cell_at(const Container& c, int row, int col, ReadError* err) {
    const CellEntry& e = c.entry(row, col);
    set(err, ReadError::none);
    // A container from parse_container carries no data, so its cells read as absent rather than
    // broken. Indices outside the grid throw from entry.
    if (e.offset == 0 || c.data.empty()) return std::nullopt;
    ByteView stored;
    if (e.offset < c.data.size()) {
        const std::size_t start = static_cast<std::size_t>(e.offset);
        // The view is cut at the end of the data; a shortened cell then fails the size comparison
        // in read_cell and is reported as broken.
        const std::size_t n = std::min<std::size_t>(e.stored_size, c.data.size() - start);
        stored = ByteView(c.data.data() + start, n);
    }
    return read_cell(e, stored, err);
}

// Latitude -5 and longitude 7 give S05E007; zero counts as N and E.
std::string cell_name(std::int16_t lat, std::int16_t lon) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%c%02d%c%03d", lat >= 0 ? 'N' : 'S', std::abs(static_cast<int>(lat)),
                  lon >= 0 ? 'E' : 'W', std::abs(static_cast<int>(lon)));
    return buf;
}

// Accepts exactly the seven-character form cell_name gives for degrees in range: S07W012 becomes
// -7, -12.
std::optional<LatLon> parse_cell_name(std::string_view s) {
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    if (s.size() != 7) return std::nullopt;
    if ((s[0] != 'N' && s[0] != 'S') || (s[3] != 'E' && s[3] != 'W')) return std::nullopt;
    if (!digit(s[1]) || !digit(s[2]) || !digit(s[4]) || !digit(s[5]) || !digit(s[6])) return std::nullopt;
    const int lat = (s[1] - '0') * 10 + (s[2] - '0');
    const int lon = (s[4] - '0') * 100 + (s[5] - '0') * 10 + (s[6] - '0');
    if (lat > 89 || lon > 180) return std::nullopt;
    return LatLon{s[0] == 'S' ? -lat : lat, s[3] == 'W' ? -lon : lon};
}

std::string tag_name(std::uint32_t code) {
    std::string s;
    // The lowest byte is the first character: 0x20424154 reads T, A, B, space and becomes TAB once
    // the padding is dropped.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((code >> (8 * i)) & 0xff));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// ---- Writer ----

Writer::Writer(Container header, std::uint8_t codec, int level)
    : head_(std::move(header)), codec_(codec), level_(level) {
    if (!known_codec(codec)) throw std::invalid_argument("unknown codec");
    // The file always carries 36-byte entries; offsets are laid out for them.
    head_.entry_size = kEntrySize;
    // The header may come from a loaded container; its old cells are not carried over.
    head_.entries.clear();
    head_.data.clear();
    if (head_.meta.size() > std::numeric_limits<std::uint32_t>::max())
        throw FormatError("metadata too large");
    // Cells that are never put keep their initial entry and are written as empty.
    table_.resize(static_cast<std::size_t>(head_.rows) * head_.cols);
}

Writer::~Writer() {
    // Only closes the handle; the spill file stays on disk.
    if (spill_) std::fclose(spill_);
}

std::size_t Writer::index(int row, int col) const {
    if (row < 0 || col < 0 || row >= head_.rows || col >= head_.cols)
        throw std::out_of_range("cell outside the file");
    return static_cast<std::size_t>(row) * head_.cols + static_cast<std::size_t>(col);
}

void Writer::put(int row, int col, ByteView raw, std::uint8_t tag) {
    CellEntry& e = table_[index(row, col)];
    if (raw.size() > kMaxCellSize) throw FormatError("cell too large");
    // Putting a cell again replaces its entry, while the earlier bytes stay in the output
    // unreferenced. An empty raw leaves the cell empty but keeps its tag.
    e = CellEntry{};
    e.tag = tag;
    if (raw.empty()) return;
    Bytes packed;
    std::uint8_t codec = codec_byte(Codec::none);
    if (raw.size() > kPlainCellLimit && codec_ != codec_byte(Codec::none)) {
        packed = encode_cell(codec_, raw, level_);
        // The packed form is used only when it is smaller, so a cell may be stored plain whatever
        // the writer's codec.
        if (!packed.empty() && packed.size() < raw.size()) codec = codec_;
    }
    const ByteView stored = codec != codec_byte(Codec::none) ? ByteView(packed) : raw;
    // Offsets are relative and start at 1 because 0 means empty: after a first cell of 200 bytes,
    // the next gets 201.
    e.offset = total_ + 1;
    e.stored_size = static_cast<std::uint32_t>(stored.size());
    e.raw_size = static_cast<std::uint32_t>(raw.size());
    e.codec = codec;
    e.hash = content_hash(raw);
    if (spill_) {
        const std::size_t n = std::fwrite(stored.data(), 1, stored.size(), spill_);
        if (n != stored.size()) {
            // Later offsets stay right: the partial bytes count but are unreferenced.
            total_ += n;
            e = CellEntry{};
            e.tag = tag;
            throw FormatError("spill write failed");
        }
    } else {
        data_.insert(data_.end(), stored.begin(), stored.end());
    }
    total_ += stored.size();
}

void Writer::spill(const std::filesystem::path& path) {
    // Bytes already held in memory would not reach the spill file, so it has to be opened before
    // anything is stored.
    if (spill_ || total_ != 0) throw std::logic_error("spill before the first put");
    // Opened for reading too, since write_file copies it back; existing contents are discarded.
    spill_ = std::fopen(path.c_str(), "w+b");
    if (!spill_) throw FormatError("cannot open " + path.string());
}

Bytes Writer::header_bytes() const {
    // Known before the entries are written because their offsets depend on it. The field order
    // below must match the positions parse reads.
    const std::uint64_t table_end = kHeaderSize + head_.meta.size() + table_.size() * kEntrySize;
    Bytes b{'Z', 'M', 'B', '2'};
    b.reserve(static_cast<std::size_t>(table_end));
    le::put_u16(b, 1);
    le::put_u32(b, head_.key);
    le::put_u16(b, head_.schema);
    le::put_u16(b, head_.variant);
    b.push_back(head_.kind);
    b.push_back(head_.cells_per_degree);
    // The cast keeps the bits: -33 is written as 65503, and parse casts it back to -33.
    le::put_u16(b, static_cast<std::uint16_t>(head_.south));
    le::put_u16(b, static_cast<std::uint16_t>(head_.west));
    le::put_u16(b, head_.rows);
    le::put_u16(b, head_.cols);
    le::put_u16(b, kEntrySize);
    le::put_u32(b, static_cast<std::uint32_t>(head_.meta.size()));
    b.insert(b.end(), head_.meta.begin(), head_.meta.end());
    for (const CellEntry& e : table_) {
        // With table_end = 1000, relative offsets 1 and 201 become 1000 and 1200.
        le::put_u64(b, e.offset == 0 ? 0 : table_end + e.offset - 1);
        le::put_u32(b, e.stored_size);
        le::put_u32(b, e.raw_size);
        b.push_back(e.codec);
        b.push_back(e.tag);
        // Fills bytes 18 and 19, so the hash starts at 20 and the entry comes to 36 bytes.
        le::put_u16(b, 0);
        b.insert(b.end(), e.hash.begin(), e.hash.end());
    }
    return b;
}

Bytes Writer::write() const {
    if (spill_) throw std::logic_error("write() after spill: use write_file");
    Bytes b = header_bytes();
    b.insert(b.end(), data_.begin(), data_.end());
    return b;
}

void Writer::write_file(const std::filesystem::path& path) {
    const Bytes head = header_bytes();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) throw FormatError("cannot write " + path.string());
    bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size();
    if (ok && spill_) {
        // Switching a stream from writing to reading requires a flush or seek in between; the copy
        // starts at the beginning.
        ok = std::fflush(spill_) == 0 && std::fseek(spill_, 0, SEEK_SET) == 0;
        Bytes buf(1u << 20);
        while (ok) {
            const std::size_t n = std::fread(buf.data(), 1, buf.size(), spill_);
            if (n == 0) break;
            ok = std::fwrite(buf.data(), 1, n, out) == n;
        }
        // A spill file that cannot be read back would leave the copy short.
        if (std::ferror(spill_)) ok = false;
        std::clearerr(spill_);
        // Back at the end, with the end-of-file state cleared, so that later puts append and the
        // file can be written again.
        if (std::fseek(spill_, 0, SEEK_END) != 0) ok = false;
    } else if (ok && !data_.empty()) {
        ok = std::fwrite(data_.data(), 1, data_.size(), out) == data_.size();
    }
    // Closing flushes the last buffered bytes, so a full disk may show up only here. The error is
    // thrown after the close, and a partial file may remain at path.
    if (std::fclose(out) != 0) ok = false;
    if (!ok) throw FormatError("write failed: " + path.string());
}

}  // namespace kvo::world_format
