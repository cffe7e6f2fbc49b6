#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "util/mutex.hpp"
#include "model/level_data.hpp"
#include "testing/level_fixture.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace lv = zwtest::level;
using kvo::LevelData;

// A file of rows x cols cells with n x n nodes; value(y, x) in metres at the
// file's global node (y, x); `stored(r, c)` picks the cells written.
lv::FileSpec height_file(int cpd, int south, int west, int rows, int cols, int n, double scale, bool corner,
                         const std::function<double(int, int)>& value,
                         const std::function<bool(int, int)>& stored = [](int, int) { return true; }) {
    lv::FileSpec s;
    s.cells_per_degree = static_cast<std::uint8_t>(cpd);
    s.south = static_cast<std::int16_t>(south);
    s.west = static_cast<std::int16_t>(west);
    s.rows = static_cast<std::uint16_t>(rows);
    s.cols = static_cast<std::uint16_t>(cols);
    s.meta = lv::height_meta(static_cast<float>(scale), corner);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            if (!stored(r, c)) continue;
            s.cells.push_back({r, c, lv::height_bytes(n, n, [&](int y, int x) {
                                   return static_cast<std::int32_t>(std::lround(value(r * n + y, c * n + x) / scale));
                               })});
        }
    return s;
}

lv::FileSpec class_file(int cpd, int south, int west, int rows, int cols, int n,
                        const std::function<std::uint8_t(int, int)>& value,
                        const std::function<bool(int, int)>& stored = [](int, int) { return true; }) {
    lv::FileSpec s;
    s.cells_per_degree = static_cast<std::uint8_t>(cpd);
    s.south = static_cast<std::int16_t>(south);
    s.west = static_cast<std::int16_t>(west);
    s.rows = static_cast<std::uint16_t>(rows);
    s.cols = static_cast<std::uint16_t>(cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            if (!stored(r, c)) continue;
            s.cells.push_back({r, c, lv::class_bytes(n, n, [&](int y, int x) { return value(r * n + y, c * n + x); })});
        }
    return s;
}

auto flat(double h) {
    return [h](int, int) { return h; };
}

TEST(LevelHeightNoData, EmptyDirectoryAnswersNoDataValues) {
    LevelData ld(zwtest::temp_dir("lh-empty").string());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto [lat, lon] : {std::pair{47.0, 8.0}, {0.0, 0.0}, {-89.9, 179.9}, {nan, 8.0}, {1e300, -1e300}}) {
        EXPECT_EQ(ld.height(lat, lon), -10.0);
        EXPECT_EQ(ld.level_height(lat, lon), -10.0);
        EXPECT_EQ(ld.cover_class(lat, lon), 0);
        EXPECT_EQ(ld.level_cover_class(lat, lon), 0);
        std::uint8_t a = 7, b = 8, c = 9;
        EXPECT_FALSE(ld.class_grid_at(lat, lon, a, b, c));
        EXPECT_EQ(a + b + c, 24);
    }
    // Non-finite points on a directory with data answer no data as well.
    const fs::path dir = zwtest::temp_dir("lh-nan");
    lv::build_small_level(dir);
    LevelData full(dir.string());
    EXPECT_EQ(full.height(nan, 8.5), -10.0);
    EXPECT_EQ(full.height(47.5, std::numeric_limits<double>::infinity()), -10.0);
    EXPECT_EQ(full.cover_class(nan, nan), 0);
}

// Catmull-Rom reproduces a linear field, so the samples of the fixture's
// level-1 file show the node placement: Y = (lat - 47) * 4 * 8 - 0.5.
TEST(LevelHeightSample, LinearFieldAndHalfNodeOffsets) {
    const fs::path dir = zwtest::temp_dir("lh-linear");
    lv::build_small_level(dir);
    LevelData ld(dir.string());
    for (auto [lat, lon] : {std::pair{47.3, 8.6}, {47.51, 8.26}, {47.9, 8.1}, {47.126, 8.874}}) {
        const double Y = (lat - 47) * 32 - 0.5, X = (lon - 8) * 32 - 0.5;
        EXPECT_NEAR(ld.level_height(lat, lon), lv::SmallLevel::level1_height(Y, X), 1e-4) << lat << " " << lon;
    }
    // Within half a node of the file's southern edge the row below is missing:
    // bilinear over the nodes kept, here the southern node row alone.
    const double lat = 47.005, lon = 8.6;
    const double X = (lon - 8) * 32 - 0.5;
    EXPECT_NEAR(ld.level_height(lat, lon), lv::SmallLevel::level1_height(0, X), 1e-4);
    // Outside the level-1 file the level-0 file answers, and where it has no
    // cell either the no-data height.
    EXPECT_NEAR(ld.level_height(46.5, 7.5), 300.0, 1e-4);  // metres per unit: 0.1 as a float
    EXPECT_EQ(ld.level_height(48.5, 9.5), -10.0);
}

