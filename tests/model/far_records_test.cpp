#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model/far_records.hpp"
#include "model/level_data.hpp"
#include "testing/level_fixture.hpp"
#include "testing/test_support.hpp"

namespace {

namespace lv = zwtest::level;
using Bytes = kvo::world_format::Bytes;

struct Item {
    std::uint16_t x, y, a, b, c;
    std::uint8_t angle, style;
};

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A FARX cell claiming `count` items (the number stored by default).
Bytes far_cell(const std::vector<Item>& items, long count = -1) {
    Bytes b;
    const auto n = static_cast<std::uint32_t>(count < 0 ? static_cast<long>(items.size()) : count);
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    for (const Item& it : items) {
        put16(b, it.x);
        put16(b, it.y);
        put16(b, it.a);
        put16(b, it.b);
        put16(b, it.c);
        b.push_back(it.angle);
        b.push_back(it.style);
    }
    return b;
}

TEST(FarRecordCell, LengthRules) {
    const Item one{1, 2, 3, 4, 5, 6, 7};
    struct Case {
        const char* name;
        Bytes cell;
        std::size_t items;
    };
    Bytes short_cell = far_cell({one});
    short_cell.pop_back();
    Bytes long_cell = far_cell({one});
    long_cell.push_back(0);
    const Case cases[] = {
        {"empty", {}, 0},
        {"three bytes", {1, 0, 0}, 0},
        {"count 0", far_cell({}), 0},
        {"16 bytes, count 1", far_cell({one}), 1},
        {"16 bytes, count 2", far_cell({one}, 2), 0},
        {"count 1, a byte short", short_cell, 0},
        {"count 1, a byte over", long_cell, 0},
        {"two items", far_cell({one, one}), 2},
        {"count near 2^32 over 16 bytes", far_cell({one}, 0xFFFFFFFFl), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(kvo::parse_far_cell(c.cell).size(), c.items) << c.name;

    const auto got = kvo::parse_far_cell(far_cell({{0x0102, 0xA0B0, 0xFFFF, 0, 0x1234, 255, 0}}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].x, 0x0102);
    EXPECT_EQ(got[0].y, 0xA0B0);
    EXPECT_EQ(got[0].size_a, 0xFFFF);
    EXPECT_EQ(got[0].size_b, 0);
    EXPECT_EQ(got[0].size_c, 0x1234);
    EXPECT_EQ(got[0].angle, 255);
    EXPECT_EQ(got[0].style, 0);
}

// A FARX block at 47 N 8 E with 4 cells per degree: cell (1, 2) holds the
// corner items, cell (0, 0) a damaged cell, cell (2, 2) one item.
class FarRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = zwtest::temp_dir("far_records");
        lv::FileSpec s;
        s.cells_per_degree = 4;
        s.south = 47;
        s.west = 8;
        s.rows = 4;
        s.cols = 4;
        s.cells.push_back({0, 0, far_cell({{9, 9, 9, 9, 9, 9, 9}}, 2)});
        s.cells.push_back({1, 2, far_cell({{0, 0, 10, 20, 30, 40, 50}, {65535, 65535, 1, 2, 3, 255, 0}})});
        s.cells.push_back({2, 2, far_cell({{32768, 0, 7, 7, 7, 7, 7}})});
        lv::write_block_file(dir_, "N47E008", "FARX", s);
        levels_ = new kvo::LevelData(dir_.string());
    }
    static void TearDownTestSuite() {
        delete levels_;
        levels_ = nullptr;
    }
    static inline std::filesystem::path dir_;
    static inline kvo::LevelData* levels_ = nullptr;
};

TEST_F(FarRecords, PositionsExtentsAndWalkOrder) {
    ASSERT_EQ(levels_->farx_blocks.files.size(), 1u);
    const auto boxes = levels_->far_records(47, 48, 8, 9);
    ASSERT_EQ(boxes.size(), 3u);  // the damaged cell gives nothing
    // South-west corner of cell (1, 2) exactly.
    EXPECT_EQ(boxes[0].lat, 47.25);
    EXPECT_EQ(boxes[0].lon, 8.5);
    EXPECT_EQ(boxes[0].size_a, 10);
    EXPECT_EQ(boxes[0].size_b, 20);
    EXPECT_EQ(boxes[0].size_c, 30);
    EXPECT_EQ(boxes[0].angle, 40);
    EXPECT_EQ(boxes[0].style, 50);
    // Just inside the north-east corner, never on the next cell's edge.
    EXPECT_LT(boxes[1].lat, 47.5);
    EXPECT_LT(boxes[1].lon, 8.75);
    EXPECT_EQ(boxes[1].lat, (65535 * 0x1p-16 + 1) * 0.25 + 47);
    EXPECT_EQ(boxes[1].angle, 255);
    EXPECT_EQ(boxes[1].style, 0);
    // Row 2 comes after row 1.
    EXPECT_EQ(boxes[2].lat, 47.5);
    EXPECT_EQ(boxes[2].lon, 8.625);
}

TEST_F(FarRecords, BoxEdgesBelongToTheBox) {
    // An item exactly on lat_south is returned; the box's south edge one
    // step of 1/65536 of a cell north of it is not.
    EXPECT_EQ(levels_->far_records(47.25, 47.26, 8.5, 8.51).size(), 1u);
    const double step = 0x1p-16 * 0.25;
    EXPECT_EQ(levels_->far_records(47.25 + step, 47.26, 8.5, 8.51).size(), 0u);
    // The eastern edge exactly on the item.
    EXPECT_EQ(levels_->far_records(47.4, 47.5, 8.6, 8.625).size(), 1u);
    // Reversed and non-finite boxes, and degrees without a block.
    EXPECT_TRUE(levels_->far_records(48, 47, 8, 9).empty());
    EXPECT_TRUE(levels_->far_records(47, 48, 9, 8).empty());
    EXPECT_TRUE(levels_->far_records(NAN, 48, 8, 9).empty());
    EXPECT_TRUE(levels_->far_records(10, 11, 10, 11).empty());
}

}  // namespace
