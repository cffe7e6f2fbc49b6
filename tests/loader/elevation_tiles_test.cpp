// Elevation tiles written by Pillow, read through the catalog's file template
// or from the cache, decoded into the tile store and sampled.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "loader/elevation_tiles.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"

namespace {

namespace fs = std::filesystem;
using loadertest::CacheHomeTest;

// A tile of the known height field: code t = row * 256 + column, height t/8 -
// 1000 m (exact in both encodings' steps for terrarium; mapbox rounds to 0.1).
// Other modes write stb-relevant variants: "grey", "palette", "grey16",
// "big" (512 by 512) and "cut" (a PNG cut in half).
const char* const kTileWriter = R"PY(
import sys, io
import numpy as np
from PIL import Image
path, mode = sys.argv[1], sys.argv[2]
r, c = np.mgrid[0:256, 0:256]
t = (r * 256 + c).astype(np.float64)
h = t / 8.0 - 1000.0
if mode == "terrarium":
    v = h + 32768.0
    R = np.floor(v / 256); G = np.floor(v) - R * 256; B = np.round((v - np.floor(v)) * 256)
    img = Image.fromarray(np.dstack([R, G, B]).astype(np.uint8), "RGB")
elif mode == "mapbox":
    code = np.floor((h + 10000.0) * 10 + 0.5).astype(np.int64)
    img = Image.fromarray(np.dstack([code >> 16, (code >> 8) & 255, code & 255]).astype(np.uint8), "RGB")
elif mode == "grey":
    img = Image.fromarray(((r * 7 + c) % 256).astype(np.uint8), "L")
elif mode == "palette":
    img = Image.fromarray(((r + c) % 4).astype(np.uint8), "P")
    img.putpalette([10, 20, 30, 200, 100, 0, 0, 255, 1, 128, 0, 0] + [0] * 756)
elif mode == "grey16":
    img = Image.fromarray(((r * 256 + c) % 65536).astype(np.uint16))
elif mode in ("big", "cut"):
    img = Image.fromarray(np.zeros((512 if mode == "big" else 256,) * 2 + (3,), np.uint8), "RGB")
buf = io.BytesIO()
img.save(buf, "PNG")
data = buf.getvalue()
if mode == "cut":
    data = data[: len(data) // 2]
open(path, "wb").write(data)
)PY";

void write_tile(const fs::path& path, const std::string& mode) {
    fs::create_directories(path.parent_path());
    const auto r = zwtest::run_python(kTileWriter, {path.string(), mode});
    ASSERT_EQ(r.status, 0) << r.err;
}

// The height the tile encodes: mapbox steps are 0.1 m.
double field(int row, int col, bool mapbox) {
    const double h = (row * 256 + col) / 8.0 - 1000.0;
    return mapbox ? std::floor((h + 10000.0) * 10.0 + 0.5) / 10.0 - 10000.0 : h;
}

// Latitude and longitude of the centre of pixel (row, col) of tile (x, y).
void pixel_centre(int z, int x, int y, int row, int col, double& lat, double& lon) {
    const double world = 256.0 * std::ldexp(1.0, z);
    const double px = x * 256.0 + col + 0.5, py = y * 256.0 + row + 0.5;
    lon = px / world * 360.0 - 180.0;
    lat = std::atan(std::sinh(kvo::kPi * (1.0 - 2.0 * py / world))) * 180.0 / kvo::kPi;
}

class ElevationTiles : public CacheHomeTest {
protected:
    fs::path root() const { return dir() / "root"; }
    std::string catalog_for(const std::string& encoding, const std::string& url_tail = "/{z}/{x}/{y}.png") {
        return catalog(R"({"elevation":[{"id":"dem","name":"DEM","url":"file://)" + root().string() + url_tail +
                       R"(","encoding":")" + encoding + R"("}]})");
    }
    std::string sources() const { return (dir() / "sources").string(); }
};

