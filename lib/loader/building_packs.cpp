/*
 * Turns gzipped lines of GeoJSON building outlines into one binary pack per level-9 map tile, and
 * reads packs back cell by cell. download_buildings() finds tiles without a pack, looks up their
 * pieces in a cached index and passes the joined pieces to write_building_pack(). There each
 * inflated line is parsed and filed by its first point under one of 32 by 32 cells, held in memory
 * until the pack is written. read_building_pack() uses the offset table at the front to load just
 * the requested cells. A pack's presence marks its tile as done, so failed or cancelled work must
 * leave none.
 */
#include "loader/building_packs.hpp"

#include <zlib.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "loader/cache_files.hpp"
#include "loader/elevation_tiles.hpp"
#include "loader/world_loader.hpp"
#include "util/bytes.hpp"
#include "model/dirs.hpp"
#include "model/elevation.hpp"
#include "util/json_depth.hpp"
#include "model/zlib_stream.hpp"

namespace kvo {

namespace {

constexpr int kPackLevel = 9;
constexpr int kCellLevel = 14;
// Two to the power of 14 - 9. The + 31 bounds in read_building_pack() and the layout of packs
// already on disk depend on this value.
constexpr int kCellsPerSide = 32;  // level-14 cells along one side of a pack
constexpr int kCells = kCellsPerSide * kCellsPerSide;
constexpr std::size_t kInflateWindow = 262144;
// Counts points without the closing one. It also keeps the count within the u16 of a stored
// record.
constexpr std::size_t kMaxPoints = 1999;
constexpr std::uint64_t kMaxCellBytes = 200000000;
// 90 days.
constexpr auto kIndexLifetime = std::chrono::seconds(7776000);
constexpr int kIndexTimeout = 120;
constexpr int kPieceTimeout = 600;

using json = nlohmann::json;

// Degrees to the pack's 1e-7 units, halves away from zero; callers pass
// latitudes below 85 and longitudes up to 180, so the result fits an i32.
std::int32_t to_units(double degrees) { return static_cast<std::int32_t>(std::llround(degrees * 10000000.0)); }

// The level-14 cell of a feature's first point within pack (px, py), or -1.
int cell_of(const RawBuilding& b, std::int32_t px, std::int32_t py) {
    double fx = 0, fy = 0;
    tile_xy(b.ring.front().lat, b.ring.front().lon, kCellLevel, fx, fy);
    // With px = 3 the pack starts at cell column 96, so fx = 100.7 gives dx = 4; with py = 5 and
    // fy = 161.2, dy is 1 and the cell is 1 * 32 + 4 = 36.
    const std::int64_t dx = static_cast<std::int64_t>(fx) - std::int64_t{kCellsPerSide} * px;
    const std::int64_t dy = static_cast<std::int64_t>(fy) - std::int64_t{kCellsPerSide} * py;
    if (dx < 0 || dx >= kCellsPerSide || dy < 0 || dy >= kCellsPerSide) return -1;
    return static_cast<int>(dy * kCellsPerSide + dx);
}

// Appends one record: f32 height, u16 point count, then latitude and longitude as 4 bytes each per
// point. A triangle takes 6 + 3 * 8 = 30 bytes. read_building_pack() decodes the same layout, so
// the two must change together.
void append_record(std::vector<std::uint8_t>& cell, const RawBuilding& b) {
    le::put_f32(cell, static_cast<float>(b.height));
    le::put_u16(cell, static_cast<std::uint16_t>(b.ring.size()));
    for (const GeoPoint& p : b.ring) {
        le::put_u32(cell, static_cast<std::uint32_t>(to_units(p.lat)));
        le::put_u32(cell, static_cast<std::uint32_t>(to_units(p.lon)));
    }
}

// Sorts the feature lines of the inflated text into the pack's cells.
class PackCells {
public:
    PackCells(std::int32_t px, std::int32_t py) : px_(px), py_(py), cells_(kCells) {}

    // Lines that are no usable polygon, or whose first point lies outside the pack, are dropped
    // without failing the pack. A building that crosses a cell border is stored once, in the cell
    // of its first point.
    void take(std::string_view line) {
        if (!parse_footprint_feature(line, feature_)) return;
        const int k = cell_of(feature_, px_, py_);
        if (k >= 0) append_record(cells_[static_cast<std::size_t>(k)], feature_);
    }

    // Splits new text at line feeds; a line longer than the limit fails.
    bool feed(std::string_view text) {
        while (!text.empty()) {
            const std::size_t lf = text.find('\n');
            const std::string_view piece = text.substr(0, lf);
            // Tested before the append, so a text without line feeds cannot grow line_ past the
            // limit. The part carried over from earlier windows counts too.
            if (line_.size() + piece.size() > kPackLineLimit) return false;
            if (lf == std::string_view::npos) {
                line_.append(piece);
                return true;
            }
            if (line_.empty()) {
                take(piece);  // the common case: the whole line is in the window
            } else {
                // The line began in an earlier window: line_ holds its start and this piece
                // completes it.
                line_.append(piece);
                take(line_);
                line_.clear();
            }
            text.remove_prefix(lf + 1);
        }
        return true;
    }

