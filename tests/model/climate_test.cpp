/*
 * Checks reading a class raster from disk, looking up a class by latitude and longitude, merging
 * it with a rock class, and loading one shared map from several threads. Most rasters come from an
 * embedded Python script, so the reader is held against bytes its own code did not produce; a few
 * maps are filled by hand. Each test that writes files uses its own temporary directory. Only the
 * last test calls ClimateMap::load, whose result stays for later calls in the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "model/climate_map.hpp"
#include "testing/test_support.hpp"

namespace {

// Writes a raster with Python's struct and zlib. `mode` damages it on purpose.
const char* kWriter = R"PY(
import struct, sys, zlib
path, magic, version, w, h, lon0, lat0, step, mode = sys.argv[1:10]
version, w, h = int(version), int(w), int(h)
cells = bytes(int(v) for v in sys.argv[10].split(',')) if len(sys.argv) > 10 else bytes((r * 7 + c) % 31 for r in range(h) for c in range(w))
if mode == 'short':
    cells = cells[:-1]
payload = zlib.compress(cells)
if mode == 'garbage':
    payload = b'\x78\x9c' + bytes(range(40))
length = len(payload)
if mode == 'cut':
    length += 10
data = magic.encode() + struct.pack('<HHHH', version, w, h, 0) + struct.pack('<ddd', float(lon0), float(lat0), float(step)) + struct.pack('<I', length) + payload
if mode == 'tiny':
    data = data[:39]
open(path, 'wb').write(data)
)PY";

// Passes nine fixed arguments in the order the script unpacks them, and the cell list as a tenth
// when there is one. With no list the script fills cell (r, c) with (r * 7 + c) % 31. The
// georeference travels as text, so a caller can ask for "nan" or "inf". ASSERT_EQ ends this helper
// alone; the calling test goes on after a failed write.
void write_raster(const std::filesystem::path& p, const std::string& magic, int version, int w, int h,
                  const std::string& lon0, const std::string& lat0, const std::string& step,
                  const std::string& mode = "ok", const std::string& cells = "") {
    std::filesystem::create_directories(p.parent_path());
    std::vector<std::string> args = {p.string(), magic, std::to_string(version), std::to_string(w), std::to_string(h),
                                     lon0, lat0, step, mode};
    if (!cells.empty()) args.push_back(cells);
    const auto r = zwtest::run_python(kWriter, args);
    ASSERT_EQ(r.status, 0) << r.err;
}

TEST(ClimateRaster, ReadsPythonWrittenFiles) {
    const auto dir = zwtest::temp_dir("climate_read");
    write_raster(dir / "k.zmbk", "ZMBK", 1, 36, 18, "-180", "90", "10");
    kvo::ClimateMap m;
    std::string err;
    ASSERT_TRUE(kvo::read_class_raster(m, (dir / "k.zmbk").string(), "ZMBK", err)) << err;
    EXPECT_EQ(m.width, 36);
    EXPECT_EQ(m.height, 18);
    EXPECT_EQ(m.lon0, -180);
    EXPECT_EQ(m.lat0, 90);
    EXPECT_EQ(m.step, 10);
    ASSERT_EQ(m.cells.size(), 36u * 18u);
    for (int r = 0; r < 18; ++r)
        for (int c = 0; c < 36; ++c) ASSERT_EQ(m.cells[r * 36 + c], (r * 7 + c) % 31);
    // Row 0 is the northernmost: (90 - 85) / 10 = 0.5 gives row 0, and (-175 + 180) / 10 = 0.5
    // gives column 0. The next line lands one row and one column further, on 8.
    EXPECT_EQ(m.class_at(85, -175), 0);
    EXPECT_EQ(m.class_at(75, -165), (7 + 1) % 31);
    // Longitudes wrap: lon0 + 360 + 0.01 is column 0 again.
    EXPECT_EQ(m.class_at(85, -180 + 360 + 0.01), m.class_at(85, -179.99));
    EXPECT_EQ(m.class_at(85, 175 + 720), m.class_at(85, 175));
    // Latitudes outside take the first or last row.
    EXPECT_EQ(m.class_at(95, -175), m.class_at(89, -175));
    EXPECT_EQ(m.class_at(-1000, -175), m.cells[17 * 36]);
    // At longitude 0 the first row holds 18 and the last 13, so this 0 cannot come from clamping
    // the NaN to an edge row.
    EXPECT_EQ(m.class_at(std::nan(""), 0), 0);
    EXPECT_EQ(m.class_at(0, INFINITY), 0);
    EXPECT_EQ(kvo::ClimateMap{}.class_at(10, 10), 0);

    write_raster(dir / "l.zmbl", "ZMBL", 1, 2, 1, "0", "10", "1", "ok", "2,6");
    kvo::ClimateMap rock;
    ASSERT_TRUE(kvo::read_class_raster(rock, (dir / "l.zmbl").string(), "ZMBL", err)) << err;
    EXPECT_FALSE(kvo::read_class_raster(rock, (dir / "k.zmbk").string(), "ZMBL", err));
    EXPECT_EQ(err, "not a ZMBL file: " + (dir / "k.zmbk").string());
}

TEST(ClimateRaster, EveryErrorFromADamagedFile) {
    const auto dir = zwtest::temp_dir("climate_errors");
    const auto path = [&](const char* n) { return (dir / n).string(); };
    write_raster(dir / "tiny", "ZMBK", 1, 4, 4, "0", "0", "1", "tiny");
    write_raster(dir / "magic", "ZMBL", 1, 4, 4, "0", "0", "1");
    write_raster(dir / "v2", "ZMBK", 2, 4, 4, "0", "0", "1");
    write_raster(dir / "w0", "ZMBK", 1, 0, 4, "0", "0", "1");
    write_raster(dir / "h0", "ZMBK", 1, 4, 0, "0", "0", "1");
    // The length field claims 10 bytes more than follow. The next file has a matching length but
    // inflates to 15 cells instead of 16.
    write_raster(dir / "cut", "ZMBK", 1, 4, 4, "0", "0", "1", "cut");
    write_raster(dir / "short", "ZMBK", 1, 4, 4, "0", "0", "1", "short");
    write_raster(dir / "garbage", "ZMBK", 1, 4, 4, "0", "0", "1", "garbage");
    // Announces 65535 * 65535 = 4294836225 cells while the payload inflates to three.
    write_raster(dir / "bomb", "ZMBK", 1, 65535, 65535, "0", "0", "1", "ok", "1,2,3");
    write_raster(dir / "nanstep", "ZMBK", 1, 4, 4, "0", "0", "nan");
    write_raster(dir / "zerostep", "ZMBK", 1, 4, 4, "0", "0", "0");
    write_raster(dir / "inflon", "ZMBK", 1, 4, 4, "inf", "0", "1");
    const std::pair<std::string, std::string> cases[] = {
        {path("missing"), "no grid file " + path("missing")},
        {path("tiny"), "not a ZMBK file: " + path("tiny")},
        {path("magic"), "not a ZMBK file: " + path("magic")},
        {path("v2"), "climate file of another version or cut short"},
        {path("w0"), "climate file of another version or cut short"},
        {path("h0"), "climate file of another version or cut short"},
        {path("cut"), "climate file of another version or cut short"},
        {path("short"), "climate file: bad deflate data"},
        {path("garbage"), "climate file: bad deflate data"},
        {path("bomb"), "climate file: bad deflate data"},
        {path("nanstep"), "climate file: bad georeference"},
        {path("zerostep"), "climate file: bad georeference"},
        {path("inflon"), "climate file: bad georeference"},
    };
    // The map starts with a width and cells that none of the files carry, so a reader that filled
    // it before its last check would show. The -180 is the default of a new ClimateMap.
    for (const auto& [file, want] : cases) {
        kvo::ClimateMap m;
        m.width = 3;
        m.cells = {9, 9, 9};
        std::string err;
        EXPECT_FALSE(kvo::read_class_raster(m, file, "ZMBK", err)) << file;
        EXPECT_EQ(err, want);
        EXPECT_EQ(m.width, 3);  // left unchanged
        EXPECT_EQ(m.cells.size(), 3u);
        EXPECT_EQ(m.lon0, -180);
    }
}

TEST(ClimateTables, NamesAndTreeZones) {
    EXPECT_STREQ(kvo::koppen_name(0), "sea");
    EXPECT_STREQ(kvo::koppen_name(15), "Cfb");
    EXPECT_STREQ(kvo::koppen_name(29), "ET");
    EXPECT_STREQ(kvo::koppen_name(30), "EF");
    EXPECT_STREQ(kvo::koppen_name(31), "?");
    EXPECT_STREQ(kvo::koppen_name(-1), "?");
    // Indexed by class 0 to 30. Zero is also the answer for a class outside the table.
    const int zones[31] = {0, 3, 3, 2, 4, 4, 2, 6, 5, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0};
    for (int k = 0; k <= 30; ++k) EXPECT_EQ(kvo::tree_zone_of_koppen(k), zones[k]) << k;
    EXPECT_EQ(kvo::tree_zone_of_koppen(31), 0);
    EXPECT_EQ(kvo::tree_zone_of_koppen(-3), 0);
}

TEST(ClimateZone, CombinesRockClass) {
    kvo::ClimateMap m;
    m.width = 3;
    m.height = 1;
    m.lon0 = 0;
    m.lat0 = 10;
    m.step = 1;
    m.cells = {15, 15 | 0x20, 4};
    EXPECT_EQ(m.zone_at(9.5, 0.5), 15);  // no rock raster
    EXPECT_EQ(m.zone_at(9.5, 1.5), 15);  // bits above the class dropped
    // Copied before the pointer is set, so the rock raster has the same grid and no rock raster of
    // its own.
    m.lithology = std::make_shared<kvo::ClimateMap>(m);
    m.lithology->cells = {2, 6, 0};
    // Rock class 2 goes in as 2 + 1 = 3 above the five climate bits: 15 + 3 * 32 = 111. The added
    // one keeps rock 0 apart from no rock class, which leaves those bits zero.
    EXPECT_EQ(m.zone_at(9.5, 0.5), 15 | 3 << 5);
    EXPECT_EQ(m.zone_at(9.5, 0.5), 111);
    EXPECT_EQ(m.zone_at(9.5, 1.5), 15);  // rock 6: no rock class
    EXPECT_EQ(m.zone_at(9.5, 2.5), 4 | 1 << 5);
    m.lithology->cells.clear();  // rock raster without cells answers 0
    EXPECT_EQ(m.zone_at(9.5, 2.5), 4 | 1 << 5);
    m.cells.clear();
    m.lithology.reset();
    EXPECT_EQ(m.zone_at(9.5, 2.5), 0);
}

// The one test that touches the process-wide map (so it may run in any order).
TEST(ClimateLoad, OnceUnderItsLockForManyThreads) {
    const auto dir = zwtest::temp_dir("climate_load");
    write_raster(dir / "climate" / "koppen.zmbk", "ZMBK", 1, 2, 1, "0", "10", "1", "ok", "15,4");
    write_raster(dir / "geology" / "lithology.zmbl", "ZMBL", 1, 2, 1, "0", "10", "1", "ok", "2,9");
    // Sized before the threads start, so each thread writes its own element and the vector does
    // not move. The joins come before the first read.
    std::vector<std::shared_ptr<const kvo::ClimateMap>> got(16);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 16; ++t)
        pool.emplace_back([&, t] {
            // The counter is a start gate: no thread calls load until all 16 have arrived, which
            // makes the first calls likely to overlap.
            ++ready;
            while (ready.load() < 16) std::this_thread::yield();
            got[t] = kvo::ClimateMap::load(dir.string());
        });
    for (auto& th : pool) th.join();
    ASSERT_TRUE(got[0]);
    for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
    EXPECT_EQ(got[0]->width, 2);
    ASSERT_TRUE(got[0]->lithology);
    EXPECT_EQ(got[0]->zone_at(9.5, 0.5), 111);
    // Rock 9 adds no rock class, so the plain climate class 4 remains.
    EXPECT_EQ(got[0]->zone_at(9.5, 1.5), 4);
    // Another directory gets the map of the first call.
    EXPECT_EQ(kvo::ClimateMap::load((dir / "elsewhere").string()).get(), got[0].get());
}

}  // namespace
