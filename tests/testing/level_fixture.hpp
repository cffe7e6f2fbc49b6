#pragma once
// Builds small level-data directories at test time with the container writer:
// level files ("level1"/"level0") and detail blocks ("blocks"/<name>/).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/container.hpp"
#include "model/level_writer.hpp"

namespace zwtest::level {

namespace wf = kvo::world_format;

using Cell = wf::LevelCell;  // decoded cell bytes (a height or class cell, or anything)

// One container file. Blocks need kind 2; level files take any kind.
struct FileSpec : wf::LevelFile {
    std::vector<Cell> cells;
};

// Height container metadata (metres per stored unit, placement flag).
wf::Bytes height_meta(float scale = 0.1f, bool corner = false);

// A height cell of rows x cols stored units, value(r, c) at node (r, c).
wf::Bytes height_bytes(int rows, int cols, const std::function<std::int32_t(int, int)>& value);
// A class cell of rows x cols bytes.
wf::Bytes class_bytes(int rows, int cols, const std::function<std::uint8_t(int, int)>& value);

void write_container(const std::filesystem::path& file, const FileSpec& spec);
// dir/level<N>/<code>.zmb
std::filesystem::path write_level_file(const std::filesystem::path& dir, int level, const std::string& code,
                                       const FileSpec& spec);
// dir/blocks/<sub>/<code>.zmb
std::filesystem::path write_block_file(const std::filesystem::path& dir, const std::string& sub,
                                       const std::string& code, const FileSpec& spec);

// The standard small directory:
// - level1/HGT.zmb: 47..48 N, 8..9 E, 4 cells per degree (4 x 4 cells, all
//   stored), 8 x 8 nodes per cell, scale 0.1, no corner flag; node (y, x) of
//   the file's global node grid holds 400 + y + 2x metres (stored units x10).
// - level0/HGT.zmb: 46..49 N, 7..10 E, 1 cell per degree, 4 x 4 nodes, all
//   300 m; the cell of 48 N 9 E (row 2, col 2) is left absent.
// - level1/CLS.zmb: 47..48 N, 8..9 E, 1 cell, 8 x 8 nodes, all class 30.
// - level0/CLS.zmb: 46..49 N, 7..10 E, 1 cell per degree, 4 x 4, all class 10.
// - blocks/N47E008/HGT.zmb: 47 N 8 E, 2 cells per degree, 16 x 16 nodes, all
//   stored, all 200 m.
// - blocks/N47E008/CLS.zmb: 2 cells per degree, 8 x 8 nodes; classes 50 in
//   the cell (0, 0), 0 elsewhere (cells (1, 1) absent).
// - blocks/N47E008/FARB.zmb: 1 cell, a 4 x 12 grid of three planes: plane p
//   at node (q, e) holds 100 * p + 10 * q + e.
struct SmallLevel {
    static constexpr double kBlockHeight = 200.0;
    static constexpr double kLevel0Height = 300.0;
    static double level1_height(double y, double x) { return 400.0 + y + 2.0 * x; }
};
void build_small_level(const std::filesystem::path& dir);

}  // namespace zwtest::level