    // A last line without a line feed counts.
    void finish() {
        if (!line_.empty()) take(line_);
        line_.clear();
    }

    // Layout: the magic, one u64 file offset per cell, one more for the end of the last cell, then
    // the records in cell order. Cell k spans offset k to offset k + 1, so an empty cell has two
    // equal offsets. The first offset is kPackHeaderBytes, which must therefore equal 8 + 8 * 1025
    // = 8208.
    std::vector<std::uint8_t> file() const {
        std::size_t total = kPackHeaderBytes;
        for (const auto& c : cells_) total += c.size();
        // Starting from the magic (not inserting it after reserve) keeps g++ 12's
        // overflow check from misjudging the reserved size.
        std::vector<std::uint8_t> out(kPackMagic, kPackMagic + 8);
        out.reserve(total);
        std::uint64_t at = kPackHeaderBytes;
        for (const auto& c : cells_) {
            le::put_u64(out, at);
            at += c.size();
        }
        le::put_u64(out, at);
        for (const auto& c : cells_) out.insert(out.end(), c.begin(), c.end());
        return out;
    }

private:
    std::int32_t px_, py_;
    std::vector<std::vector<std::uint8_t>> cells_;
    std::string line_;
    // Reused for each line, so the ring's storage need not be allocated anew every time.
    RawBuilding feature_;
};

bool is_number(const json& v) { return v.is_number(); }

}  // namespace

// Reads one GeoJSON feature into the outline and returns whether it is usable. On false the
// outline may already be partly overwritten, so callers must not use it then.
bool parse_footprint_feature(std::string_view line, RawBuilding& outline) {
    if (!json_depth_within(line)) return false;
    // The last argument turns exceptions off: broken JSON yields a discarded value, which the
    // object test below refuses.
    const json doc = json::parse(line.begin(), line.end(), nullptr, false);
    if (!doc.is_object()) return false;
    const auto geometry = doc.find("geometry");
    if (geometry == doc.end() || !geometry->is_object()) return false;
    const auto type = geometry->find("type");
    // A type that is not a text is no polygon either.
    if (type == geometry->end() || !type->is_string() || type->get_ref<const std::string&>() != "Polygon")
        return false;
    const auto coords = geometry->find("coordinates");
    if (coords == geometry->end() || !coords->is_array() || coords->empty()) return false;

    // -1 stands for a missing height and is stored in the pack as such.
    outline.height = -1.0;
    outline.ring.clear();
    const auto props = doc.find("properties");
    if (props != doc.end() && props->is_object()) {
        const auto h = props->find("height");
        if (h != props->end() && is_number(*h)) {
            const double v = h->get<double>();
            if (std::isfinite(v)) outline.height = v;
        }
    }
    // The first ring is the outer boundary; later rings, the holes, are ignored.
    const json& ring = (*coords)[0];
    if (ring.is_number() || ring.is_string() || ring.is_boolean()) return false;
    // A null ring has no positions; an object's member values are its positions.
    for (const json& pos : ring) {
        if (!pos.is_array() || pos.size() < 2 || !is_number(pos[0]) || !is_number(pos[1])) return false;
        // GeoJSON puts longitude first, whereas GeoPoint and the pack records put latitude first.
        const double lon = pos[0].get<double>(), lat = pos[1].get<double>();
        if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) >= 85.0 || std::fabs(lon) > 180.0)
            return false;
        // Past this many points the outline cannot be usable, closed or not.
        if (outline.ring.size() > kMaxPoints) return false;
        outline.ring.push_back(GeoPoint{lat, lon, 0.0});
    }
    auto& r = outline.ring;
    // The closing point is implied. Four positions with the last equal to the first become a
    // triangle; 2000 positions pass if the last one closes the ring and fail if it does not.
    if (r.size() >= 2 && r.back().lat == r.front().lat && r.back().lon == r.front().lon) r.pop_back();
    return r.size() >= 3 && r.size() <= kMaxPoints;
}

