#pragma once
// Read-only access, by latitude and longitude, to a directory of prebuilt level
// data: the coarse level files ("level1", "level0") and the one-degree detail
// blocks under "blocks". Construction reads only headers and cell tables;
// cells are read on demand, decoded, checked and cached. One object is made per
// directory and shared as a pointer to const: every operation is const and may
// run on any number of threads at once.
//
// All caches of the object (decoded cells and the block readers' results) share
// one mutex, held only to look up, empty or store an entry, never while a file
// is read or a cell decoded. Each thread also keeps a last-hit slot per kind of
// cell, so that neighbouring queries of one row thread skip the lock.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "model/container.hpp"
#include "model/geo.hpp"
#include "model/grid_cells.hpp"
#include "util/mutex.hpp"
#include "model/power_way.hpp"
#include "model/source_credit.hpp"

namespace flatbuffers {
class Verifier;
class Table;
}  // namespace flatbuffers

namespace kvo {

class LevelData {
public:
    using Bytes = world_format::Bytes;

    // One accepted container file.
    struct Layer {
        std::int32_t level = 0;  // 1 or 0 for a level file, 2 for a block file
        std::int32_t id = 0;     // identity in the cell caches
        std::string path;        // UTF-8; opened for every cell read
        std::uint32_t key = 0;
        std::uint16_t schema = 0;
        std::uint16_t variant = 0;
        std::uint8_t kind = 0;
        std::uint8_t cells_per_degree = 0;
        std::int16_t south = 0;
        std::int16_t west = 0;
        std::uint16_t rows = 0;
        std::uint16_t cols = 0;
        std::uint16_t entry_size = 0;
        Bytes meta;
        std::vector<world_format::CellEntry> entries;  // (r, c) at r * cols + c

        // The cell holding (lat, lon); false outside the table or for a
        // non-finite point.
        bool cell_of(double lat, double lon, std::int32_t& row, std::int32_t& col) const;
        // True when (row, col) lies in the table and its entry is stored.
        bool stored(std::int32_t row, std::int32_t col) const;
    };

    // The detail blocks of one layer code.
    struct Blocks {
        std::vector<Layer> files;  // in the order accepted
        std::map<std::pair<int, int>, std::size_t> index;  // (south, west) -> position in files

        // The block of the one-degree cell holding (lat, lon); null when none.
        const Layer* find(double lat, double lon) const;
        bool has(int south, int west) const { return index.count({south, west}) != 0; }
    };

    // A decoded height cell.
    struct Heights {
        std::int32_t rows = 0;
        std::int32_t cols = 0;
        std::vector<std::int32_t> values;  // row 0 south, column 0 west
        float scale = 0.1f;                // metres per stored unit
        bool corner = false;               // placement flag of the file
    };
    using ClassGrid = world_format::ClassGrid;

    // Records of the block readers (in degrees, latitude first).
    using LatLonPoint = std::pair<double, double>;
    using Ring = std::vector<LatLonPoint>;

    struct GroundShape {
        std::int32_t kind = 0;
        std::uint8_t aux = 0;
        std::vector<Ring> rings;
    };
    struct Structure {
        std::uint64_t id = 0;
        std::uint32_t kind = 0;
        double lat = 0.0;
        double lon = 0.0;
        float height = 0.0f;
        float radius = 0.0f;
        std::int32_t denomination = 0;
        std::int32_t roof_colour = -1;
    };
    struct BuildingShape {
        std::uint64_t id = 0;
        std::int32_t kind = 0;
        float height = 0.0f;
        float min_height = 0.0f;
        std::uint8_t levels = 0;
        bool from_pack = false;
        bool aux_flag = false;
        std::vector<Ring> rings;
    };
    struct Road {
        std::uint64_t id = 0;
        std::int32_t kind = 0;
        float width = 0.0f;
        std::uint8_t lanes = 0;
        std::uint8_t surface = 0;
        std::uint8_t service = 0;
        std::int8_t oneway = 0;
        std::int8_t layer = 0;
        bool bridge = false;
        bool tunnel = false;
        bool ramp = false;
        Ring points;
    };
    struct Water {
        std::int32_t kind = 0;
        bool area = false;
        float width = 0.0f;
        std::vector<Ring> parts;
    };
    struct FarBox {
        double lat = 0.0;
        double lon = 0.0;
        std::uint16_t size_a = 0;
        std::uint16_t size_b = 0;
        std::uint16_t size_c = 0;
        std::uint8_t angle = 0;
        std::uint8_t style = 0;
    };

    // Key of a file cell in the caches: (file id, row, col).
    using CellKey = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

    // Cache capacities: a store into a map holding more entries than this
    // empties it first.
    static constexpr std::size_t kLevelHeightCells = 4096;
    static constexpr std::size_t kBlockHeightCells = 64;
    static constexpr std::size_t kLevelClassCells = 256;
    static constexpr std::size_t kBlockClassCells = 24;
    static constexpr std::size_t kFarGrids = 256;