TEST_F(ElevationTiles, BothEncodingsCacheAndSampleTheHeightField) {
    constexpr int z = 13, x = 4287, y = 2866;
    for (const char* encoding : {"terrarium", "mapbox"}) {
        SCOPED_TRACE(encoding);
        const bool mapbox = std::string(encoding) == "mapbox";
        const fs::path source = root() / encoding / "13" / "4287" / "2866.png";
        write_tile(source, encoding);
        kvo::WorldLoader loader(catalog_for(encoding, std::string("/") + encoding + "/{z}/{x}/{y}.png"),
                                sources() + "/" + encoding);
        std::string error;
        ASSERT_TRUE(loader.load_height_tile(z, x, y, error)) << error;
        EXPECT_EQ(loader.heights_downloaded, 1);
        EXPECT_EQ(zwtest::read_file(loader.elevation_tile_path(z, x, y)), zwtest::read_file(source));
        const kvo::ElevationTile* tile = loader.height_tile(x, y);
        ASSERT_NE(tile, nullptr);
        ASSERT_EQ(tile->size(), 65536u);
        for (int i = 0; i < 65536; i += 257) ASSERT_NEAR((*tile)[i], field(i / 256, i % 256, mapbox), 1e-3) << i;

        const kvo::TileFetch lookup = [&](int tx, int ty) { return loader.height_tile(tx, ty); };
        for (const auto& [row, col] : {std::pair{1, 1}, {17, 200}, {128, 128}, {254, 3}, {254, 254}}) {
            double lat = 0, lon = 0;
            pixel_centre(z, x, y, row, col, lat, lon);
            EXPECT_NEAR(kvo::tile_height(lookup, z, lat, lon), field(row, col, mapbox), 0.01) << row << "," << col;
        }
        // A second read comes from the cache, byte for byte the same tile.
        fs::remove(source);
        std::vector<std::uint32_t> packed;
        bool missing = true;
        ASSERT_TRUE(loader.elevation_tile(z, x, y, packed, missing, error)) << error;
        EXPECT_FALSE(missing);
        EXPECT_EQ(loader.heights_downloaded, 1);
        EXPECT_EQ(loader.heights_cached, 1);
    }
}

TEST(ElevationPixels, KnownCodes) {
    struct Case {
        int encoding;
        std::uint32_t r, g, b;
        float metres;
    } const cases[] = {{0, 128, 0, 0, 0.0f}, {0, 0, 0, 0, -32768.0f}, {0, 128, 1, 128, 1.5f},
                       {1, 1, 134, 160, 0.0f}, {1, 0, 0, 0, -10000.0f}};
    for (const Case& c : cases) {
        kvo::ElevationTile heights;
        kvo::decode_height_pixels(c.encoding, {c.r << 16 | c.g << 8 | c.b, 0}, heights);
        ASSERT_EQ(heights.size(), 2u);
        EXPECT_NEAR(heights[0], c.metres, 1e-3) << c.encoding << " " << c.r << "," << c.g << "," << c.b;
    }
}

TEST_F(ElevationTiles, BoxWrapsColumnsAndKeepsRowsOnTheGrid) {
    // Zoom 2: 4 by 4 tiles, every one present.
    for (int tx = 0; tx < 4; ++tx)
        for (int ty = 0; ty < 4; ++ty)
            write_tile(root() / "2" / std::to_string(tx) / (std::to_string(ty) + ".png"), "terrarium");
    kvo::WorldLoader loader(catalog_for("terrarium"), sources());
    std::string error;
    // Columns 2 to 5 wrap to 2, 3, 0, 1; the north edge beyond 85.0511 stays on row 0.
    ASSERT_TRUE(loader.load_height_tiles(2, 10.0, 89.9, 10.0, 300.0, error)) << error;
    std::vector<kvo::WorldLoader::TileXY> keys;
    for (const auto& [key, tile] : loader.height_tiles) keys.push_back(key);
    const std::vector<kvo::WorldLoader::TileXY> expected{{0, 0}, {0, 1}, {1, 0}, {1, 1},
                                                         {2, 0}, {2, 1}, {3, 0}, {3, 1}};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(loader.heights_downloaded, 8);
    // Stored tiles are not read again.
    ASSERT_TRUE(loader.load_height_tiles(2, 10.0, 80.0, -180.0, 179.0, error));
    EXPECT_EQ(loader.heights_downloaded, 8);
    // A box needing a tile the source lacks answers false and counts it.
    fs::remove(root() / "2" / "1" / "3.png");
    EXPECT_FALSE(loader.load_height_tiles(2, -80.0, -70.0, -80.0, -60.0, error));
    EXPECT_EQ(loader.heights_failed, 1);
    EXPECT_EQ(loader.height_tile(1, 3), nullptr);
}