bool write_building_pack(std::string_view data, std::int32_t px, std::int32_t py, const std::filesystem::path& path,
                         const std::function<bool()>& cancel, std::string& error) {
    // Adding 16 to the window bits makes zlib expect a gzip header and check its trailer. Empty
    // data ends as "broken gzip", so download_buildings() handles that case before calling.
    ZStream inflater(ZStream::Kind::inflate, 15 + 16);
    if (!inflater.ok()) {
        error = "inflate init failed";
        return false;
    }
    z_stream& zs = *inflater.get();
    PackCells cells(px, py);
    std::vector<unsigned char> window(kInflateWindow);
    std::size_t fed = 0;  // bytes of `data` handed to zlib so far
    for (;;) {
        if (cancel && cancel()) {
            error = "cancelled";
            return false;
        }
        if (zs.avail_in == 0 && fed < data.size()) {
            // avail_in is a 32-bit count on common platforms, so larger data is handed over in
            // several chunks. zlib reads straight from `data`, which must stay alive throughout.
            const std::size_t chunk = std::min<std::size_t>(data.size() - fed, UINT_MAX);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
            zs.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        zs.next_out = window.data();
        zs.avail_out = static_cast<uInt>(window.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // A cut piece ends here too: zlib can make no progress (Z_BUF_ERROR).
        if (rc != Z_OK && rc != Z_STREAM_END) {
            error = "broken gzip";
            return false;
        }
        const std::size_t produced = window.size() - zs.avail_out;
        if (!cells.feed(std::string_view(reinterpret_cast<const char*>(window.data()), produced))) {
            error = "a line is too long";
            return false;
        }
        if (rc == Z_STREAM_END) {
            // Pieces were joined end to end, so input left after one member must be another;
            // anything else fails in the next inflate() call.
            if (zs.avail_in == 0 && fed == data.size()) break;
            // The next gzip member; the line buffer carries on across it.
            inflateReset(&zs);
        }
    }
    // Must wait for the last member, since a line may be split between two of them.
    cells.finish();
    std::string why;
    // Atomic because download_buildings() skips any pack that exists: a half-written file would be
    // taken for a finished one.
    if (!write_file_atomic(path, cells.file(), why)) {
        error = "cannot write " + path.string() + ": " + why;
        return false;
    }
    return true;
}

// Appends the outlines of the level-14 cells x0..x1 by y0..y1, both ends included, that lie in
// pack (px, py). With no overlap it returns true and adds nothing. On false, outlines from cells
// read earlier may already have been added.
bool read_building_pack(const std::filesystem::path& path, std::int32_t px, std::int32_t py, std::int32_t x0,
                        std::int32_t y0, std::int32_t x1, std::int32_t y1, std::vector<RawBuilding>& outlines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // An empty file fails here too, before the offset table is read.
    if (size < static_cast<std::streamoff>(kPackHeaderBytes)) return false;
    in.seekg(0);
    std::vector<std::uint8_t> head(kPackHeaderBytes);
    if (!in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()))) return false;
    if (std::memcmp(head.data(), kPackMagic, 8) != 0) return false;

    const std::int64_t base_x = std::int64_t{kCellsPerSide} * px, base_y = std::int64_t{kCellsPerSide} * py;
    // For px = 3 the pack holds columns 96 to 127, so a request for 90 to 100 reads 96 to 100.
    const std::int64_t col0 = std::max<std::int64_t>(x0, base_x), col1 = std::min<std::int64_t>(x1, base_x + 31);
    const std::int64_t row0 = std::max<std::int64_t>(y0, base_y), row1 = std::min<std::int64_t>(y1, base_y + 31);
    std::vector<std::uint8_t> cell;
    for (std::int64_t y = row0; y <= row1; ++y) {
        for (std::int64_t x = col0; x <= col1; ++x) {
            // The same row-by-row numbering as in cell_of(). Cell 1023 takes its end from the
            // extra last offset.
            const std::size_t k = static_cast<std::size_t>((y - base_y) * kCellsPerSide + (x - base_x));
            const std::uint64_t start = le::get_u64(head.data() + 8 + 8 * k);
            const std::uint64_t end = le::get_u64(head.data() + 16 + 8 * k);
            // The order test comes first, because end - start is unsigned and would wrap.
            if (end < start || end - start > kMaxCellBytes) return false;
            // Checked against the file before anything is allocated for it.
            if (end > static_cast<std::uint64_t>(size)) return false;
            cell.resize(static_cast<std::size_t>(end - start));
            in.seekg(static_cast<std::streamoff>(start));
            if (!in.read(reinterpret_cast<char*>(cell.data()), static_cast<std::streamsize>(cell.size())))
                return false;
            std::size_t at = 0;
            // `at` never passes the cell's size, so the subtraction cannot wrap.
            while (cell.size() - at >= 6) {
                const float height = le::get_f32(cell.data() + at);
                const std::size_t n = le::get_u16(cell.data() + at + 4);
                at += 6;
                // Checked before the ring is sized, so a damaged count cannot lead to reads past
                // the cell.
                if (n < 3 || cell.size() - at < 8 * n) return false;
                RawBuilding b;
                b.height = height;
                b.ring.resize(n);
                for (GeoPoint& p : b.ring) {
                    // The cast back to a signed value restores southern and western coordinates:
                    // 0xFFFFFFFF becomes -1, or -1e-7 degrees.
                    p.lat = static_cast<std::int32_t>(le::get_u32(cell.data() + at)) * 1e-7;
                    p.lon = static_cast<std::int32_t>(le::get_u32(cell.data() + at + 4)) * 1e-7;
                    p.height = 0.0;
                    at += 8;
                }
                outlines.push_back(std::move(b));
            }
        }
    }
    return true;
}