TEST(LevelHeightSample, CornerFlagPlacement) {
    const fs::path dir = zwtest::temp_dir("lh-corner");
    auto field = [](int y, int x) { return 100.0 * y + x; };
    lv::write_level_file(dir, 1, "HGT", height_file(1, 10, 20, 2, 2, 8, 0.5, true, field));
    // Level 0: flat 300 m, to show where level 1 gives nothing.
    lv::write_level_file(dir, 0, "HGT", height_file(1, 10, 20, 2, 2, 8, 0.5, false, flat(300)));
    LevelData ld(dir.string());
    // Western edge of cell (0, 1): X is exactly 8, no half-node shift.
    const double lat = 10.4;
    const double Y = (lat - 10) * 8 - 1;
    EXPECT_NEAR(ld.level_height(lat, 21.0), 100 * Y + 8, 1e-9);
    // Northern edge of cell (0, 0): node row R - 1 = 7 of that cell.
    EXPECT_NEAR(ld.level_height(11.0, 20.5), 100 * 7 + (0.5 * 8), 1e-9);

    // Only cell (1, 0) stored: a point on its southern edge takes its nodes
    // from row 7 of the absent cell (0, 0) with all the weight, so level 1
    // gives NaN and level 0 answers.
    const fs::path dir2 = zwtest::temp_dir("lh-corner2");
    lv::write_level_file(dir2, 1, "HGT",
                         height_file(1, 10, 20, 2, 2, 8, 0.5, true, field, [](int r, int c) { return r == 1 && c == 0; }));
    lv::write_level_file(dir2, 0, "HGT", height_file(1, 10, 20, 2, 2, 8, 0.5, false, flat(300)));
    LevelData ld2(dir2.string());
    EXPECT_TRUE(std::isnan(ld2.sample_height(ld2.hgt_levels[0], 11.0, 20.5)));
    EXPECT_EQ(ld2.level_height(11.0, 20.5), 300.0);
    EXPECT_NEAR(ld2.level_height(11.5, 20.5), 100 * (8 * 1.5 - 1) + 4, 1e-9);
}

// Node columns 1..4 hold 0, 100, 100, 0 (or the reverse): the Catmull-Rom sum
// overshoots the node range and is clamped to it.
TEST(LevelHeightSample, CatmullRomOvershootIsClamped) {
    for (bool hump : {true, false}) {
        const fs::path dir = zwtest::temp_dir("lh-clamp");
        auto field = [hump](int, int x) {
            const bool mid = x == 2 || x == 3;
            return (mid == hump) ? 100.0 : 0.0;
        };
        lv::write_level_file(dir, 0, "HGT", height_file(1, 0, 0, 1, 1, 8, 0.5, false, field));
        LevelData ld(dir.string());
        // X = 8 * lon - 0.5 = 2.5 and 2.25: unclamped 112.5 and 109.375 (hump), below 0 otherwise.
        EXPECT_EQ(ld.level_height(0.5, 3.0 / 8), hump ? 100.0 : 0.0);
        EXPECT_EQ(ld.level_height(0.5, 2.75 / 8), hump ? 100.0 : 0.0);
        for (double X = 1.0; X < 5.0; X += 0.0625) {
            const double h = ld.level_height(0.4, (X + 0.5) / 8);
            EXPECT_GE(h, 0.0);
            EXPECT_LE(h, 100.0);
        }
    }
}

