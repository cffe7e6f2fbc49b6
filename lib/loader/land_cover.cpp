// The land-cover archive: one tiled GeoTIFF file per 3-degree cell, read only
// through byte ranges. A file's head (TIFF header and the directory in use)
// is fetched once and kept as CELL.head; each tile a box needs is fetched once
// and kept as CELL/N.bin (CELL/Lr_N.bin for reduced copy r). The head file is
// shared by every copy of the file: a copy whose directory lies beyond it
// asks for exactly the bytes the reader wants.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>

#include "loader/cache_files.hpp"
#include "loader/elevation_tiles.hpp"
#include "loader/world_loader.hpp"

namespace kvo {

namespace {

constexpr std::uint64_t kHeadBytes = 65536;
// The reader asks for one part of a directory at a time (its entry count,
// its entries, their values), so a reduced copy whose directories were
// appended at the end of the file (as gdaladdo writes them) takes about three
// requests per directory. The requests go on while the reader asks for more,
// up to this many; each asks for exactly the length the reader wants.
constexpr int kHeadAttempts = 16;
// Largest window cut from one file, in pixels (16384 by 16384). A real box
// needs a few thousand pixels a side; a damaged georeference (a tiny pixel
// size) must not turn one box into billions of tiles or bytes.
constexpr std::int64_t kMaxWindowPixels = std::int64_t{1} << 28;
// Pixels of a window that no decoded tile supplies (left 0), at most. A box
// of a data tile is about a thousand pixels a side in a 10 m archive (and in
// its reduced copy for the far tiles); a window larger than that beyond its
// decoded tiles comes from a file that states tiles it does not store, and
// would cost memory the file cannot account for.
constexpr std::uint64_t kMaxUnbackedWindowPixels = std::uint64_t{1} << 21;
// What a file's decoded tiles may hold in all, and so any window cut from
// it: this many pixels, and this many more for each stored byte of its
// decoded tiles. Deflate lets one byte stand for up to 1032 pixels, so by
// the codec alone a file of a few hundred kilobytes could fill a window of
// 16384 by 16384 pixels and as much again in tiles; a box of a data tile
// needs about a thousand pixels a side, and the free part holds some sixty
// such boxes of tiles before the file's own bytes must account for more.
constexpr std::uint64_t kFreeDecodedPixels = std::uint64_t{1} << 26;
constexpr std::uint64_t kPixelsPerStoredByte = 64;

std::uint64_t decoded_budget(std::uint64_t stored) {
    return kFreeDecodedPixels + std::min(stored, UINT64_MAX / (2 * kPixelsPerStoredByte)) * kPixelsPerStoredByte;
}

// The pixels of a file's decoded tiles and the stored bytes they came from.
struct Decoded {
    std::uint64_t pixels = 0;
    std::uint64_t stored = 0;

