/*
 * Pins down the byte formats of the height and class grids and of the height metadata, through
 * exact bytes, round trips and the exact text of each expected error. Both grids start with rows
 * and columns as 16-bit little-endian numbers. Classes follow as raw bytes, while heights follow
 * as differences from a prediction made out of neighbours already decoded, zigzag coded and packed
 * in 7-bit groups. Encoder and decoder therefore have to share one predictor, which is also tested
 * by itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "model/grid_cells.hpp"
#include "testing/test_support.hpp"

namespace wf = kvo::world_format;
using wf::Bytes;

namespace {

// Turns the outcome of a call into text, so one comparison covers both that it failed and why.
// Exceptions other than FormatError pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const wf::FormatError& e) {
        return e.what();
    }
    return "no error";
}

std::string height_error(const Bytes& b) {
    return error_of([&] { wf::decode_heights(b); });
}

TEST(GridCellHeights, ExampleEncodesToItsBytes) {
    // The residuals are 10 - 0, 12 - 10, 11 - 10 and 15 - 12, that is 10, 2, 1 and 3; zigzag
    // doubles non-negative values, giving 0x14, 0x04, 0x02 and 0x06.
    wf::HeightGrid g{2, 2, {10, 12, 11, 15}};
    const Bytes b = wf::encode_heights(g);
    EXPECT_EQ(b, (Bytes{0x02, 0x00, 0x02, 0x00, 0x14, 0x04, 0x02, 0x06}));
    const auto back = wf::decode_heights(b);
    EXPECT_EQ(back.rows, 2);
    EXPECT_EQ(back.cols, 2);
    EXPECT_EQ(back.heights, g.heights);
    EXPECT_EQ(wf::predict_height(g.heights, 2, 0, 0), 0);
    EXPECT_EQ(wf::predict_height(g.heights, 2, 0, 1), 10);
    EXPECT_EQ(wf::predict_height(g.heights, 2, 1, 0), 10);
    // The diagonal 10 is at or below both neighbours, 12 above and 11 to the left, so the larger
    // one is predicted.
    EXPECT_EQ(wf::predict_height(g.heights, 2, 1, 1), 12);

    // Zigzag maps -1 to 1 and 1 to 2, so small residuals of either sign stay in one byte.
    EXPECT_EQ(wf::encode_heights({1, 1, {-1}}), (Bytes{1, 0, 1, 0, 0x01}));
    EXPECT_EQ(wf::encode_heights({1, 1, {1}}), (Bytes{1, 0, 1, 0, 0x02}));
}

TEST(GridCellHeights, PredictorBranches) {
    // Row 1, column 1 of [[D, U], [L, ?]].
    auto at = [](int d, int u, int l) {
        // The vector ends before the predicted cell, as it does while decoding: the predictor may
        // read earlier cells only.
        std::vector<std::int32_t> v{d, u, l};
        return wf::predict_height(v, 2, 1, 1);
    };
    EXPECT_EQ(at(20, 10, 15), 10);  // D >= max: the smaller
    EXPECT_EQ(at(15, 15, 10), 10);  // D == max counts as above
    EXPECT_EQ(at(12, 10, 15), 13);  // between: U + L - D
    EXPECT_EQ(at(5, 10, 15), 15);   // D <= min: the larger
    EXPECT_EQ(at(10, 10, 15), 15);
    // U + L would overflow 32 bits: the gradient is taken in 64.
    const int mx = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(at(mx - 1, mx, mx - 2), mx - 1);
}

TEST(GridCellHeights, RoundTripsRandomAndExtremeGrids) {
    // The fixed seed makes a failing grid reproducible.
    std::mt19937 rng(42);
    const int mx = std::numeric_limits<std::int32_t>::max(), mn = std::numeric_limits<std::int32_t>::min();
    // Covers empty grids, a single row, where only the left neighbour exists, and a single column,
    // where only the upper one does.
    for (auto [rows, cols] : {std::pair{0, 0}, {0, 5}, {1, 1}, {1, 17}, {13, 1}, {31, 29}}) {
        for (int mode = 0; mode < 3; ++mode) {
            wf::HeightGrid g{rows, cols, {}};
            for (int i = 0; i < rows * cols; ++i) {
                const std::int32_t smooth = 1000 + (i % cols) * 3 - (i / cols) * 2 + int(rng() % 5);
                // Jumps between both ends of the 32-bit range give residuals close to 2^32 in
                // size, more than a 32-bit difference can hold.
                const std::int32_t wild = (rng() & 1) ? mx - int(rng() % 3) : mn + int(rng() % 3);
                g.heights.push_back(mode == 0 ? smooth : mode == 1 ? wild : std::int32_t(rng()));
            }
            const auto back = wf::decode_heights(wf::encode_heights(g));
            EXPECT_EQ(back.rows, rows);
            EXPECT_EQ(back.cols, cols);
            EXPECT_EQ(back.heights, g.heights) << rows << "x" << cols << " mode " << mode;
        }
    }
}

TEST(GridCellHeights, DecoderErrors) {
    EXPECT_EQ(height_error({1, 0, 1}), "height cell too short");
    EXPECT_EQ(height_error({}), "height cell too short");
    // 4294967296 is the zigzag code of 2147483648.
    EXPECT_EQ(height_error({1, 0, 1, 0, 0x80, 0x80, 0x80, 0x80, 0x10}), "height out of range");
    EXPECT_EQ(height_error({1, 0, 1, 0, 0x81, 0x80, 0x80, 0x80, 0x10}), "height out of range");  // -2147483649
    // A value may take six bytes at most. Here the sixth still has its continuation bit set, and
    // the seventh byte in the next case does not rescue it.
    EXPECT_EQ(height_error({1, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "height cell cut short");
    EXPECT_EQ(height_error({1, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), "height cell cut short");
    EXPECT_EQ(height_error({1, 0, 2, 0, 0x85}), "height cell cut short");  // ends inside a varint
    EXPECT_EQ(height_error({1, 0, 3, 0, 0x02, 0x02}), "height cell cut short");  // no third value
    // Zero rows mean zero values whatever the column count, so the single byte after the header is
    // left over.
    EXPECT_EQ(height_error({0, 0, 5, 0, 0}), "height cell has extra bytes");
    EXPECT_EQ(height_error({1, 0, 1, 0, 0x02, 0x02}), "height cell has extra bytes");
    // A hostile 65535 by 65535 header on a few bytes fails before allocating.
    EXPECT_EQ(height_error({0xFF, 0xFF, 0xFF, 0xFF, 0, 0}), "height cell cut short");

    // Six bytes ending in a clear bit are read: 2^42 - 1 (a residual of -2^41)
    // is out of range, smaller six-byte values are taken.
    EXPECT_EQ(height_error({1, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), "height out of range");
    // Zero padded out to six bytes is accepted: the decoder does not insist on the shortest form.
    auto six = wf::decode_heights(Bytes{1, 0, 2, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
    EXPECT_EQ(six.heights, (std::vector<std::int32_t>{0, 0}));
    // The first code is 4294967294, which is 2147483647 after zigzag; the second is a padded 1, a
    // residual of -1 from the left neighbour.
    auto big = wf::decode_heights(Bytes{1, 0, 2, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00});
    EXPECT_EQ(big.heights, (std::vector<std::int32_t>{2147483647, 2147483646}));

    // An empty grid keeps its column count instead of collapsing to 0 by 0.
    auto empty = wf::decode_heights(Bytes{0, 0, 5, 0});
    EXPECT_EQ(empty.rows, 0);
    EXPECT_EQ(empty.cols, 5);
    EXPECT_TRUE(empty.heights.empty());

    // The value count must equal rows * cols, and each side must fit the 16-bit header field even
    // when the other side is 0 and there is nothing to store.
    for (const auto& g : {wf::HeightGrid{2, 2, {1, 2, 3}}, wf::HeightGrid{65536, 0, {}}, wf::HeightGrid{-1, 0, {}},
                          wf::HeightGrid{0, 65536, {}}, wf::HeightGrid{0, -1, {}}})
        EXPECT_EQ(error_of([&] { wf::encode_heights(g); }), "height grid size");
    EXPECT_EQ(wf::encode_heights({65535, 0, {}}), (Bytes{0xFF, 0xFF, 0, 0}));
}

// Class cells have no compression, so the length must be exactly 4 + rows * cols: one byte more or
// less is refused.
TEST(GridCellClasses, SizesAndErrors) {
    Bytes b{2, 0, 3, 0, 10, 20, 30, 40, 50, 60};
    const auto g = wf::decode_classes(b);
    EXPECT_EQ(g.rows, 2);
    EXPECT_EQ(g.cols, 3);
    EXPECT_EQ(g.classes, (Bytes{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(wf::encode_classes(g), b);
    Bytes longer = b;
    longer.push_back(0);
    EXPECT_EQ(error_of([&] { wf::decode_classes(longer); }), "class cell size");
    EXPECT_EQ(error_of([&] { wf::decode_classes(Bytes(b.begin(), b.end() - 1)); }), "class cell size");
    EXPECT_EQ(error_of([&] { wf::decode_classes(Bytes{2, 0, 3}); }), "class cell too short");
    // The header asks for 65535 * 65535 = 4294836225 bytes, more than a signed 32-bit product can
    // hold, and one byte follows.
    EXPECT_EQ(error_of([&] { wf::decode_classes(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1}); }), "class cell size");
    EXPECT_EQ(error_of([&] { wf::encode_classes({2, 2, {1, 2, 3}}); }), "class grid size");
    EXPECT_EQ(error_of([&] { wf::encode_classes({70000, 0, {}}); }), "class grid size");
    EXPECT_TRUE(wf::decode_classes(Bytes{0, 0, 0, 0}).classes.empty());
}

// The metadata is a 4-byte float scale with an optional flag byte after it. A scale that is
// missing, cut short, zero, negative or not finite falls back to 0.1, so callers get a usable
// factor.
TEST(GridCellMeta, ScaleAndFlag) {
    auto f32 = [](float v) {
        Bytes b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    EXPECT_EQ(wf::height_scale(f32(0.5f)), 0.5f);
    // With four bytes there is no flag byte, which reads as false.
    EXPECT_FALSE(wf::height_flag(f32(0.5f)));
    EXPECT_EQ(wf::height_scale(f32(-1.0f)), 0.1f);
    EXPECT_EQ(wf::height_scale(f32(0.0f)), 0.1f);
    EXPECT_EQ(wf::height_scale(f32(std::nanf(""))), 0.1f);
    EXPECT_EQ(wf::height_scale(f32(INFINITY)), 0.1f);
    EXPECT_EQ(wf::height_scale(Bytes{0, 0, 0}), 0.1f);
    EXPECT_EQ(wf::height_scale({}), 0.1f);

    const Bytes m = wf::height_meta(0.25f, 1);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(wf::height_scale(m), 0.25f);
    EXPECT_TRUE(wf::height_flag(m));
    // The flag is set by the value 1 alone, not by any nonzero byte.
    EXPECT_FALSE(wf::height_flag(wf::height_meta(0.25f, 2)));
    EXPECT_FALSE(wf::height_flag(wf::height_meta(0.25f, 0)));

    // The float is little-endian IEEE, as Python's struct writes it.
    auto py = zwtest::run_python("import struct,sys; sys.stdout.write(struct.pack('<fB', 0.25, 1).hex())");
    ASSERT_EQ(py.status, 0) << py.err;
    std::string hex;
    for (auto c : m) {
        // Two hex digits and the terminating zero.
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
    }
    EXPECT_EQ(py.out, hex);
}

}  // namespace