    // Scans `dir` and the program's own data directory (data/world beside the
    // program file). Missing, unreadable or malformed files are left out
    // silently; nothing is thrown for bad data.
    explicit LevelData(const std::string& dir);
    LevelData(const LevelData&) = delete;
    LevelData& operator=(const LevelData&) = delete;
    LevelData(LevelData&&) = delete;
    LevelData& operator=(LevelData&&) = delete;

    // Rows of (layer code, credit text, licence).
    std::vector<std::array<std::string, 3>> credits() const;
    // One line describing what was found.
    std::string summary() const;
    // True when cover-class data exist for the point (a CLS block for its
    // degree, or a stored cell of a CLS level file).
    bool has_block(double lat, double lon) const;

    // Bytes [offset, offset + length) of the file; none when it cannot be
    // opened or the range runs past its end.
    static std::optional<Bytes> read_range(const std::string& path, std::uint64_t offset, std::uint64_t length);
    // Decoded and verified bytes of one cell; none when absent or damaged.
    std::optional<Bytes> read_cell(const Layer& file, std::int32_t row, std::int32_t col) const;

    // Point queries (degrees in, metres above sea level out).
    double height(double lat, double lon) const;        // -10 without data
    double level_height(double lat, double lon) const;  // -10 without data
    std::uint8_t cover_class(double lat, double lon) const;        // 0 without data
    std::uint8_t level_cover_class(double lat, double lon) const;  // 0 without data
    // The three far-building bytes of the FARB block at the point; false (and
    // the outputs untouched) without a usable grid.
    bool class_grid_at(double lat, double lon, std::uint8_t& plane0, std::uint8_t& plane1,
                       std::uint8_t& plane2) const;

    // Helpers of the point queries.
    std::shared_ptr<const Heights> height_cell(const Layer& file, std::int32_t row, std::int32_t col) const;
    double node_height(const Layer& file, std::int64_t x, std::int64_t y, std::int32_t R, std::int32_t C) const;
    double sample_height(const Layer& file, double lat, double lon) const;
    std::shared_ptr<const ClassGrid> class_cell(const Layer& file, std::int32_t row, std::int32_t col) const;
    std::uint8_t sample_class(const Layer& file, double lat, double lon) const;

    // Block readers over a box of degrees (lat_south, lat_north, lon_west,
    // lon_east); each returns new records owned by the caller.
    std::vector<GroundShape> ground_areas(double lat_south, double lat_north, double lon_west,
                                          double lon_east) const;
    std::vector<Structure> structures(double lat_south, double lat_north, double lon_west, double lon_east) const;
    std::vector<PowerWay> power_lines(double lat_south, double lat_north, double lon_west, double lon_east) const;
    std::vector<BuildingShape> buildings(double lat_south, double lat_north, double lon_west,
                                         double lon_east) const;
    std::vector<Road> roads(double lat_south, double lat_north, double lon_west, double lon_east) const;
    std::vector<Water> water(double lat_south, double lat_north, double lon_west, double lon_east,
                             int option) const;
    const Layer* water_level_at(double lat, double lon, std::int32_t& row, std::int32_t& col) const;
    std::vector<FarBox> far_records(double lat_south, double lat_north, double lon_west, double lon_east) const;
    // Verification of one geometry table of a map block inside the verification
    // of its buffer: slot 0 a byte, slots 1 and 2 vectors of 4-byte elements.
    static bool verify_block(flatbuffers::Verifier& verifier, const flatbuffers::Table* geometry);

    // Fixed once the constructor returns.
    std::string dir;
    std::vector<Layer> hgt_levels, watr_levels, cls_levels;  // level 1 first, then level 0
    Blocks hgt_blocks, cls_blocks, watr_blocks, road_blocks, bldg_blocks, powr_blocks, stru_blocks,
        grnd_blocks, farb_blocks, farx_blocks;

    // The one mutex of every cache below.
    mutable Mutex cache_mutex;
    // Decoded cells; null (or, for far grids, an empty grid) marks a cell found absent.
    mutable std::map<CellKey, std::shared_ptr<const Heights>> level_height_cells;
    mutable std::map<CellKey, std::shared_ptr<const Heights>> block_height_cells;
    mutable std::map<CellKey, std::shared_ptr<const ClassGrid>> level_class_cells;
    mutable std::map<CellKey, std::shared_ptr<const ClassGrid>> block_class_cells;
    mutable std::map<CellKey, std::shared_ptr<const ClassGrid>> far_grids;
    // Results of the block readers, per cell.
    mutable std::map<CellKey, std::shared_ptr<const std::vector<BuildingShape>>> building_cache;
    mutable std::map<CellKey, std::shared_ptr<const std::vector<Road>>> road_cache;
    mutable std::map<CellKey, std::shared_ptr<const std::vector<Water>>> water_cache;

    // Identity of this object in the per-thread slots; never reused.
    std::uint64_t serial() const { return serial_; }

private:
    std::uint64_t serial_ = 0;
};

}  // namespace kvo