// Node values x^2 (x the global node column), 4 x 4 nodes per cell: with the
// eastern neighbour cell the bicubic sample gives X^2 exactly; without it (or
// with one of another size) the bilinear fallback over the four nearest nodes.
TEST(LevelHeightSample, BilinearFallbackAtMissingNeighbour) {
    struct Case {
        const char* name;
        int east_nodes;  // 0: eastern cell absent
        double X;
        double want;
    };
    const Case cases[] = {
        {"neighbour present", 4, 2.25, 2.25 * 2.25},
        {"neighbour absent", 0, 2.25, 0.75 * 4 + 0.25 * 9},
        {"neighbour of another size", 2, 2.25, 0.75 * 4 + 0.25 * 9},
        {"nearest node absent", 0, 3.25, 9},
        {"on a node, next absent", 0, 3.0, 9},
    };
    for (const Case& c : cases) {
        const fs::path dir = zwtest::temp_dir("lh-bilinear");
        lv::FileSpec s = height_file(1, 0, 0, 1, 2, 4, 1.0, false, [](int, int x) { return double(x) * x; },
                                     [](int, int col) { return col == 0; });
        if (c.east_nodes) {
            const int n = c.east_nodes;
            s.cells.push_back({0, 1, lv::height_bytes(n, n, [n](int, int x) { return (n + x) * (n + x); })});
        }
        lv::write_level_file(dir, 0, "HGT", s);
        LevelData ld(dir.string());
        // Y = 1.5: node rows 0..3 all inside the cell.
        EXPECT_NEAR(ld.level_height(0.5, (c.X + 0.5) / 4), c.want, 1e-9) << c.name;
    }
}

TEST(LevelHeightBlend, OpenBlockEdgesFadeIntoLevelHeights) {
    // A flat 200 m block and no level files: w = -10.
    const fs::path dir = zwtest::temp_dir("lh-blend");
    lv::write_block_file(dir, "b", "HGT", height_file(2, 47, 8, 2, 2, 16, 0.5, false, flat(200)));
    LevelData ld(dir.string());
    EXPECT_EQ(ld.height(47.0, 8.5), -10.0);
    EXPECT_EQ(ld.height(47.5, 8.5), 200.0);
    EXPECT_NEAR(ld.height(47.0 + 250.0 / 110540, 8.5), (200.0 - 10) / 2, 1e-6);
    const double lat = 47.5, lon = 9.0 - 100.0 / (111320 * std::cos(lat * 3.14159265358979 / 180));
    const double s = 0.2 * 0.2 * (3 - 2 * 0.2);
    EXPECT_NEAR(ld.height(lat, lon), -10 * (1 - s) + s * 200, 1e-6);

    // With the fixture's level files the edge takes the level height.
    const fs::path dir2 = zwtest::temp_dir("lh-blend2");
    lv::build_small_level(dir2);
    LevelData ld2(dir2.string());
    EXPECT_EQ(ld2.height(47.5, 8.0), ld2.level_height(47.5, 8.0));
    const double la = 47.0 + 250.0 / 110540;
    EXPECT_NEAR(ld2.height(la, 8.5), 0.5 * ld2.level_height(la, 8.5) + 0.5 * 200, 1e-4);

    // Blocks on all four sides: the block's own sample even 1 m from an edge
    // (the diagonal neighbours are missing).
    const fs::path dir3 = zwtest::temp_dir("lh-blend3");
    lv::write_block_file(dir3, "c", "HGT", height_file(1, 47, 8, 1, 1, 4, 0.5, false, flat(200)));
    int k = 0;
    for (auto [a, b] : {std::pair{46, 8}, {48, 8}, {47, 7}, {47, 9}})
        lv::write_block_file(dir3, "n" + std::to_string(k++), "HGT", height_file(1, a, b, 1, 1, 4, 0.5, false, flat(100)));
    LevelData ld3(dir3.string());
    EXPECT_EQ(ld3.height(47.0 + 1.0 / 110540, 8.5), 200.0);
    EXPECT_EQ(ld3.height(47.999, 8.9999), 200.0);
    EXPECT_EQ(ld3.height(46.5, 8.5), 100.0);

    // A block cell that is absent: the level height there.
    const fs::path dir4 = zwtest::temp_dir("lh-blend4");
    lv::write_block_file(dir4, "b", "HGT",
                         height_file(2, 47, 8, 2, 2, 8, 0.5, false, flat(200), [](int r, int c) { return r + c < 2; }));
    lv::write_level_file(dir4, 0, "HGT", height_file(1, 47, 8, 1, 1, 4, 0.5, false, flat(300)));
    LevelData ld4(dir4.string());
    EXPECT_EQ(ld4.height(47.75, 8.75), 300.0);
    EXPECT_EQ(ld4.height(47.6, 8.6), 300.0);
    EXPECT_EQ(ld4.height(47.25, 8.5), 200.0);
}

