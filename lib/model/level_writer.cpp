/*
 * Turns header fields and decoded cells into container files, either in memory or on disk. Every
 * output path starts from the same writer setup, then puts its cells one at a time and serialises
 * at the end. The grid helpers go the other way round: they walk cells and nodes, ask a callback
 * for each value and encode the result, giving a map that can be passed straight to the file
 * writer. Map layers instead keep one open FlatBuffers builder per cell until they are finished.
 */
#include "model/level_writer.hpp"

#include <algorithm>

#include "model/grid_cells.hpp"

namespace kvo::world_format {

namespace fs = std::filesystem;

namespace {

Writer make_writer(const LevelFile& file) {
    Container h;
    h.schema = file.schema;
    h.kind = file.kind;
    h.cells_per_degree = file.cells_per_degree;
    h.south = file.south;
    h.west = file.west;
    h.rows = file.rows;
    h.cols = file.cols;
    h.meta = file.meta;
    return Writer(std::move(h), file.codec, file.level);
}

void write_out(Writer& w, const fs::path& path) {
    fs::create_directories(path.parent_path());
    w.write_file(path);
}

// The cells of a range, each one grid of node values.
template <class Cell>
LevelCells range_cells(const CellRange& range, int nodes, Cell cell) {
    // Both bounds are inclusive, so a range with row1 below row0 gives an empty map.
    LevelCells out;
    const double per_degree = range.cells_per_degree;
    for (int r = range.row0; r <= range.row1; ++r)
        for (int c = range.col0; c <= range.col1; ++c)
            out[{r, c}] = cell([&](int y, int x, double& lat, double& lon) {
                // Nodes sit at the centres of their squares, so neighbouring cells share none.
                // With south 50, 4 cells per degree, 2 nodes, r = 1 and y = 0 this is 50 + (1 +
                // 0.25) / 4 = 50.3125.
                lat = range.south + (r + (y + 0.5) / nodes) / per_degree;
                lon = range.west + (c + (x + 0.5) / nodes) / per_degree;
            });
    return out;
}

}  // namespace

fs::path level_file_path(const fs::path& dir, int level, const std::string& code) {
    return dir / ("level" + std::to_string(level)) / (code + ".zmb");
}

fs::path block_file_path(const fs::path& dir, int south, int west, const std::string& code) {
    return dir / "blocks" / cell_name(static_cast<std::int16_t>(south), static_cast<std::int16_t>(west)) /
           (code + ".zmb");
}

Bytes level_container(const LevelFile& file, const std::vector<LevelCell>& cells) {
    Writer w = make_writer(file);
    for (const LevelCell& c : cells) w.put(c.row, c.col, c.raw);
    return w.write();
}

void write_level_file(const fs::path& path, const LevelFile& file, const std::vector<LevelCell>& cells) {
    Writer w = make_writer(file);
    for (const LevelCell& c : cells) w.put(c.row, c.col, c.raw);
    write_out(w, path);
}

void write_level_file(const fs::path& path, const LevelFile& file, const LevelCells& cells) {
    Writer w = make_writer(file);
    // The map iterates by row, then column, so the order in which cells were inserted does not
    // affect the file.
    for (const auto& [rc, raw] : cells) w.put(rc.first, rc.second, raw);
    write_out(w, path);
}

Bytes height_cell(int rows, int cols, const std::function<std::int32_t(int, int)>& value) {
    HeightGrid g{rows, cols, {}};
    // A negative count would turn into a huge size_t here; clamped to 0 it reserves nothing, and
    // the loops below add nothing.
    g.heights.reserve(static_cast<std::size_t>(std::max(rows, 0)) * static_cast<std::size_t>(std::max(cols, 0)));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) g.heights.push_back(value(r, c));
    return encode_heights(g);
}

Bytes class_cell(int rows, int cols, const std::function<std::uint8_t(int, int)>& value) {
    ClassGrid g{rows, cols, {}};
    g.classes.reserve(static_cast<std::size_t>(std::max(rows, 0)) * static_cast<std::size_t>(std::max(cols, 0)));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) g.classes.push_back(value(r, c));
    return encode_classes(g);
}

LevelCells height_cells(const CellRange& range, int nodes, const std::function<std::int32_t(double, double)>& value) {
    return range_cells(range, nodes, [&](const auto& at) {
        // The inner grid works in node indices; `at` carries the cell's row and column and turns
        // them into degrees for the caller's function.
        return height_cell(nodes, nodes, [&](int y, int x) {
            double lat = 0, lon = 0;
            at(y, x, lat, lon);
            return value(lat, lon);
        });
    });
}

LevelCells class_cells(const CellRange& range, int nodes, const std::function<std::uint8_t(double, double)>& value) {
    return range_cells(range, nodes, [&](const auto& at) {
        return class_cell(nodes, nodes, [&](int y, int x) {
            double lat = 0, lon = 0;
            at(y, x, lat, lon);
            return value(lat, lon);
        });
    });
}

flatbuffers::FlatBufferBuilder& MapLayerWriter::at(Cell cell, std::size_t initial_size) {
    // The builder lives behind a pointer, so the returned reference stays valid while other cells
    // are added. Offsets passed to add() must come from this same cell's builder.
    auto& b = builders_[cell];
    if (!b) b = std::make_unique<flatbuffers::FlatBufferBuilder>(initial_size);
    return *b;
}

}  // namespace kvo::world_format