    explicit Decoded(const WorldLoader::CoverFile& rec) {
        for (const auto& [num, px] : rec.tiles) {
            pixels += px.size();
            if (num >= 0 && static_cast<std::size_t>(num) < rec.tiff.tile_sizes.size())
                stored += std::min(rec.tiff.tile_sizes[static_cast<std::size_t>(num)], UINT64_MAX / 4);
        }
    }
    // True when a tile of `pixels` from `stored` bytes stays within the file's budget.
    bool room_for(std::uint64_t more_pixels, std::uint64_t more_stored) const {
        return pixels + more_pixels <= decoded_budget(stored + std::min(more_stored, UINT64_MAX / 4));
    }
};

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The pixels of the box within the image: first and last column and row.
struct PixelBox {
    std::int32_t c0 = 0, r0 = 0, c1 = 0, r1 = 0;
};

bool box_pixels(const GeoTiff& t, double south, double north, double west, double east, PixelBox& out) {
    const double south_edge = t.north - t.height * t.pixel_height;
    const double east_edge = t.west + t.width * t.pixel_width;
    const double lo_lat = std::max(south_edge, south), hi_lat = std::min(t.north, north);
    const double lo_lon = std::max(t.west, west), hi_lon = std::min(east_edge, east);
    // Written negated so that a NaN edge gives no window as well.
    if (!(lo_lat < hi_lat) || !(lo_lon < hi_lon)) return false;
    if (!t.pixel_at(hi_lat - 1e-9, lo_lon + 1e-9, out.c0, out.r0)) return false;
    if (!t.pixel_at(lo_lat + 1e-9, hi_lon - 1e-9, out.c1, out.r1)) return false;
    if (out.c1 < out.c0 || out.r1 < out.r0) return false;  // a box narrower than the insets
    const std::int64_t pixels = (std::int64_t{out.c1} - out.c0 + 1) * (std::int64_t{out.r1} - out.r0 + 1);
    return pixels <= kMaxWindowPixels;
}

// Tile number of tile row `tr`, column `tc`; -1 when the file's tables have
// no such tile (a number is never used before it is checked against them).
std::int64_t tile_number(const GeoTiff& t, std::int64_t tr, std::int64_t tc) {
    const std::int64_t num = t.tile_width < 1 ? tc : tr * t.tiles_across() + tc;
    if (num < 0 || num > INT32_MAX || static_cast<std::uint64_t>(num) >= t.tile_offsets.size() ||
        static_cast<std::uint64_t>(num) >= t.tile_sizes.size())
        return -1;
    return num;
}

// The byte ranges of a file's tiles that were decoded or fetched, disjoint.
// A tile is decoded only from bytes no other tile took, so that a file's
// decoded tiles never exceed what its bytes can inflate to: a small file
// whose tiles all point at one stream would otherwise fill memory tile by
// tile, and each box would fetch the same bytes again for every tile.
class TakenRanges {
public:
    // The ranges of the tiles already decoded in `rec`.
    explicit TakenRanges(const WorldLoader::CoverFile& rec) {
        for (const auto& [num, pixels] : rec.tiles) (void)take(rec.tiff, num);
    }
    // False when tile `num`'s bytes overlap a range taken before; else takes them.
    bool take(const GeoTiff& t, std::int64_t num) {
        const std::uint64_t begin = t.tile_offsets[static_cast<std::size_t>(num)];
        const std::uint64_t count = t.tile_sizes[static_cast<std::size_t>(num)];
        const std::uint64_t end = begin + std::min(count, UINT64_MAX - begin);
        const auto next = ranges_.upper_bound(begin);
        if (next != ranges_.end() && next->first < end) return false;
        if (next != ranges_.begin() && std::prev(next)->second > begin) return false;
        ranges_.emplace_hint(next, begin, end);
        return true;
    }

private:
    std::map<std::uint64_t, std::uint64_t> ranges_;  // begin -> end
};

}  // namespace

void WorldLoader::land_cover(CoverFiles& files, std::int32_t reduced, double south, double north, double west,
                             double east, std::string& io_error) {
    if (landcover_source.id.empty()) return;
    if (!std::isfinite(south) || !std::isfinite(north) || !std::isfinite(west) || !std::isfinite(east)) return;
    const std::filesystem::path root = std::filesystem::path(source_cache_dir) / landcover_source.id;
    const std::string prefix = reduced > 0 ? "L" + std::to_string(reduced) + "_" : std::string();

    for (double lat3 = std::floor(south / 3.0) * 3.0; lat3 <= north; lat3 += 3.0) {
        for (double lon3 = std::floor(west / 3.0) * 3.0; lon3 <= east; lon3 += 3.0) {
            const std::string name = cover_tile_name(lat3 + 1.5, lon3 + 1.5);
            CoverFile& rec = files[name];
            if (rec.given_up) continue;
            const std::string url = replace_first(landcover_source.url, "{cell}", name);
            const std::filesystem::path head_path = root / (name + ".head");

            if (!rec.open) {
                std::string bytes;
                std::uint64_t needed = 0;
                std::string reader_error;
                const bool had_head = read_cache_file(head_path, bytes) && !bytes.empty();
                if (had_head && GeoTiff::open(as_bytes(bytes), rec.tiff, needed, reader_error, reduced)) {
                    rec.open = true;
                } else {
                    std::uint64_t last = had_head ? std::max(kHeadBytes, needed) - 1 : kHeadBytes - 1;
                    bool opened = false;
                    reader_error.clear();
                    for (int attempt = 0; attempt < kHeadAttempts; ++attempt) {
                        bool missing = false;
                        std::string fetch_error;
                        if (!fetch(url, "0-" + std::to_string(last), bytes, missing, fetch_error, 30)) {
                            // A file the archive does not have is given up silently.
                            rec.given_up = missing;
                            if (!missing) io_error = fetch_error;
                            bytes.clear();
                            break;
                        }
                        opened = GeoTiff::open(as_bytes(bytes), rec.tiff, needed, reader_error, reduced);
                        // Done when open, on a fault, or when the file had no more to give.
                        if (opened || bytes.size() >= needed) break;
                        last = needed - 1;
                    }
                    if (rec.given_up || bytes.empty()) continue;
                    if (!reader_error.empty() || !opened || rec.tiff.width == 0) {
                        // A directory still beyond the bytes after the last request
                        // leaves no image either: the file's index is unusable.
                        io_error = name + ": " + (reader_error.empty() ? std::string("bad index") : reader_error);
                        rec.given_up = true;
                        continue;
                    }
                    write_cache_file(head_path, bytes);
                    rec.open = true;
                }
            }

            const GeoTiff& t = rec.tiff;
            PixelBox px;
            if (!box_pixels(t, south, north, west, east, px)) continue;
            std::optional<TakenRanges> taken;  // made when a tile needs its bytes
            std::optional<Decoded> decoded;    // likewise
            const std::uint64_t tile_pixels = static_cast<std::uint64_t>(t.tile_width) * t.tile_height;
            for (std::int64_t tr = px.r0 / t.tile_height; tr <= px.r1 / t.tile_height; ++tr) {
                for (std::int64_t tc = px.c0 / t.tile_width; tc <= px.c1 / t.tile_width; ++tc) {
                    const std::int64_t num = tile_number(t, tr, tc);
                    if (num < 0 || rec.tiles.count(static_cast<std::int32_t>(num))) continue;
                    // A tile the file does not store has no cache file either.
                    const std::uint64_t offset = t.tile_offsets[static_cast<std::size_t>(num)];
                    const std::uint64_t count = t.tile_sizes[static_cast<std::size_t>(num)];
                    if (count == 0) continue;
                    if (!decoded) decoded.emplace(rec);
                    if (!decoded->room_for(tile_pixels, count)) {
                        io_error = name + ": tiles decode to more than the file can account for (" +
                                   std::to_string(decoded_budget(decoded->stored)) + " pixels)";
                        continue;
                    }
                    if (!taken) taken.emplace(rec);
                    if (!taken->take(t, num)) {
                        io_error = name + ": tiles share stored bytes";
                        continue;
                    }
                    const std::filesystem::path tile_path = root / name / (prefix + std::to_string(num) + ".bin");
                    std::string stored;
                    read_cache_file(tile_path, stored);
                    if (stored.empty()) {
                        const std::string range = std::to_string(offset) + "-" + std::to_string(offset + count - 1);
                        if (!fetch(url, range, stored, io_error, 30)) continue;
                        write_cache_file(tile_path, stored);
                        ++cover_downloads;
                    }
                    std::vector<std::uint8_t> pixels;
                    std::string decode_error;
                    const bool decodes = t.decode_tile(as_bytes(stored), pixels, decode_error);
                    // A decoded tile is credited with the bytes the file states
                    // for it (above and in later calls), so it must hold them all.
                    if (decodes && stored.size() != count)
                        decode_error = "tile " + std::to_string(num) + " holds " + std::to_string(stored.size()) +
                                       " of its " + std::to_string(count) + " bytes";
                    if (decodes && stored.size() == count) {
                        decoded->pixels += pixels.size();
                        decoded->stored += count;
                        rec.tiles[static_cast<std::int32_t>(num)] = std::move(pixels);
                    } else {
                        io_error = name + ": " + decode_error;
                        // Removed so that the next call fetches the tile again.
                        std::error_code ec;
                        std::filesystem::remove(tile_path, ec);
                    }
                }
            }
        }
    }

    std::size_t decoded = 0;
    for (const auto& [name, rec] : cover_files) decoded += rec.tiles.size();
    cover_tiles = static_cast<std::int32_t>(std::min<std::size_t>(decoded, INT32_MAX));
}

void WorldLoader::land_cover_box(double south, double north, double west, double east, std::string& io_error) {
    land_cover(cover_files, 0, south, north, west, east, io_error);
}

std::vector<CoverWindow> WorldLoader::cover_windows(const CoverFiles& files, double south, double north,
                                                    double west, double east) const {
    std::vector<CoverWindow> out;
    for (const auto& [name, rec] : files) {
        if (!rec.open) continue;
        const GeoTiff& t = rec.tiff;
        PixelBox px;
        if (!box_pixels(t, south, north, west, east, px)) continue;
        CoverWindow w;
        w.name = name;
        w.image_width = static_cast<std::uint32_t>(t.width);
        w.image_height = static_cast<std::uint32_t>(t.height);
        w.west = t.west;
        w.north = t.north;
        w.pixel_width = t.pixel_width;
        w.pixel_height = t.pixel_height;
        w.col = px.c0;
        w.row = px.r0;
        w.width = px.c1 - px.c0 + 1;
        w.height = px.r1 - px.r0 + 1;
        const std::int64_t tw = t.tile_width, th = t.tile_height;
        // The decoded tiles' parts of the window, found before the window is
        // allocated; whole row spans per tile: one lookup per tile, not per pixel.
        struct Part {
            const std::uint8_t* tile;
            std::int64_t tr, tc, c_lo, c_hi, r_lo, r_hi;
        };
        std::vector<Part> parts;
        std::uint64_t backed = 0;
        for (std::int64_t tr = px.r0 / th; tr <= px.r1 / th; ++tr) {
            for (std::int64_t tc = px.c0 / tw; tc <= px.c1 / tw; ++tc) {
                const std::int64_t num = tile_number(t, tr, tc);
                if (num < 0) continue;
                const auto it = rec.tiles.find(static_cast<std::int32_t>(num));
                if (it == rec.tiles.end() || it->second.size() < static_cast<std::size_t>(tw * th)) continue;
                Part p{it->second.data(), tr, tc, std::max<std::int64_t>(px.c0, tc * tw),
                       std::min<std::int64_t>(px.c1, tc * tw + tw - 1), std::max<std::int64_t>(px.r0, tr * th),
                       std::min<std::int64_t>(px.r1, tr * th + th - 1)};
                backed += static_cast<std::uint64_t>((p.c_hi - p.c_lo + 1) * (p.r_hi - p.r_lo + 1));
                parts.push_back(p);
            }
        }
        // The window counts in full against what the file decodes to.
        const std::uint64_t pixels = static_cast<std::uint64_t>(w.width) * static_cast<std::uint64_t>(w.height);
        if (pixels - backed > kMaxUnbackedWindowPixels || pixels > decoded_budget(Decoded(rec).stored)) continue;
        w.classes.assign(static_cast<std::size_t>(pixels), 0);
        for (const Part& p : parts) {
            const auto span = static_cast<std::size_t>(p.c_hi - p.c_lo + 1);
            for (std::int64_t r = p.r_lo; r <= p.r_hi; ++r) {
                const std::uint8_t* src = p.tile + (r - p.tr * th) * tw + (p.c_lo - p.tc * tw);
                std::uint8_t* dst = w.classes.data() + (r - px.r0) * w.width + (p.c_lo - px.c0);
                std::memcpy(dst, src, span);
            }
        }
        out.push_back(std::move(w));
    }
    return out;
}

std::uint8_t WorldLoader::cover_class_at(double lat, double lon) const {
    for (const auto& tile : loaded_tiles) {
        if (!tile) continue;
        if (const std::optional<std::uint8_t> c = cover_at(tile->cover, lat, lon)) return *c;
    }
    return 0;
}

}  // namespace kvo