TEST(LevelHeightCover, BlockAndLevelClasses) {
    const fs::path dir = zwtest::temp_dir("lh-cover");
    lv::build_small_level(dir);
    LevelData ld(dir.string());
    EXPECT_EQ(ld.cover_class(47.25, 8.25), 50);        // block cell of class 50
    EXPECT_EQ(ld.cover_class(47.25, 8.75), 30);        // block class 0: level 1 asked
    EXPECT_EQ(ld.cover_class(47.75, 8.75), 30);        // block cell absent
    EXPECT_EQ(ld.level_cover_class(47.25, 8.25), 30);  // levels alone
    EXPECT_EQ(ld.cover_class(46.5, 7.5), 10);          // outside level 1: level 0
    EXPECT_EQ(ld.cover_class(49.5, 7.5), 0);

    // A level-1 vote over nodes of class 0 gives 0: level 0 answers. A block
    // cell that is not square is skipped.
    const fs::path dir2 = zwtest::temp_dir("lh-cover2");
    lv::write_level_file(dir2, 1, "CLS", class_file(1, 10, 10, 1, 1, 8, [](int, int) { return 0; }));
    lv::write_level_file(dir2, 0, "CLS", class_file(1, 10, 10, 1, 1, 4, [](int, int) { return 20; }));
    lv::FileSpec odd;
    odd.south = 10;
    odd.west = 10;
    odd.cells.push_back({0, 0, lv::class_bytes(8, 4, [](int, int) { return 60; })});
    lv::write_block_file(dir2, "b", "CLS", odd);
    LevelData ld2(dir2.string());
    EXPECT_EQ(ld2.level_cover_class(10.5, 10.5), 20);
    EXPECT_EQ(ld2.cover_class(10.5, 10.5), 20);
}

TEST(LevelHeightCover, VoteFollowsTheNearestNodes) {
    // 16 x 16 nodes, class 40 west of node column 8, 60 east of it. The warp
    // moves a point by at most about 1.5 nodes and the vote reaches 1.35 nodes.
    const fs::path dir = zwtest::temp_dir("lh-vote");
    lv::write_block_file(dir, "b", "CLS", class_file(1, 20, 30, 1, 1, 16, [](int, int x) { return x < 8 ? 40 : 60; }));
    LevelData ld(dir.string());
    int west = 0, east = 0, other = 0;
    for (double la = 20.2; la < 20.8; la += 0.01) {
        for (double lo : {30.15, 30.2, 30.3}) (ld.cover_class(la, lo) == 40 ? west : other)++;
        for (double lo : {30.7, 30.8, 30.85}) (ld.cover_class(la, lo) == 60 ? east : other)++;
    }
    EXPECT_EQ(other, 0);
    EXPECT_GT(west, 0);
    EXPECT_GT(east, 0);
    // Near the border both classes occur along a line of latitude.
    bool saw40 = false, saw60 = false;
    for (double la = 20.05; la < 20.95; la += 0.002) {
        const auto c = ld.cover_class(la, 30.5);
        saw40 |= c == 40;
        saw60 |= c == 60;
    }
    EXPECT_TRUE(saw40 && saw60);
}

