// The sample world the build writes: the same bytes every time, small and
// quick to make, every map block readable by flatc over the checked-in
// schemas, and level data that answer at the example place and nowhere else.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "model/container.hpp"
#include "model/cover_class.hpp"
#include "model/level_data.hpp"
#include "server/sample/sample_world.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace wf = kvo::world_format;
namespace sample = kvo::server::sample;

const fs::path kBuilt = ZW_SAMPLE_WORLD;

// Every file below `dir` by its relative path.
std::map<std::string, std::vector<std::uint8_t>> files_of(const fs::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = zwtest::read_file(e.path());
    return out;
}

TEST(SampleWorld, SameBytesSmallAndQuick) {
    const fs::path a = zwtest::temp_dir("sample-a") / "world";
    const fs::path b = zwtest::temp_dir("sample-b") / "world";
    // Processor time: the writer runs on one thread, and a loaded test machine
    // stretches only its wall time.
    const std::clock_t started = std::clock();
    sample::write_sample_world(a);
    const double seconds = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
    sample::write_sample_world(b);
    // Writing again over an existing folder replaces it whole.
    sample::write_sample_world(b);
    EXPECT_LT(seconds, 10.0);

    const auto fa = files_of(a), fb = files_of(b), built = files_of(kBuilt);
    EXPECT_EQ(fa.size(), 10u);
    std::uintmax_t total = 0;
    for (const auto& [name, bytes] : fa) {
        SCOPED_TRACE(name);
        total += bytes.size();
        ASSERT_TRUE(fb.count(name));
        EXPECT_TRUE(fb.at(name) == bytes);
        ASSERT_TRUE(built.count(name));
        EXPECT_TRUE(built.at(name) == bytes);
    }
    EXPECT_EQ(fb.size(), fa.size());
    EXPECT_EQ(built.size(), fa.size());
    EXPECT_LT(total, 20u << 20);
    // Nothing of the work folder is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(a.parent_path()), fs::directory_iterator{}), 1);
}

// Each map block cell taken out of its container and decoded by flatc with
// the schema of its layer.
TEST(SampleWorld, MapBlocksDecodeWithFlatc) {
    if (!zwtest::have_program("flatc")) GTEST_SKIP() << "flatc not installed";
    const fs::path schemas = zwtest::source_dir() / "lib" / "model" / "schema";
    const fs::path out = zwtest::temp_dir("sample-flatc");
    const std::pair<const char*, const char*> layers[] = {{"WATR", "water"},     {"ROAD", "roads"},
                                                          {"BLDG", "buildings"}, {"GRND", "ground"},
                                                          {"STRU", "structures"}, {"POWR", "power"}};
    std::map<std::string, std::size_t> counts;
    for (const auto& [code, schema] : layers) {
        SCOPED_TRACE(code);
        auto c = wf::load_container(zwtest::read_file(kBuilt / "blocks" / "N47E008" / (std::string(code) + ".zmb")));
        ASSERT_TRUE(c);
        std::size_t cells = 0;
        for (int r = 0; r < c->rows; ++r)
            for (int col = 0; col < c->cols; ++col) {
                const auto bytes = wf::read_cell_at(*c, r, col);
                if (!bytes) continue;
                const std::string stem = std::string(code) + "-" + std::to_string(r) + "-" + std::to_string(col);
                zwtest::write_file(out / (stem + ".bin"), *bytes);
                const auto run = zwtest::run({"flatc", "--json", "--strict-json", "-I", schemas.string(), "-o",
                                              out.string(), (schemas / (std::string(schema) + ".fbs")).string(), "--",
                                              (out / (stem + ".bin")).string()});
                ASSERT_EQ(run.status, 0) << run.err;
                const auto text = zwtest::read_file(out / (stem + ".json"));
                const auto doc = nlohmann::json::parse(text.begin(), text.end());
                ASSERT_TRUE(doc.contains("features"));
                for (const auto& f : doc["features"]) {
                    EXPECT_TRUE(f.contains("geometry"));
                    EXPECT_GT(f.value("id", 0u), 0u);
                }
                counts[code] += doc["features"].size();
                ++cells;
            }
        EXPECT_GT(cells, 0u);
    }
    EXPECT_GE(counts["ROAD"], 10u);
    EXPECT_GE(counts["BLDG"], 50u);
    EXPECT_GE(counts["WATR"], 1u);
    EXPECT_EQ(counts["POWR"], 1u);
    EXPECT_GE(counts["STRU"], 4u);
    EXPECT_GE(counts["GRND"], 1u);
}

TEST(SampleWorld, LevelDataAnswerAtThePlace) {
    const kvo::LevelData levels(kBuilt.string());
    const double lat = sample::kPlaceLat, lon = sample::kPlaceLon;
    // The detail cells and the coarse level both hold the synthetic ground.
    for (const auto& [la, lo] : {std::pair{lat, lon}, std::pair{47.4, 8.6}, std::pair{47.38, 8.49},
                                 std::pair{47.49, 8.63}, std::pair{47.9, 8.1}}) {
        SCOPED_TRACE(std::to_string(la) + ", " + std::to_string(lo));
        const double h = levels.height(la, lo);
        EXPECT_NEAR(h, sample::ground_height(la, lo), 1.5);
        EXPECT_GT(h, 300.0);
    }
    EXPECT_EQ(levels.height(10.0, 10.0), -10.0);
    EXPECT_EQ(levels.cover_class(10.0, 10.0), 0);
    EXPECT_EQ(levels.cover_class(lat, lon), kvo::cover_class::built_up);
    EXPECT_FALSE(levels.credits().empty());

    const double d = 0.02;  // about 2 km each way
    EXPECT_GE(levels.roads(lat - d, lat + d, lon - d, lon + d).size(), 8u);
    EXPECT_GE(levels.buildings(lat - d, lat + d, lon - d, lon + d).size(), 50u);
    EXPECT_FALSE(levels.water(lat - d, lat + d, lon - d, lon + d, 0).empty());
    EXPECT_FALSE(levels.structures(lat - d, lat + d, lon - d, lon + d).empty());
    EXPECT_FALSE(levels.power_lines(47.38, 47.49, 8.49, 8.63).empty());
    EXPECT_FALSE(levels.ground_areas(lat - d, lat + d, lon - d, lon + d).empty());
    EXPECT_TRUE(levels.roads(9.9, 10.1, 9.9, 10.1).empty());
}

}  // namespace
