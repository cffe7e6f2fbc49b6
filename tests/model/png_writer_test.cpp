/*
 * Checks the PNG encoder against an independent decoder: patterned pixels go to a file, Python
 * decodes it and the raw bytes must match. A second test gives sizes and byte counts that the
 * encoder must refuse.
 */
#include "model/png_writer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/test_support.hpp"

// Pillow decodes what the writer encodes to the same pixels, at sizes whose
// rows start and end in every filter case.
TEST(PngWriter, PillowReadsThePixels) {
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{5, 3}, std::pair{256, 256}}) {
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
        // The pattern varies from byte to byte, so that swapped channels or shifted rows show up
        // in the comparison.
        for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
        const auto dir = zwtest::temp_dir("png_writer");
        zwtest::write_file(dir / "a.png", kvo::encode_png(rgb, w, h));
        const auto r = zwtest::run_python(R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
assert im.mode == "RGB", im.mode
sys.stdout.buffer.write(im.tobytes())
)",
                                          {(dir / "a.png").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(rgb.begin(), rgb.end())) << w << "x" << h;
    }
}

TEST(PngWriter, PixelsThatDoNotFitTheSizeAreRefused) {
    // A width of -1 and a height of -3 multiply to the 9 bytes given, so the count alone would let
    // them pass.
    for (const auto& [w, h, n] : {std::tuple{2, 2, 11}, std::tuple{0, 1, 0}, std::tuple{-1, -3, 9}, std::tuple{1 << 17, 1, 3}})
        EXPECT_THROW(kvo::encode_png(std::vector<std::uint8_t>(static_cast<std::size_t>(n)), w, h),
                     std::invalid_argument)
            << w << "x" << h;
}