TEST(LevelHeightFarGrid, ClassGridAt) {
    const fs::path dir = zwtest::temp_dir("lh-farb");
    lv::build_small_level(dir);
    LevelData ld(dir.string());
    std::uint8_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(ld.class_grid_at(47.3, 8.6, a, b, c));  // q = 1, e = 2
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 112);
    EXPECT_EQ(c, 212);
    ASSERT_TRUE(ld.class_grid_at(47.99999, 8.0, a, b, c));  // q = 3, e = 0
    EXPECT_EQ(a, 30);
    EXPECT_EQ(b, 130);
    EXPECT_EQ(c, 230);
    EXPECT_FALSE(ld.class_grid_at(46.5, 8.5, a, b, c));

    for (int cols : {32, 48}) {
        const fs::path d = zwtest::temp_dir("lh-farb2");
        lv::FileSpec s;
        s.south = 1;
        s.west = 2;
        s.cells.push_back({0, 0, lv::class_bytes(16, cols, [](int q, int col) { return std::uint8_t(q * 3 + col); })});
        lv::write_block_file(d, "f", "FARB", s);
        LevelData far(d.string());
        a = b = c = 255;
        const bool ok = far.class_grid_at(1.5, 2.25, a, b, c);  // q = 8, e = 4
        if (cols == 32) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(a, 255);
        } else {
            ASSERT_TRUE(ok);
            EXPECT_EQ(a, 8 * 3 + 4);
            EXPECT_EQ(b, 8 * 3 + 16 + 4);
            EXPECT_EQ(c, 8 * 3 + 32 + 4);
        }
    }
}

// Every cache keeps its capacity plus one entry; the next store empties it.
TEST(LevelHeightCache, CapacitiesAndWholeEmptying) {
    const fs::path dir = zwtest::temp_dir("lh-cache");
    lv::FileSpec lh = height_file(100, 0, 0, 70, 70, 4, 0.5, false, flat(50), [](int r, int c) { return r == 0 && c == 0; });
    lv::write_level_file(dir, 0, "HGT", lh);
    lv::write_level_file(dir, 0, "CLS", class_file(17, 0, 0, 17, 17, 2, [](int, int) { return 10; },
                                                   [](int r, int) { return r == 0; }));
    lv::write_block_file(dir, "b", "HGT", height_file(10, 5, 5, 10, 10, 2, 0.5, false, flat(1)));
    lv::write_block_file(dir, "b", "CLS", class_file(6, 5, 5, 6, 6, 2, [](int, int) { return 10; }));
    lv::FileSpec farb;
    farb.cells_per_degree = 17;
    farb.rows = farb.cols = 17;
    farb.south = farb.west = 5;
    lv::write_block_file(dir, "b", "FARB", farb);
    LevelData ld(dir.string());

    auto size_of = [&](const auto& map) {
        kvo::MutexLock lock(ld.cache_mutex);
        return map.size();
    };
    struct Case {
        const char* name;
        std::size_t capacity;
        std::function<void(int)> touch;  // looks up distinct cell number i
        std::function<std::size_t()> size;
    };
    const std::vector<Case> cases = {
        {"level heights", 4096, [&](int i) { ld.height_cell(ld.hgt_levels[0], i / 70, i % 70); },
         [&] { return size_of(ld.level_height_cells); }},
        {"block heights", 64, [&](int i) { ld.height_cell(ld.hgt_blocks.files[0], i / 10, i % 10); },
         [&] { return size_of(ld.block_height_cells); }},
        {"level classes", 256, [&](int i) { ld.class_cell(ld.cls_levels[0], i / 17, i % 17); },
         [&] { return size_of(ld.level_class_cells); }},
        {"block classes", 24, [&](int i) { ld.class_cell(ld.cls_blocks.files[0], i / 6, i % 6); },
         [&] { return size_of(ld.block_class_cells); }},
        {"far grids", 256,
         [&](int i) {
             std::uint8_t a, b, c;
             ld.class_grid_at(5 + (i / 17 + 0.5) / 17, 5 + (i % 17 + 0.5) / 17, a, b, c);
         },
         [&] { return size_of(ld.far_grids); }},
    };
    for (const Case& c : cases) {
        const int cap = static_cast<int>(c.capacity);
        for (int i = 0; i <= cap; ++i) c.touch(i);
        EXPECT_EQ(c.size(), c.capacity + 1) << c.name;
        c.touch(0);  // a hit stores nothing
        EXPECT_EQ(c.size(), c.capacity + 1) << c.name;
        c.touch(cap + 1);
        EXPECT_EQ(c.size(), 1u) << c.name;
    }

    // Cells are read again once dropped: with the file gone, a cached cell
    // still answers until the cache is emptied.
    const fs::path dir2 = zwtest::temp_dir("lh-cache2");
    const fs::path f = lv::write_level_file(dir2, 0, "HGT", lh);
    LevelData ld2(dir2.string());
    EXPECT_EQ(ld2.level_height(0.005, 0.005), 50.0);
    fs::remove(f);
    ld2.level_height(0.5, 0.5);  // another cell, so the thread's slot lets go
    EXPECT_EQ(ld2.level_height(0.005, 0.005), 50.0);
    for (int i = 2; i < 4200; ++i) ld2.height_cell(ld2.hgt_levels[0], i / 70, i % 70);
    EXPECT_EQ(ld2.level_height(0.005, 0.005), -10.0);
}