// Works through the missing packs one by one. An index or piece that cannot be had ends the whole
// call; packs already written stay, so a later call resumes with the rest.
void WorldLoader::download_buildings(double south, double north, double west, double east) {
    if (buildings_source.id.empty()) return;
    if (!std::isfinite(south) || !std::isfinite(north) || !std::isfinite(west) || !std::isfinite(east)) return;
    double fx0 = 0, fy0 = 0, fx1 = 0, fy1 = 0;
    // Tile rows grow southward, so the north-west corner gives the lowest column and row.
    tile_xy(north, west, kPackLevel, fx0, fy0);
    tile_xy(south, east, kPackLevel, fx1, fy1);
    constexpr std::int64_t last = (std::int64_t{1} << kPackLevel) - 1;
    // Tiles beyond the grid have no pack (and no name).
    const std::int64_t X0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(std::max(fx0, -1.0))));
    // Capped before the cast, since converting a double outside the integer's range is undefined.
    const std::int64_t X1 = std::min<std::int64_t>(last, static_cast<std::int64_t>(std::trunc(std::min(fx1, 1e6))));
    const std::int64_t Y0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(fy0)));
    const std::int64_t Y1 = std::min<std::int64_t>(last, static_cast<std::int64_t>(std::trunc(fy1)));

    const std::filesystem::path folder = std::filesystem::path(source_cache_dir) / buildings_source.id;
    const std::filesystem::path index_path = folder / "index.csv";
    // Piece locations come from the index: they must stay in its folder.
    const std::filesystem::path index_folder = file_location_folder(buildings_source.url);
    // Without a progress callback nothing cancels. write_building_pack() asks once per inflate
    // window.
    const std::function<bool()> cancel = [this] { return progress && !progress("prefetch", 0.0); };
    // Filled at the first missing pack and kept for the others, so a call that finds every pack
    // present needs no index.
    std::string index;

    for (std::int64_t y = Y0; y <= Y1; ++y) {
        for (std::int64_t x = X0; x <= X1; ++x) {
            const std::filesystem::path pack = pack_path(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
            std::error_code ec;
            if (std::filesystem::exists(pack, ec)) continue;  // a pack, once written, is never fetched again
            if (index.empty()) {
                const bool present = std::filesystem::exists(index_path, ec);
                bool old = false;
                if (present) {
                    const auto written = std::filesystem::last_write_time(index_path, ec);
                    // If the file's time cannot be read, the stored index counts as current.
                    old = !ec && std::filesystem::file_time_type::clock::now() - written >= kIndexLifetime;
                }
                std::string error;
                if ((!present || old) && fetch(buildings_source.url, "", index, error, kIndexTimeout))
                    write_cache_file(index_path, index);
                // Also the fallback when the refresh fails and leaves the index empty: an expired
                // copy still serves.
                if (index.empty()) read_cache_file(index_path, index);
                if (index.empty()) return;
            }
            // The commas on both sides make the key match a whole field, not part of a longer
            // quadkey.
            const std::string key = "," + quadkey(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                                  kPackLevel) + ",";
            std::string data;
            // The field after the key is the piece's location, and several rows may name the same
            // tile: ",<key>,a," and ",<key>,b," join a and b into one pack.
            for (std::size_t at = index.find(key); at != std::string::npos; at = index.find(key, at)) {
                at += key.size();
                const std::size_t comma = index.find(',', at);
                if (comma == std::string::npos) return;
                if (index_folder.empty()) return;  // no folder to hold the pieces to
                std::string body, error;
                // Returning with no pack written keeps the tile open for a later call; a pack from
                // some of the pieces would hide the loss for good.
                if (!fetch(index.substr(at, comma - at), "", body, error, kPieceTimeout, index_folder))
                    return;
                data += body;
            }
            if (cancel()) return;
            std::filesystem::create_directories(pack.parent_path(), ec);
            if (data.empty()) {
                // The empty file marks a tile without buildings as done, so its pieces are not
                // looked up again. new_data stays as it was.
                write_cache_file(pack, std::string());
                continue;
            }
            // A failed conversion leaves new_data alone and the loop goes on to the next tile.
            std::string error;
            if (write_building_pack(data, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), pack, cancel,
                                    error))
                new_data = true;
        }
    }
}

}  // namespace kvo
