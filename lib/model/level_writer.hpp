#pragma once
// Writes what LevelData (level_data.hpp) reads: container files of a
// level-data directory, at "level<N>/<CODE>.zmb" for the coarse level files
// and "blocks/<degree>/<CODE>.zmb" for the one-degree detail blocks, with
// their height and class cells and their map layers (one FlatBuffers buffer
// per cell). For the programs that make level data offline (the sample
// world, test fixtures, seeds, benchmarks); plain functions, no shared state.
//
// Cells are put in the order given, so the same input always gives the same
// bytes. Errors are the container writer's (container.hpp, grid_cells.hpp)
// and std::filesystem::filesystem_error when a file or folder cannot be made.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "model/container.hpp"

namespace kvo::world_format {

// One container file's header fields and how its cells are stored.
struct LevelFile {
    std::uint16_t schema = 1;
    std::uint8_t kind = 2;  // 1 for a level file, 2 for a block
    std::uint8_t cells_per_degree = 1;
    std::int16_t south = 0;
    std::int16_t west = 0;
    std::uint16_t rows = 1;
    std::uint16_t cols = 1;
    Bytes meta;
    std::uint8_t codec = 1;  // 0 plain, 1 zlib, 2 zstd
    int level = 3;           // zstd's level (zlib always uses 9)
};

struct LevelCell {
    int row = 0;  // from the south
    int col = 0;  // from the west
    Bytes raw;    // decoded cell bytes
};

// Cells by (row, column), put row by row.
using LevelCells = std::map<std::pair<int, int>, Bytes>;

// dir/level<level>/<code>.zmb
std::filesystem::path level_file_path(const std::filesystem::path& dir, int level, const std::string& code);
// dir/blocks/<cell_name(south, west)>/<code>.zmb
std::filesystem::path block_file_path(const std::filesystem::path& dir, int south, int west,
                                      const std::string& code);

// The whole container in memory.
Bytes level_container(const LevelFile& file, const std::vector<LevelCell>& cells);
// Writes the container at `path`, making its folders first.
void write_level_file(const std::filesystem::path& path, const LevelFile& file, const std::vector<LevelCell>& cells);
void write_level_file(const std::filesystem::path& path, const LevelFile& file, const LevelCells& cells);

// A height cell of rows x cols stored units (value(row, col)), and a class cell.
Bytes height_cell(int rows, int cols, const std::function<std::int32_t(int, int)>& value);
Bytes class_cell(int rows, int cols, const std::function<std::uint8_t(int, int)>& value);

// The cells rows row0..row1, columns col0..col1 (inclusive) of a degree
// split into `cells_per_degree` a side, each `nodes` x `nodes` values; node
// (y, x) of cell (r, c) lies at latitude
// south + (r + (y + 0.5) / nodes) / cells_per_degree, and the longitude
// likewise. `value(lat, lon)` gives the stored unit or the class there.
struct CellRange {
    int south = 0;
    int west = 0;
    int cells_per_degree = 1;
    int row0 = 0, row1 = 0, col0 = 0, col1 = 0;
};
LevelCells height_cells(const CellRange& range, int nodes, const std::function<std::int32_t(double, double)>& value);
LevelCells class_cells(const CellRange& range, int nodes, const std::function<std::uint8_t(double, double)>& value);

// The features of one map layer gathered per cell; finish() closes each
// cell's buffer with its root table and file identifier.
class MapLayerWriter {
public:
    using Cell = std::pair<int, int>;

    // The builder of a cell's buffer (made on first use; `initial_size` is
    // only its first allocation).
    flatbuffers::FlatBufferBuilder& at(Cell cell, std::size_t initial_size = 1024);
    void add(Cell cell, flatbuffers::Offset<void> feature) { features_[cell].push_back(feature); }

    // make_root(builder, vector of the cell's features) gives the root table.
    template <class Feature, class MakeRoot>
    LevelCells finish(const char* ident, MakeRoot make_root) {
        LevelCells out;
        for (auto& [cell, fbb] : builders_) {
            const auto vec = fbb->CreateVector(features_[cell]);
            const flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<Feature>>> typed(vec.o);
            fbb->Finish(make_root(*fbb, typed), ident);
            out[cell] = Bytes(fbb->GetBufferPointer(), fbb->GetBufferPointer() + fbb->GetSize());
        }
        return out;
    }

private:
    std::map<Cell, std::unique_ptr<flatbuffers::FlatBufferBuilder>> builders_;
    std::map<Cell, std::vector<flatbuffers::Offset<void>>> features_;
};

}  // namespace kvo::world_format
