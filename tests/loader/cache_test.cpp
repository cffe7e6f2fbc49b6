/*
 * Checks how cache files are written and which paths they get. Files written with write_cache_file
 * are read back and their folder is listed, so wrong contents and stray files both show, also when
 * eight threads write to one path. The other tests fix the digits of a quadkey and the paths that
 * a WorldLoader builds from its sources folder, the source ids and the tile numbers; a pack takes
 * its file name from the quadkey.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loader/cache_files.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"

namespace {

namespace fs = std::filesystem;
using loadertest::CacheHomeTest;

// Sorted, because a directory iterator gives no fixed order. Tests compare the whole list, so a
// leftover temporary file fails them.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(CacheHomeTest, CacheWriterMakesFoldersAndReplacesWhole) {
    const fs::path file = dir() / "elevation" / "dem" / "13" / "4287" / "2866.png";
    const std::string first(100000, 'a');
    EXPECT_TRUE(kvo::write_cache_file(file, first));
    EXPECT_EQ(zwtest::read_file(file), std::vector<std::uint8_t>(first.begin(), first.end()));
    // A shorter file replaces the longer one whole: nothing of the old one is left behind it.
    EXPECT_TRUE(kvo::write_cache_file(file, std::string("short")));
    const auto back = zwtest::read_file(file);
    EXPECT_EQ(std::string(back.begin(), back.end()), "short");
    // An empty file is a file too.
    EXPECT_TRUE(kvo::write_cache_file(file, std::string()));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"2866.png"});
    // A path whose parent is a file cannot be written and leaves nothing.
    EXPECT_FALSE(kvo::write_cache_file(file / "below", std::string("x")));
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"2866.png"});
}

TEST_F(CacheHomeTest, EightWritersOfOnePathLeaveOneWholeFile) {
    const fs::path file = dir() / "data" / "zmbd1" / "12" / "2145" / "1434.zmbd";
    for (int round = 0; round < 5; ++round) {
        std::vector<std::string> contents;
        // Each writer has its own letter and its own length, from 200000 to 207000 bytes, so a
        // mixture of two writers or a cut file matches none of the contents.
        for (int t = 0; t < 8; ++t) contents.push_back(std::string(200000 + 1000 * t, static_cast<char>('A' + t)));
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < 4; ++k) kvo::write_cache_file(file, contents[t]);
            });
        for (auto& th : threads) th.join();
        const auto got = zwtest::read_file(file);
        const std::string text(got.begin(), got.end());
        EXPECT_NE(std::find(contents.begin(), contents.end(), text), contents.end()) << "round " << round;
        EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"1434.zmbd"});
    }
}

// A digit is the bit of x plus twice the bit of y, highest bit first: x = 3 (011) and y = 5 (101)
// at level 3 give 213. Level 0 and negative levels give an empty key.
TEST(Quadkey, Cases) {
    struct Case {
        std::uint32_t x, y;
        int level;
        const char* key;
    };
    const Case cases[] = {
        {0, 0, 9, "000000000"}, {511, 511, 9, "333333333"}, {1, 2, 2, "21"},       {3, 5, 3, "213"},
        {0, 0, 0, ""},          {7, 7, -1, ""},             
    };
    for (const Case& c : cases) EXPECT_EQ(kvo::quadkey(c.x, c.y, c.level), c.key) << c.x << "," << c.y << "@" << c.level;
    // Levels past the 32 bits of a column read the missing bits as 0.
    EXPECT_EQ(kvo::quadkey(0xffffffffu, 0, 33), "0" + std::string(32, '1'));
}

TEST_F(CacheHomeTest, DirectoriesAndSourcePaths) {
    const fs::path home = dir() / "cache-home" / "zembrat";
    EXPECT_EQ(kvo::elevation_cache_dir(), (home / "elevation").string());
    EXPECT_EQ(kvo::data_cache_dir(), (home / "data").string());
    EXPECT_FALSE(fs::exists(home / "elevation"));  // the path makers create nothing

    const std::string sources = (dir() / "sources").string();
    const kvo::WorldLoader loader(
        catalog(R"({"elevation":[{"id":"dem","url":"u"}],"vector":[{"id":"T","url":"u"}],)"
                R"("buildings":[{"id":"fp","url":"file:///b/index.csv"}]})"),
        sources);
    // Constructing the loader creates the hosts folder, but not the sources folder, as the last
    // check shows.
    EXPECT_TRUE(fs::is_directory(home / "hosts"));
    EXPECT_TRUE(fs::is_empty(home / "hosts"));
    EXPECT_EQ(loader.hosts_dir, (home / "hosts").string());
    EXPECT_EQ(loader.data_dir, (home / "data").string());

    const fs::path s(sources);
    EXPECT_EQ(loader.vector_tile_path(14, 8579, 5739), s / "T" / "14" / "8579" / "5739.pbf");
    EXPECT_EQ(loader.elevation_tile_path(13, 4287, 2866), s / "dem" / "13" / "4287" / "2866.png");
    EXPECT_EQ(loader.pack_path(268, 179), s / "fp" / (kvo::quadkey(268, 179, 9) + ".pack"));
    // Small tile numbers are padded with zeros to nine digits, one for each level.
    EXPECT_EQ(loader.pack_path(1, 2), s / "fp" / "000000021.pack");
    EXPECT_FALSE(fs::exists(s));
}

}  // namespace