// A thread's last-hit slot never answers for another object, not even for one
// made at the address of an object already destroyed.
TEST(LevelHeightCache, SlotsBelongToTheirObject) {
    const fs::path a = zwtest::temp_dir("lh-slot-a"), b = zwtest::temp_dir("lh-slot-b");
    lv::write_block_file(a, "x", "HGT", height_file(1, 5, 5, 1, 1, 4, 0.5, false, flat(100)));
    lv::write_block_file(b, "x", "HGT", height_file(1, 5, 5, 1, 1, 4, 0.5, false, flat(200)));
    for (int round = 0; round < 3; ++round) {
        auto la = std::make_unique<LevelData>(a.string());
        EXPECT_EQ(la->sample_height(la->hgt_blocks.files[0], 5.5, 5.5), 100.0);
        la.reset();
        auto lb = std::make_unique<LevelData>(b.string());
        EXPECT_EQ(lb->sample_height(lb->hgt_blocks.files[0], 5.5, 5.5), 200.0);
    }
    LevelData x(a.string()), y(b.string());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(x.sample_height(x.hgt_blocks.files[0], 5.5, 5.5), 100.0);
        EXPECT_EQ(y.sample_height(y.hgt_blocks.files[0], 5.5, 5.5), 200.0);
    }
}

// Many threads on one object give the answers of one thread, while the small
// block caches are emptied again and again under them.
TEST(LevelHeightThreads, ConcurrentQueriesMatchOneThread) {
    const fs::path dir = zwtest::temp_dir("lh-threads");
    lv::build_small_level(dir);
    auto wave = [](int y, int x) { return 500 + 40 * std::sin(y * 0.37) + 25 * std::cos(x * 0.21) + (y * x) % 7; };
    lv::write_block_file(dir, "S10E010", "HGT", height_file(10, 10, 10, 10, 10, 8, 0.5, false, wave));
    lv::write_block_file(dir, "S10E010", "CLS",
                         class_file(8, 10, 10, 8, 8, 8, [](int y, int x) { return std::uint8_t(10 * (1 + (y / 5 + x / 3) % 9)); }));
    constexpr int N = 120;
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            pts.push_back({46.8 + 1.4 * i / N, 7.8 + 1.4 * j / N});
            pts.push_back({10.0 + 0.9999 * i / N, 10.0 + 0.9999 * j / N});
        }
    struct Answer {
        double h;
        std::uint8_t cls;
        std::uint8_t far[3];
        bool far_ok;
        bool operator==(const Answer& o) const {
            return std::memcmp(&h, &o.h, sizeof h) == 0 && cls == o.cls && far_ok == o.far_ok &&
                   (!far_ok || std::memcmp(far, o.far, 3) == 0);
        }
    };
    auto ask = [&](const LevelData& ld, std::size_t k) {
        Answer a{};
        a.h = ld.height(pts[k].first, pts[k].second);
        a.cls = ld.cover_class(pts[k].first, pts[k].second);
        a.far_ok = ld.class_grid_at(pts[k].first, pts[k].second, a.far[0], a.far[1], a.far[2]);
        return a;
    };
    std::vector<Answer> want(pts.size());
    {
        LevelData one(dir.string());
        for (std::size_t k = 0; k < pts.size(); ++k) want[k] = ask(one, k);
    }
    auto shared = std::make_shared<const LevelData>(dir.string());
    constexpr int T = 8;
    std::vector<int> bad(T, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < T; ++t)
        ts.emplace_back([&, t] {
            // Each thread walks the points from another start and stride.
            const std::size_t n = pts.size();
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t k = (static_cast<std::size_t>(t) * 7919 + i * (t % 2 ? 1 : n - 1)) % n;
                if (!(ask(*shared, k) == want[k])) ++bad[t];
            }
        });
    for (auto& t : ts) t.join();
    for (int t = 0; t < T; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