TEST_F(ElevationTiles, CachedFilesAsThePngDecoderSeesThem) {
    constexpr int z = 13, x = 4287, y = 2866;
    struct Case {
        const char* mode;
        bool ok;
        std::uint32_t pixel_0_1;    // packed pixel at row 0, column 1
        std::uint32_t pixel_2_254;  // and at row 2, column 254
    } const cases[] = {
        {"grey", true, 0x010101, 0x0C0C0C},     // grey g becomes (g, g, g)
        {"palette", true, 0xC86400, 0x0A141E},  // palette entries 1 and 0
        {"grey16", true, 0x000000, 0x020202},   // 16-bit values keep their high byte
        {"big", false, 0, 0},
        {"cut", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        kvo::WorldLoader loader(catalog_for("terrarium"), sources());
        const fs::path cached = loader.elevation_tile_path(z, x, y);
        write_tile(cached, c.mode);
        std::vector<std::uint32_t> packed;
        bool missing = true;
        std::string error;
        const bool ok = loader.elevation_tile(z, x, y, packed, missing, error);
        EXPECT_EQ(ok, c.ok);
        EXPECT_FALSE(missing);
        if (c.ok) {
            ASSERT_EQ(packed.size(), 65536u);
            EXPECT_EQ(packed[1], c.pixel_0_1);
            EXPECT_EQ(packed[2 * 256 + 254], c.pixel_2_254);
            EXPECT_TRUE(fs::exists(cached));
        } else {
            EXPECT_EQ(error, "tile 13/4287/2866: not a 256x256 PNG");
            EXPECT_FALSE(fs::exists(cached));  // deleted, so the next read fetches it again
            EXPECT_EQ(loader.heights_failed, 1);
        }
    }
}

// Many tiles asked at once, their images decoded side by side: what each
// answers, the counters, the removed files and the error text in the order
// of the requests are those of asking one after the other.
TEST_F(ElevationTiles, TilesAskedTogetherAnswerAsOneByOne) {
    constexpr int z = 13, y = 2866;
    // Columns 4280..4289 at the source: 4282 and 4287 cut, 4285 absent, 4289
    // absent too (a second fault after the decoding ones), the rest whole.
    const auto source = [&](int x) { return root() / "13" / std::to_string(x) / (std::to_string(y) + ".png"); };
    for (int x = 4280; x < 4290; ++x) {
        if (x == 4285 || x == 4289) continue;
        write_tile(source(x), x == 4282 || x == 4287 ? "cut" : "terrarium");
    }
    struct Answer {
        std::vector<std::vector<std::uint32_t>> packed;
        std::vector<int> ok, missing;
        int cached = 0, downloaded = 0, failed = 0;
        std::string error;
        std::vector<bool> cache_files;
        bool operator==(const Answer&) const = default;
    };
    const auto ask = [&](const std::string& name, int threads) {
        kvo::WorldLoader loader(catalog_for("terrarium"), sources() + "/" + name);
        Answer a;
        // Two rounds: the second reads what the first cached.
        for (int round = 0; round < 2; ++round) {
            std::string error = "before";
            std::vector<kvo::ElevationRequest> wanted;
            for (int x = 4280; x < 4290; ++x) wanted.push_back({z, x, y, {}, false, false});
            if (threads == 0) {
                for (kvo::ElevationRequest& r : wanted)
                    r.ok = loader.elevation_tile(r.z, r.x, r.y, r.packed, r.missing, error);
            } else {
                kvo::elevation_tiles(loader, wanted, threads, error);
            }
            for (const kvo::ElevationRequest& r : wanted) {
                a.packed.push_back(r.packed);
                a.ok.push_back(r.ok);
                a.missing.push_back(r.missing);
            }
            a.error += error + "|";
        }
        a.cached = loader.heights_cached;
        a.downloaded = loader.heights_downloaded;
        a.failed = loader.heights_failed;
        for (int x = 4280; x < 4290; ++x) a.cache_files.push_back(fs::exists(loader.elevation_tile_path(z, x, y)));
        return a;
    };
    const Answer one = ask("one", 0);
    EXPECT_EQ(one.ok, (std::vector<int>{1, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(one.missing, (std::vector<int>{0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(one.packed[0].size(), 65536u);
    EXPECT_TRUE(one.packed[2].empty());
    EXPECT_EQ(one.downloaded, 10);  // the cut ones are fetched again
    EXPECT_EQ(one.cached, 6);
    EXPECT_EQ(one.failed, 8);
    EXPECT_TRUE(one.error.starts_with("before; tile 13/4282/2866: not a 256x256 PNG; tile 13/4285/2866: ")) << one.error;
    EXPECT_NE(one.error.find("; tile 13/4287/2866: not a 256x256 PNG; tile 13/4289/2866: "), std::string::npos);
    EXPECT_EQ(one.cache_files, (std::vector<bool>{true, true, false, true, true, false, true, false, true, false}));
    for (int threads : {1, 4}) EXPECT_TRUE(ask("t" + std::to_string(threads), threads) == one) << threads;
}

// Tile files whose chunks do not fit: Pillow's tile and its twins with empty
// IDAT chunks (which Pillow reads as the same image), and hand-made damage.
const char* const kHostilePngWriter = R"PY(
import sys, io, struct, zlib
import numpy as np
from PIL import Image
root = sys.argv[1]
r, c = np.mgrid[0:256, 0:256]
rgb = np.dstack([(r * 7 + c) % 256, (r + 3 * c) % 256, (r ^ c) % 256]).astype(np.uint8)
buf = io.BytesIO()
Image.fromarray(rgb, "RGB").save(buf, "PNG")
good = buf.getvalue()
sig = good[:8]

def chunks(data):
    out, at = [], 8
    while at < len(data):
        n, = struct.unpack(">I", data[at:at + 4])
        out.append((data[at + 4:at + 8], data[at + 8:at + 8 + n]))
        at += 12 + n
    return out

def chunk(t, d, length=None):
    n = len(d) if length is None else length
    return struct.pack(">I", n) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)

def png(cs):
    return sig + b"".join(chunk(t, d) for t, d in cs)

cs = chunks(good)
first = next(i for i, (t, _) in enumerate(cs) if t == b"IDAT")
last = max(i for i, (t, _) in enumerate(cs) if t == b"IDAT")
ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", 256, 256, 8, 2, 0, 0, 0))
grey = chunk(b"IHDR", struct.pack(">IIBBBBB", 256, 256, 8, 0, 0, 0, 0))
iend = chunk(b"IEND", b"")
files = {
    "good": good,
    "empty-first-idat": png(cs[:first] + [(b"IDAT", b"")] + cs[first:]),
    "empty-last-idat": png(cs[:last + 1] + [(b"IDAT", b"")] + cs[last + 1:]),
    # 41 bytes: an IDAT that states 1 GiB and holds nothing.
    "idat-claims-1gib": sig + ihdr + struct.pack(">I", 1 << 30) + b"IDAT",
    "idat-past-end": png(cs[:first]) + chunk(b"IDAT", cs[first][1], len(cs[first][1]) + 1000),
    "length-above-2gib": png(cs[:first]) + chunk(b"tEXt", b"a", 0x80000000) + png(cs[first:])[8:],
    "no-iend": png(cs[:-1]),
    "ihdr-not-first": png([(b"tEXt", b"k\0v")] + cs),
    "only-empty-idat": sig + ihdr + chunk(b"IDAT", b"") + iend,
    "idat-too-small": sig + ihdr + chunk(b"IDAT", zlib.compress(b"\0" * 100)) + iend,
    # 64 MiB of zero rows behind a 256 by 256 header: about 64 KB of file.
    "inflates-to-64mib": sig + grey + chunk(b"IDAT", zlib.compress(b"\0" * (64 << 20), 9)) + iend,
    "bad-signature": b"\x89PNH" + good[4:],
}
for name, data in files.items():
    open(root + "/" + name + ".png", "wb").write(data)
# The twins are sound PNGs: Pillow reads them as the same image.
for name in ("empty-first-idat", "empty-last-idat"):
    twin = np.asarray(Image.open(root + "/" + name + ".png").convert("RGB"))
    if not np.array_equal(twin, rgb):
        sys.exit(name + ": Pillow reads another image")
)PY";

TEST(ElevationPng, ChunksThatDoNotFitAreRefused) {
    const fs::path dir = zwtest::temp_dir("hostile-png");
    const auto r = zwtest::run_python(kHostilePngWriter, {dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::uint32_t> want(65536);
    for (std::uint32_t i = 0; i < want.size(); ++i) {
        const std::uint32_t row = i / 256, col = i % 256;
        want[i] = (row * 7 + col) % 256 << 16 | (row + 3 * col) % 256 << 8 | (row ^ col) % 256;
    }
    struct Case {
        const char* name;
        bool ok;
    } const cases[] = {
        {"good", true},
        {"empty-first-idat", true},
        {"empty-last-idat", true},
        {"idat-claims-1gib", false},
        {"idat-past-end", false},
        {"length-above-2gib", false},
        {"no-iend", false},
        {"ihdr-not-first", false},
        {"only-empty-idat", false},
        {"idat-too-small", false},
        {"inflates-to-64mib", false},
        {"bad-signature", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = zwtest::read_file(dir / (std::string(c.name) + ".png"));
        std::vector<std::uint32_t> packed(3, 7);
        ASSERT_EQ(kvo::decode_elevation_png(bytes, packed), c.ok);
        if (c.ok)
            EXPECT_EQ(packed, want);
        else
            EXPECT_TRUE(packed.empty());
    }
    EXPECT_EQ(fs::file_size(dir / "idat-claims-1gib.png"), 41u);
}

// The same files in a child whose allocator refuses anything above 8 MiB: a
// stated length or an inflated stream never becomes a large allocation.
TEST(ElevationPng, HostileChunksAllocateLittle) {
#if defined(__SANITIZE_ADDRESS__)
    const auto r =
        zwtest::run({zwtest::self_path().string(), "--gtest_filter=ElevationPng.ChunksThatDoNotFitAreRefused"}, {},
                    {"ASAN_OPTIONS=max_allocation_size_mb=8:allocator_may_return_null=0"});
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0) << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
#else
    GTEST_SKIP() << "needs AddressSanitizer's allocation cap";
#endif
}

TEST_F(ElevationTiles, TemplateFillsOnlyTheFirstPlaceholder) {
    write_tile(root() / "13" / "4287" / "2866-{z}.png", "terrarium");
    kvo::WorldLoader loader(catalog_for("terrarium", "/{z}/{x}/{y}-{z}.png"), sources());
    std::string error;
    EXPECT_TRUE(loader.load_height_tile(13, 4287, 2866, error)) << error;
}

TEST_F(ElevationTiles, ProgressAnsweringFalseKeepsWhatWasLoaded) {
    for (int tx = 0; tx < 4; ++tx)
        write_tile(root() / "2" / std::to_string(tx) / "1.png", "terrarium");
    kvo::WorldLoader loader(catalog_for("terrarium"), sources());
    int calls = 0;
    loader.progress = [&](const char* stage, double fraction) {
        if (!stage[0]) return true;  // a transfer asking whether to go on
        EXPECT_STREQ(stage, "ground heights");
        EXPECT_EQ(fraction, 0.0);  // one row: 0.25 * 0 / 1
        return ++calls < 3;
    };
    std::string error;
    EXPECT_TRUE(loader.load_height_tiles(2, 20.0, 30.0, -170.0, 170.0, error)) << error;
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(loader.height_tiles.size(), 2u);
}

}  // namespace
