/*
 * Checks the bytes that roads_wire makes from a region's road raster: a 12-byte header with magic,
 * version, record count and serial, then a fine and a coarse record holding compressed planes. The
 * layout is tested from two sides: u32_at reads single fields in place, while a Python script
 * walks the whole blob and inflates it without using the C++ code. The last two tests call the
 * inner encode directly, because it takes the compressor as an argument and so lets them count its
 * calls or make it fail.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "map/roads_blob.hpp"
#include "model/world_patch.hpp"
#include "road_map_fixture.hpp"
#include "testing/test_support.hpp"

namespace {

// Joins the bytes in little-endian order whatever the host's own order is. Each byte is widened to
// 32 unsigned bits before its shift, since as a plain int a byte of 0x80 or more shifted by 24
// would reach the sign bit. Nothing checks the bounds, so o + 3 must lie inside b.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t o) {
    return static_cast<std::uint32_t>(b[o]) | static_cast<std::uint32_t>(b[o + 1]) << 8 |
           static_cast<std::uint32_t>(b[o + 2]) << 16 | static_cast<std::uint32_t>(b[o + 3]) << 24;
}

// The centre (20, -30) and the reach of 300 m fix numbers expected further down: the coarse grid
// starts at 20 - 300 = -280 north and -30 - 300 = -330 east, and 600 m in 4 m cells need 151 nodes
// a side. A change here must be carried into those literals.
std::shared_ptr<const kvo::RoadMap> synthetic_roads() {
    roadfix::SyntheticMap m(20.0, -30.0);
    return std::make_shared<const kvo::RoadMap>(
        kvo::RoadMap::build(m.lines, 20.0, -30.0, 300.0, &m.buildings, &m.water, &m.ground, 4));
}

// Reads the blob with Python's struct and zlib and compares every inflated
// section with the planes written beside it.
const char* kCheck = R"PY(
import struct, sys, zlib, os
d = sys.argv[1]
b = open(os.path.join(d, "blob"), "rb").read()
magic, version, count, serial = struct.unpack_from("<4sHHI", b, 0)
assert magic == b"ZMBR" and version == 2 and count == 2, (magic, version, count)
print("serial", serial)
o = 12
for name in ("fine", "coarse"):
    n0, e0, cell, size, l1, l2 = struct.unpack_from("<ddfiII", b, o)
    o += 32
    s1 = b[o:o + l1]; o += l1
    s2 = b[o:o + l2]; o += l2
    (l3,) = struct.unpack_from("<I", b, o); o += 4
    s3 = b[o:o + l3]; o += l3
    for s in (s1, s2, s3):
        if s:
            assert s[0] == 0x78 and (s[1] >> 6) == 0, "not a level-1 zlib stream"
    dist, cls = zlib.decompress(s1), zlib.decompress(s2)
    assert len(dist) == size * size and len(cls) == size * size
    assert dist == open(os.path.join(d, name + ".dist"), "rb").read(), name + " dist"
    assert cls == open(os.path.join(d, name + ".cls"), "rb").read(), name + " cls"
    if name == "fine":
        sd = zlib.decompress(s3)
        assert len(sd) == 2 * size * size
        assert sd[0::2] == open(os.path.join(d, "fine.side"), "rb").read(), "side"
        assert sd[1::2] == open(os.path.join(d, "fine.dir"), "rb").read(), "dir"
    else:
        assert l3 == 0
    print(name, n0, e0, cell, size, len(dist))
assert o == len(b), "trailing bytes"
print("ok")
)PY";

}  // namespace

TEST(RoadsBlob, HeaderOnlyWithoutRaster) {
    const kvo::WorldPatch region{};
    // A null region and a region without roads must give the same bytes: record count 0 and
    // nothing after the serial. The serial has four different bytes, so a wrong byte order would
    // show.
    for (const kvo::WorldPatch* p : {static_cast<const kvo::WorldPatch*>(nullptr), &region}) {
        const auto b = kvo::roads_wire(p, 0xA1B2C3D4u);
        const std::vector<std::uint8_t> want{'Z', 'M', 'B', 'R', 2, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1};
        EXPECT_EQ(b, want);
    }
}

TEST(RoadsBlob, PythonInflatesEverySection) {
    kvo::WorldPatch region{};
    region.roads = synthetic_roads();
    const kvo::RoadMap& r = *region.roads;
    ASSERT_EQ(r.coarse.size, 151);

    const auto dir = zwtest::temp_dir("roads_blob_python");
    zwtest::write_file(dir / "blob", kvo::roads_wire(&region, 77));
    zwtest::write_file(dir / "fine.dist", r.fine.dist);
    zwtest::write_file(dir / "fine.cls", r.fine.cls);
    zwtest::write_file(dir / "fine.side", r.fine.side);
    zwtest::write_file(dir / "fine.dir", r.fine.dir);
    zwtest::write_file(dir / "coarse.dist", r.coarse.dist);
    zwtest::write_file(dir / "coarse.cls", r.coarse.cls);

    // A failed assert makes the script exit with a non-zero status, which covers the plane
    // comparisons. The origin, cell and size are only printed by the script, so they are checked
    // here in its output.
    const auto res = zwtest::run_python(kCheck, {dir.string()});
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_NE(res.out.find("serial 77\n"), std::string::npos) << res.out;
    // The fine grid reaches 1250 m each way: 20 - 1250 = -1230 and -30 - 1250 = -1280. Its 2500
    // steps of 1 m give 2501 nodes a side, so 6255001 bytes a plane.
    EXPECT_NE(res.out.find("fine -1230.0 -1280.0 1.0 2501 6255001\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("coarse -280.0 -330.0 4.0 151 22801\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("ok\n"), std::string::npos) << res.out;
}

TEST(RoadsBlob, SerialOnlyChangesItsBytes) {
    kvo::WorldPatch region{};
    region.roads = synthetic_roads();
    const auto a = kvo::roads_wire(&region, 1);
    const auto b = kvo::roads_wire(&region, 0xFFFFFFFFu);
    // Equal sizes are asserted first because the loop indexes both blobs. Comparing the bytes
    // outside 8 to 11 also demands that compressing the same raster twice gives identical output.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (i < 8 || i > 11) {
            ASSERT_EQ(a[i], b[i]) << i;
        }
    EXPECT_EQ(u32_at(a, 8), 1u);
    EXPECT_EQ(u32_at(b, 8), 0xFFFFFFFFu);
}

TEST(RoadsBlob, EmptyPlanesGiveEmptySections) {
    // A raster whose grids hold nothing (a refused build) still has two records.
    const kvo::RoadMap r = kvo::RoadMap::build({}, 0, 0, -1, nullptr, nullptr, nullptr, 1);
    int calls = 0;
    // This compressor refuses whatever it is given, so encoding gets through only if empty planes
    // bypass it.
    const auto b = kvo::roads_wire_detail::encode(
        &r, 5, [&](const std::uint8_t*, std::size_t, std::vector<std::uint8_t>&) {
            ++calls;
            return false;
        });
    EXPECT_EQ(calls, 0);
    // An empty record is 32 bytes of fixed fields plus the 4-byte third length, so the total is 84
    // bytes and the second record starts at 48.
    ASSERT_EQ(b.size(), 12u + 2 * 36u);
    EXPECT_EQ(b[6], 2);
    for (std::size_t rec : {12u, 48u}) {
        EXPECT_EQ(u32_at(b, rec + 20), 0u);  // size
        EXPECT_EQ(u32_at(b, rec + 24), 0u);  // L1
        EXPECT_EQ(u32_at(b, rec + 28), 0u);  // L2
        EXPECT_EQ(u32_at(b, rec + 32), 0u);  // L3
    }
}

TEST(RoadsBlob, CompressionFailureIsReported) {
    const auto roads = synthetic_roads();
    const std::size_t fine_n = 2501u * 2501u;
    // Fail every section, then only the interleaved one, then only a coarse plane.
    for (std::size_t failing : {std::size_t{0}, 2 * fine_n, std::size_t{151 * 151}}) {
        // Sections are told apart by length alone. 2 * 2501 * 2501 fits only the interleaved side
        // and direction bytes, while 22801 fits both coarse planes, so whichever comes first
        // fails. Other lengths go to the real compressor.
        const auto compress = [&](const std::uint8_t* d, std::size_t n, std::vector<std::uint8_t>& out) {
            if (failing == 0 || n == failing) return false;
            return kvo::roads_wire_detail::zlib_level1(d, n, out);
        };
        EXPECT_THROW(kvo::roads_wire_detail::encode(roads.get(), 1, compress), std::runtime_error) << failing;
    }
}
