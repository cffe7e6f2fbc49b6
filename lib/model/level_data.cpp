/*
 * Opens a directory of level and block containers, keeps their headers and cell tables in memory,
 * and reads single cells from disk on demand. The constructor finds the files and passes each
 * through accept_file, which fills a Layer; the level lists and the Blocks indexes built there are
 * what the lookups, credits and summary work from. Cell bytes are fetched later by read_cell,
 * which takes the offset from the Layer's table and opens the file anew through read_range. Files
 * that are missing or not accepted are passed over silently, so a LevelData with no data at all is
 * a valid result.
 */
#include "model/level_data.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "model/dirs.hpp"

namespace kvo {

namespace fs = std::filesystem;
namespace wf = world_format;

namespace {

// Source of the serial number each LevelData takes when built. It is incremented before use, so
// the first object gets 1, and it is atomic so that objects may be built on several threads.
std::atomic<std::uint64_t> g_serial{0};

bool is_file(const fs::path& p) {
    // The error_code overload makes an unreadable path count as no file instead of throwing out of
    // the constructor.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Floor of a degree value as an int; false for non-finite or far out values.
bool degree_floor(double v, int& out) {
    const double f = std::floor(v);
    // Has to come before the cast, since converting a double that does not fit an int is
    // undefined. Written as a negated range so that NaN fails as well.
    if (!(f >= -1.0e6 && f <= 1.0e6)) return false;
    out = static_cast<int>(f);
    return true;
}

// Reads the container's head in two steps: the fixed-size header tells where the head ends, then
// everything from 0 to that end is read again and parsed. No cell data is loaded. The caller still
// has to set level and id, which do not come from the file.
std::optional<LevelData::Layer> accept_file(const fs::path& p, bool block) {
    const std::string text = p.string();
    auto first = LevelData::read_range(text, 0, wf::kHeaderSize);
    if (!first) return std::nullopt;
    auto end = wf::read_header(*first);
    if (!end) return std::nullopt;
    auto head = LevelData::read_range(text, 0, *end);
    if (!head) return std::nullopt;
    auto c = wf::parse_container(*head);
    if (!c) return std::nullopt;
    if (c->schema != 1) return std::nullopt;
    if (block && c->kind != 2) return std::nullopt;
    LevelData::Layer l;
    l.path = text;
    l.key = c->key;
    l.schema = c->schema;
    l.variant = c->variant;
    l.kind = c->kind;
    l.cells_per_degree = c->cells_per_degree;
    l.south = c->south;
    l.west = c->west;
    l.rows = c->rows;
    l.cols = c->cols;
    l.entry_size = c->entry_size;
    l.meta = std::move(c->meta);
    l.entries = std::move(c->entries);
    return l;
}

// The order of both tables is tied to level_lists and block_lists in the constructor, which are
// indexed by the same k. For blocks the position also goes into the layer id.
const char* const kLevelCodes[3] = {"HGT", "WATR", "CLS"};
const char* const kBlockCodes[10] = {"HGT", "CLS", "WATR", "ROAD", "BLDG", "POWR", "STRU", "GRND", "FARB", "FARX"};

}  // namespace

// Maps a position to its cell, counted from the south-west corner. With south 47 and 8 cells per
// degree, latitude 47.3 gives floor(0.3 * 8) = row 2. The north and east edges are outside: with 8
// rows, latitude 48 gives row 8 and is refused. On false, row and col are left untouched.
bool LevelData::Layer::cell_of(double lat, double lon, std::int32_t& row, std::int32_t& col) const {
    const double r = std::floor((lat - south) * cells_per_degree);
    const double c = std::floor((lon - west) * cells_per_degree);
    // Also false for NaN: every comparison fails.
    if (!(r >= 0 && r < rows && c >= 0 && c < cols)) return false;
    row = static_cast<std::int32_t>(r);
    col = static_cast<std::int32_t>(c);
    return true;
}

bool LevelData::Layer::stored(std::int32_t row, std::int32_t col) const {
    if (row < 0 || col < 0 || row >= rows || col >= cols) return false;
    // Widened before the multiplication so that a large grid cannot overflow 32 bits. An offset of
    // 0 in the table marks a cell that has no data.
    const std::size_t i = static_cast<std::size_t>(row) * cols + static_cast<std::size_t>(col);
    return i < entries.size() && entries[i].offset != 0;
}

// Looks up the block by its south-west corner in whole degrees. Floor rather than truncation
// matters below zero: (-0.5, 12.3) belongs to the corner (-1, 12). The pointer refers into files
// and holds only as long as that vector is unchanged.
const LevelData::Layer* LevelData::Blocks::find(double lat, double lon) const {
    if (index.empty()) return nullptr;
    int a, b;
    if (!degree_floor(lat, a) || !degree_floor(lon, b)) return nullptr;
    auto it = index.find({a, b});
    if (it == index.end() || it->second >= files.size()) return nullptr;
    return &files[it->second];
}

LevelData::LevelData(const std::string& dir_text) : dir(dir_text), serial_(++g_serial) {
    const fs::path root(dir_text);
    fs::path second_root;
    const fs::path prog = program_path();
    if (!prog.empty() && !prog.parent_path().empty()) second_root = prog.parent_path() / "data" / "world";

    std::vector<Layer>* level_lists[3] = {&hgt_levels, &watr_levels, &cls_levels};
    // Level 1 goes first, so it precedes level 0 in each list, and the loops over these lists meet
    // it first.
    for (int n : {1, 0}) {
        const std::string level_dir = "level" + std::to_string(n);
        for (int k = 0; k < 3; ++k) {
            const std::string name = std::string(kLevelCodes[k]) + ".zmb";
            fs::path cand = root / level_dir / name;
            // The fallback beside the program is chosen file by file, and only when the file is
            // absent from the given directory. One that exists there but is not accepted is not
            // replaced. Blocks have no such fallback.
            if (!is_file(cand)) {
                if (second_root.empty()) continue;
                cand = second_root / level_dir / name;
                if (!is_file(cand)) continue;
            }
            auto l = accept_file(cand, false);
            if (!l) continue;
            l->level = n;
            l->id = n;
            level_lists[k]->push_back(std::move(*l));
        }
    }

    const fs::path blocks_dir = root / "blocks";
    std::error_code ec;
    if (!fs::is_directory(blocks_dir, ec)) return;
    std::vector<fs::path> entries;
    {
        fs::directory_iterator it(blocks_dir, ec), end;
        // A listing error ends the loop but keeps the entries gathered so far.
        while (!ec && it != end) {
            entries.push_back(it->path());
            it.increment(ec);
        }
    }
    // Sorted by name, so the block kept for a duplicate corner does not depend
    // on the file system's listing order.
    std::sort(entries.begin(), entries.end());
    Blocks* block_lists[10] = {&hgt_blocks,  &cls_blocks,  &watr_blocks, &road_blocks, &bldg_blocks,
                               &powr_blocks, &stru_blocks, &grnd_blocks, &farb_blocks, &farx_blocks};
    for (const fs::path& e : entries) {
        for (int k = 0; k < 10; ++k) {
            const fs::path cand = e / (std::string(kBlockCodes[k]) + ".zmb");
            if (!is_file(cand)) continue;
            auto l = accept_file(cand, true);
            if (!l) continue;
            Blocks& b = *block_lists[k];
            const std::size_t pos = b.files.size();
            l->level = 2;
            // For STRU, k is 6, so its third file gets 7 * 10000 + 2 = 70002. Block ids start at
            // 10000 and so stay clear of the level ids 0 and 1; the building cache uses this id in
            // its keys.
            l->id = (k + 1) * 10000 + static_cast<std::int32_t>(pos);
            // For a repeated corner the later name wins. The earlier file stays in files and is
            // still counted by summary, but neither find nor walk_box reaches it any more.
            b.index[{l->south, l->west}] = pos;
            b.files.push_back(std::move(*l));
        }
    }
}

std::vector<std::array<std::string, 3>> LevelData::credits() const {
    // One height, road or building block is enough to change the heights credit and to add the OSM
    // row below.
    const bool detail = !hgt_blocks.files.empty() || !road_blocks.files.empty() || !bldg_blocks.files.empty();
    std::vector<std::array<std::string, 3>> rows;
    if (detail) {
        rows.push_back({"HGT",
                        "Heights: NOAA NCEI ETOPO 2022; Copernicus DEM GLO-30 \u00a9 DLR e.V. 2010-2014 and \u00a9 "
                        "Airbus Defence and Space GmbH 2014-2018, provided under COPERNICUS by the European Union "
                        "and ESA",
                        "Copernicus DEM licence"});
    } else {
        rows.push_back({"HGT", "Heights: NOAA NCEI ETOPO 2022", "public domain"});
    }
    if (!cls_levels.empty() || !cls_blocks.files.empty()) {
        rows.push_back({"CLS",
                        "Land cover: \u00a9 ESA WorldCover project 2021 / Contains modified Copernicus Sentinel data "
                        "(2021) processed by ESA WorldCover consortium",
                        "CC BY 4.0"});
    }
    if (detail) {
        rows.push_back({"OSM",
                        "Roads, water, buildings, land use, power lines: \u00a9 OpenStreetMap contributors; building "
                        "outlines also from Microsoft Global ML Building Footprints",
                        "ODbL 1.0"});
    }
    rows.push_back({"WATR", "Coasts, lakes, rivers: Natural Earth", "public domain"});
    rows.push_back({"KOPP", "Climate zones: Beck et al. 2023 (K\u00f6ppen-Geiger maps)", "CC BY 4.0"});
    rows.push_back({"LITH", "Rock types: GLiM (Hartmann & Moosdorf 2012)", "CC BY 3.0"});
    return rows;
}

std::string LevelData::summary() const {
    std::string s = "levels " + dir + ":";
    const std::pair<const Blocks*, const char*> counted[] = {
        {&hgt_blocks, " block(s) heights"},   {&cls_blocks, " block(s) cover"},
        {&watr_blocks, " block(s) water"},    {&road_blocks, " block(s) roads"},
        {&bldg_blocks, " block(s) buildings"}, {&powr_blocks, " block(s) power"},
        {&stru_blocks, " block(s) landmarks"}};
    // With dir "world", three height blocks and both height levels the text becomes "levels world:
    // 3 block(s) heights L1 heights L0 heights".
    for (const auto& [b, label] : counted) {
        if (b->files.empty()) continue;
        s += ' ';
        s += std::to_string(b->files.size());
        s += label;
    }
    for (const Layer& l : hgt_levels) s += " L" + std::to_string(l.level) + " heights";
    for (const Layer& l : watr_levels) s += " L" + std::to_string(l.level) + " water";
    for (const Layer& l : cls_levels) s += " L" + std::to_string(l.level) + " cover";
    if (hgt_levels.empty() && watr_levels.empty() && cls_levels.empty()) s += " none";
    return s;
}

bool LevelData::has_block(double lat, double lon) const {
    // Only land cover is consulted. A class block counts by its corner alone, whereas a level must
    // actually store the cell at this position.
    if (cls_blocks.find(lat, lon)) return true;
    for (const Layer& l : cls_levels) {
        std::int32_t r, c;
        if (l.cell_of(lat, lon, r, c) && l.stored(r, c)) return true;
    }
    return false;
}

// Reads exactly length bytes or returns nothing; a short result is never passed on. A length of 0
// within the file gives an empty buffer, not a failure.
std::optional<LevelData::Bytes> LevelData::read_range(const std::string& path, std::uint64_t offset,
                                                      std::uint64_t length) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on every return below, and also if allocating the buffer throws.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The range is checked against the file before any buffer is allocated.
    if (offset > size || length > size - offset) return std::nullopt;
    Bytes out(static_cast<std::size_t>(length));
    std::uint64_t done = 0;
    while (done < length) {
        // One pread may deliver less than asked, so the loop moves on by what arrived. A call
        // interrupted by a signal is repeated from the same offset.
        const ssize_t n = ::pread(fd, out.data() + done, static_cast<std::size_t>(length - done),
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return std::nullopt;  // the file shrank under us
        done += static_cast<std::uint64_t>(n);
    }
    return out;
}

std::optional<LevelData::Bytes> LevelData::read_cell(const Layer& file, std::int32_t row, std::int32_t col) const {
    if (row < 0 || col < 0 || row >= file.rows || col >= file.cols) return std::nullopt;
    const std::size_t i = static_cast<std::size_t>(row) * file.cols + static_cast<std::size_t>(col);
    // Guards against a cell table shorter than rows * cols, which the row and column test alone
    // would not catch.
    if (i >= file.entries.size()) return std::nullopt;
    const wf::CellEntry& e = file.entries[i];
    if (e.offset == 0) return std::nullopt;
    auto stored = read_range(file.path, e.offset, e.stored_size);
    if (!stored) return std::nullopt;
    return wf::read_cell(e, *stored);
}

}  // namespace kvo
