/*
 * Writes container files of height and class cells below a directory the caller names, and builds
 * the standard small data set from them. The cell helpers turn a per-node function into bytes, a
 * FileSpec collects those cells with the grid they lie on, and both path helpers end in
 * write_container and return the path written. build_small_level gives each file its own scope and
 * a new FileSpec, so settings do not carry over and fields left out keep their defaults.
 */
#include "testing/level_fixture.hpp"

#include "model/grid_cells.hpp"
#include "model/level_writer.hpp"

namespace zwtest::level {

wf::Bytes height_meta(float scale, bool corner) { return wf::height_meta(scale, corner ? 1 : 0); }

wf::Bytes height_bytes(int rows, int cols, const std::function<std::int32_t(int, int)>& value) {
    return wf::height_cell(rows, cols, value);
}

wf::Bytes class_bytes(int rows, int cols, const std::function<std::uint8_t(int, int)>& value) {
    return wf::class_cell(rows, cols, value);
}

void write_container(const std::filesystem::path& file, const FileSpec& spec) {
    // The spec goes in twice: as the LevelFile it derives from, and its cells apart, since the
    // derived type adds them.
    wf::write_level_file(file, spec, spec.cells);
}

std::filesystem::path write_level_file(const std::filesystem::path& dir, int level, const std::string& code,
                                       const FileSpec& spec) {
    auto p = wf::level_file_path(dir, level, code);
    write_container(p, spec);
    return p;
}

std::filesystem::path write_block_file(const std::filesystem::path& dir, const std::string& sub,
                                       const std::string& code, const FileSpec& spec) {
    auto p = dir / "blocks" / sub / (code + ".zmb");
    write_container(p, spec);
    return p;
}

void build_small_level(const std::filesystem::path& dir) {
    {
        FileSpec s;
        s.kind = 1;
        s.cells_per_degree = 4;
        s.south = 47;
        s.west = 8;
        s.rows = 4;
        s.cols = 4;
        s.meta = height_meta();
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                s.cells.push_back({r, c, height_bytes(8, 8, [&](int y, int x) {
                                       // Cell and in-cell node join into the file-wide node, so
                                       // heights run on across cell borders. Cell (1, 2), node (3,
                                       // 5) is node (11, 21): 400 + 11 + 42 = 453 m, stored as
                                       // 4530 at scale 0.1.
                                       return static_cast<std::int32_t>(
                                           10 * SmallLevel::level1_height(r * 8 + y, c * 8 + x));
                                   })});
        write_level_file(dir, 1, "HGT", s);
    }
    {
        FileSpec s;
        s.kind = 1;
        s.south = 46;
        s.west = 7;
        s.rows = 3;
        s.cols = 3;
        s.meta = height_meta();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                if (!(r == 2 && c == 2)) s.cells.push_back({r, c, height_bytes(4, 4, [](int, int) { return 3000; })});
        write_level_file(dir, 0, "HGT", s);
    }
    {
        FileSpec s;
        s.kind = 1;
        s.south = 47;
        s.west = 8;
        s.cells.push_back({0, 0, class_bytes(8, 8, [](int, int) { return 30; })});
        write_level_file(dir, 1, "CLS", s);
    }
    {
        FileSpec s;
        s.kind = 1;
        s.south = 46;
        s.west = 7;
        s.rows = 3;
        s.cols = 3;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) s.cells.push_back({r, c, class_bytes(4, 4, [](int, int) { return 10; })});
        write_level_file(dir, 0, "CLS", s);
    }
    {
        FileSpec s;
        s.cells_per_degree = 2;
        s.south = 47;
        s.west = 8;
        s.rows = 2;
        s.cols = 2;
        s.meta = height_meta();
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) s.cells.push_back({r, c, height_bytes(16, 16, [](int, int) { return 2000; })});
        write_block_file(dir, "N47E008", "HGT", s);
    }
    {
        FileSpec s;
        s.cells_per_degree = 2;
        s.south = 47;
        s.west = 8;
        s.rows = 2;
        s.cols = 2;
        s.cells.push_back({0, 0, class_bytes(8, 8, [](int, int) { return 50; })});
        // These zeros are stored cells, while cell (1, 1) has no entry at all, so the file holds
        // both cases.
        s.cells.push_back({0, 1, class_bytes(8, 8, [](int, int) { return 0; })});
        s.cells.push_back({1, 0, class_bytes(8, 8, [](int, int) { return 0; })});
        write_block_file(dir, "N47E008", "CLS", s);
    }
    {
        FileSpec s;
        s.south = 47;
        s.west = 8;
        s.cells.push_back({0, 0, class_bytes(4, 12, [](int q, int col) {
                               // col / 4 picks the plane and col % 4 the column in it: q 2, col 9
                               // gives 200 + 20 + 1 = 221. The largest value, 233 at q 3, col 11,
                               // still fits a byte; a fourth plane would not.
                               return static_cast<std::uint8_t>(100 * (col / 4) + 10 * q + col % 4);
                           })});
        write_block_file(dir, "N47E008", "FARB", s);
    }
}

}  // namespace zwtest::level
