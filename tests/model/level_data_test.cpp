/*
 * These tests write small container files into a temporary directory, let the LevelData
 * constructor scan it, and compare the records it keeps with expected values. Block files lie in a
 * subdirectory of "blocks", level files in "level0" or "level1", and the file name carries the
 * code. The scan happens once, at construction, so files must be written first; cell reads go back
 * to the file later, which the read test uses by changing a file under a live LevelData. The last
 * test starts the test program again as a child and judges it by its printed output.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "model/level_data.hpp"
#include "testing/level_fixture.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace lv = zwtest::level;
using kvo::LevelData;

// Kind 2 is what a block file needs; level files in these tests pass kind 1. The same 4 by 4
// height cell is also written under codes such as ROAD or CLS, because the scan tests look at
// records and not at cell contents.
lv::FileSpec one_cell(std::int16_t south, std::int16_t west, std::uint8_t kind = 2) {
    lv::FileSpec s;
    s.kind = kind;
    s.south = south;
    s.west = west;
    s.meta = lv::height_meta();
    s.cells.push_back({0, 0, lv::height_bytes(4, 4, [](int, int) { return 1000; })});
    return s;
}

const std::string kLongHeights =
    "Heights: NOAA NCEI ETOPO 2022; Copernicus DEM GLO-30 \xC2\xA9 DLR e.V. 2010-2014 and \xC2\xA9 Airbus Defence and "
    "Space GmbH 2014-2018, provided under COPERNICUS by the European Union and ESA";
const std::string kCover =
    "Land cover: \xC2\xA9 ESA WorldCover project 2021 / Contains modified Copernicus Sentinel data (2021) processed by "
    "ESA WorldCover consortium";
const std::string kOsm =
    "Roads, water, buildings, land use, power lines: \xC2\xA9 OpenStreetMap contributors; building outlines also "
    "from Microsoft Global ML Building Footprints";

using Rows = std::vector<std::array<std::string, 3>>;
// These rows close the credits list even when the directory does not exist. Rows are compared as
// vectors, so their order matters too.
Rows tail_rows() {
    return {{"WATR", "Coasts, lakes, rivers: Natural Earth", "public domain"},
            {"KOPP", "Climate zones: Beck et al. 2023 (K\xC3\xB6ppen-Geiger maps)", "CC BY 4.0"},
            {"LITH", "Rock types: GLiM (Hartmann & Moosdorf 2012)", "CC BY 3.0"}};
}

TEST(LevelDataScan, SmallFixtureSummaryCreditsAndRecords) {
    const fs::path dir = zwtest::temp_dir("level-small");
    lv::build_small_level(dir);
    LevelData ld(dir.string());
    EXPECT_EQ(ld.dir, dir.string());
    EXPECT_EQ(ld.summary(),
              "levels " + dir.string() + ": 1 block(s) heights 1 block(s) cover L1 heights L0 heights L1 cover L0 cover");
    Rows want{{"HGT", kLongHeights, "Copernicus DEM licence"}, {"CLS", kCover, "CC BY 4.0"}, {"OSM", kOsm, "ODbL 1.0"}};
    for (auto& r : tail_rows()) want.push_back(r);
    EXPECT_EQ(ld.credits(), want);

    // Finer levels come first: level 1 stands before level 0, and a level file's id is its level
    // number.
    ASSERT_EQ(ld.hgt_levels.size(), 2u);
    EXPECT_EQ(ld.hgt_levels[0].level, 1);
    EXPECT_EQ(ld.hgt_levels[0].id, 1);
    EXPECT_EQ(ld.hgt_levels[1].level, 0);
    EXPECT_EQ(ld.hgt_levels[1].id, 0);
    EXPECT_EQ(ld.hgt_levels[0].path, (dir / "level1" / "HGT.zmb").string());
    EXPECT_EQ(ld.hgt_levels[0].cells_per_degree, 4);
    // One degree square at 4 cells per degree: 4 * 4 = 16 table entries.
    EXPECT_EQ(ld.hgt_levels[0].entries.size(), 16u);
    EXPECT_EQ(ld.hgt_levels[0].entry_size, 36);
    EXPECT_EQ(ld.hgt_levels[0].kind, 1);  // level files take any kind
    EXPECT_EQ(ld.cls_levels.size(), 2u);
    EXPECT_TRUE(ld.watr_levels.empty());
    ASSERT_EQ(ld.hgt_blocks.files.size(), 1u);
    EXPECT_EQ(ld.hgt_blocks.files[0].level, 2);
    // Block ids are a base for the code plus the position in its list: heights start at 10000,
    // cover at 20000, so a second cover block gets 20001.
    EXPECT_EQ(ld.hgt_blocks.files[0].id, 10000);
    EXPECT_EQ(ld.cls_blocks.files[0].id, 20000);
    EXPECT_EQ(ld.farb_blocks.files[0].id, 90000);
    // The index maps the south-west corner in whole degrees to a position in files, not to an id.
    EXPECT_EQ(ld.hgt_blocks.index.at({47, 8}), 0u);
    EXPECT_TRUE(ld.road_blocks.files.empty());
}

TEST(LevelDataScan, MissingDirectoryAndRoadOnlyCredits) {
    // A missing directory is no error: the object is usable and reports that it has nothing.
    LevelData none("/nonexistent/zw-level");
    EXPECT_EQ(none.summary(), "levels /nonexistent/zw-level: none");
    Rows want{{"HGT", "Heights: NOAA NCEI ETOPO 2022", "public domain"}};
    for (auto& r : tail_rows()) want.push_back(r);
    EXPECT_EQ(none.credits(), want);

    const fs::path dir = zwtest::temp_dir("level-roads");
    lv::FileSpec s = one_cell(47, 8);
    lv::write_block_file(dir, "N47E008", "ROAD", s);
    LevelData roads(dir.string());
    // The word "none" follows although a road block was found, since there is no level file to
    // list. That one block also brings in the long heights credit and the OSM row, but no cover
    // row.
    EXPECT_EQ(roads.summary(), "levels " + dir.string() + ": 1 block(s) roads none");
    Rows want2{{"HGT", kLongHeights, "Copernicus DEM licence"}, {"OSM", kOsm, "ODbL 1.0"}};
    for (auto& r : tail_rows()) want2.push_back(r);
    EXPECT_EQ(roads.credits(), want2);
}

TEST(LevelDataScan, BlockRulesKindsDuplicatesAndPlainFiles) {
    const fs::path dir = zwtest::temp_dir("level-blocks");
    // Any subdirectory name counts; a file directly in "blocks" does not.
    lv::write_block_file(dir, "anything", "HGT", one_cell(10, 20));
    lv::write_container(dir / "blocks" / "HGT.zmb", one_cell(11, 20));
    // A block of kind 1 is refused; a level file of kind 1 is accepted.
    lv::write_block_file(dir, "kind1", "BLDG", one_cell(12, 20, 1));
    lv::write_level_file(dir, 0, "HGT", one_cell(0, 0, 1));
    // Two CLS blocks with one corner: both kept, the later one indexed.
    lv::FileSpec c = one_cell(47, 8);
    lv::write_block_file(dir, "a", "CLS", c);
    lv::write_block_file(dir, "b", "CLS", c);
    // Schema 2 is refused everywhere.
    lv::FileSpec bad = one_cell(5, 5);
    // Only the schema differs from a good file, so the schema alone must cause the refusal, both
    // as a block and as a level file.
    bad.schema = 2;
    lv::write_block_file(dir, "c", "POWR", bad);
    lv::write_level_file(dir, 1, "CLS", bad);
    // Every block code of the scan, each counted in the summary or not.
    for (const char* code : {"WATR", "STRU", "GRND", "FARX", "POWR"}) lv::write_block_file(dir, "d", code, one_cell(1, 1));

    LevelData ld(dir.string());
    ASSERT_EQ(ld.hgt_blocks.files.size(), 1u);
    EXPECT_EQ(ld.hgt_blocks.files[0].south, 10);
    EXPECT_TRUE(ld.bldg_blocks.files.empty());
    ASSERT_EQ(ld.hgt_levels.size(), 1u);
    EXPECT_EQ(ld.hgt_levels[0].id, 0);
    ASSERT_EQ(ld.cls_blocks.files.size(), 2u);
    EXPECT_EQ(ld.cls_blocks.files[0].id, 20000);
    EXPECT_EQ(ld.cls_blocks.files[1].id, 20001);
    EXPECT_EQ(ld.cls_blocks.index.size(), 1u);
    // Both files claim corner (47, 8), so the index has one entry, and it points to position 1.
    // This and the path check below need subdirectory "a" to be taken before "b".
    EXPECT_EQ(ld.cls_blocks.index.at({47, 8}), 1u);
    EXPECT_EQ(ld.cls_blocks.files[1].path, (dir / "blocks" / "b" / "CLS.zmb").string());
    EXPECT_TRUE(ld.cls_levels.empty());
    // POWR was written twice: "c" has schema 2 and is refused, "d" is kept. The refused file takes
    // no place in the list, and the kept one has the first id, 60000.
    EXPECT_EQ(ld.powr_blocks.files.size(), 1u);
    EXPECT_EQ(ld.powr_blocks.files[0].id, 60000);
    EXPECT_EQ(ld.grnd_blocks.files.size(), 1u);
    EXPECT_EQ(ld.farx_blocks.files[0].id, 100000);
    EXPECT_EQ(ld.summary(), "levels " + dir.string() +
                                ": 1 block(s) heights 2 block(s) cover 1 block(s) water 1 block(s) power "
                                "1 block(s) landmarks L0 heights");
}

TEST(LevelDataScan, DamagedFilesAreLeftOut) {
    const fs::path dir = zwtest::temp_dir("level-damaged");
    const fs::path good = lv::write_block_file(dir, "good", "HGT", one_cell(1, 1));
    // Each damaged variant starts from the bytes of a valid file, so it differs from an accepted
    // one in a single respect.
    const auto bytes = zwtest::read_file(good);
    auto put = [&](const std::string& sub, std::vector<std::uint8_t> b) {
        fs::create_directories(dir / "blocks" / sub);
        zwtest::write_file(dir / "blocks" / sub / "HGT.zmb", b);
    };
    put("short", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 20));
    // The header holds the table size in bytes 20 to 23, so it ends at byte 24 or later. With one
    // 36-byte entry the file needs at least 60 bytes before any cell data, and 40 cut into the
    // table.
    put("cut-table", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 40));
    auto magic = bytes;
    magic[0] = 'X';
    put("magic", magic);
    auto version = bytes;
    version[4] = 2;
    put("version", version);
    // A cell table claiming 65535 x 65535 entries: refused without reading it.
    auto huge = bytes;
    // 65535 * 65535 is 4294836225 entries, which just fits in 32 bits; multiplied by 36 bytes per
    // entry it no longer does, so a size computed in 32 bits would wrap to a smaller number.
    huge[20] = huge[21] = huge[22] = huge[23] = 0xff;
    put("huge", huge);
    LevelData ld(dir.string());
    ASSERT_EQ(ld.hgt_blocks.files.size(), 1u);
    EXPECT_EQ(ld.hgt_blocks.files[0].path, good.string());
}

TEST(LevelDataScan, HasBlock) {
    const fs::path dir = zwtest::temp_dir("level-hasblock");
    lv::FileSpec cls;
    // Two cells per degree and two rows and columns cover the full degree square. The block counts
    // for has_block although it stores no cell, whereas a level file counts only where a cell is
    // stored.
    cls.cells_per_degree = 2;
    cls.rows = cls.cols = 2;
    cls.south = 47;
    cls.west = 8;  // no stored cell at all
    lv::write_block_file(dir, "c", "CLS", cls);
    lv::FileSpec lvl;
    lvl.kind = 1;
    lvl.south = 40;
    lvl.west = 0;
    lvl.rows = 2;
    lvl.cols = 2;
    // Row 0, column 1 of a grid starting at 40 N 0 E is the square 40 to 41 N, 1 to 2 E, so (40.5,
    // 1.5) hits it and (40.5, 0.5) falls in the empty column 0.
    lvl.cells.push_back({0, 1, lv::class_bytes(2, 2, [](int, int) { return 10; })});
    lv::write_level_file(dir, 0, "CLS", lvl);
    lv::write_block_file(dir, "h", "HGT", one_cell(30, 30));
    LevelData ld(dir.string());
    EXPECT_TRUE(ld.has_block(47.5, 8.5));
    EXPECT_TRUE(ld.has_block(47.0, 8.999));
    EXPECT_FALSE(ld.has_block(46.999, 8.5));
    EXPECT_TRUE(ld.has_block(40.5, 1.5));   // stored level cell
    EXPECT_FALSE(ld.has_block(40.5, 0.5));  // level cell not stored
    EXPECT_FALSE(ld.has_block(30.5, 30.5)); // heights only
    // Converting NaN, infinity or 1e300 to an integer is undefined in C++, so such positions must
    // be turned down before a cell or corner is computed.
    EXPECT_FALSE(ld.has_block(std::nan(""), 8.5));
    EXPECT_FALSE(ld.has_block(47.5, std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(ld.has_block(1e300, -1e300));
}

TEST(LevelDataRead, RangesAndCells) {
    const fs::path dir = zwtest::temp_dir("level-read");
    const fs::path f = dir / "twenty";
    zwtest::write_file(f, std::string("0123456789abcdefghij"));
    EXPECT_FALSE(LevelData::read_range(f.string(), 0, 30));
    // An offset past the end fails even for zero bytes, while offset 20, exactly the end, gives an
    // empty result that is present.
    EXPECT_FALSE(LevelData::read_range(f.string(), 21, 0));
    EXPECT_FALSE(LevelData::read_range(f.string(), 15, 6));
    // The sum of offset and size wraps around to 1 here, so a plain "offset + size <= file size"
    // test would let it through.
    EXPECT_FALSE(LevelData::read_range(f.string(), ~0ull, 2));
    EXPECT_FALSE(LevelData::read_range((dir / "missing").string(), 0, 1));
    auto mid = LevelData::read_range(f.string(), 15, 5);
    ASSERT_TRUE(mid);
    EXPECT_EQ(std::string(mid->begin(), mid->end()), "fghij");
    EXPECT_EQ(LevelData::read_range(f.string(), 20, 0)->size(), 0u);

    lv::FileSpec s = one_cell(3, 4);
    s.rows = 1;
    s.cols = 2;
    // Values 0 to 15 differ from the constant 1000 of cell (0, 0), so reading the wrong table
    // entry would show.
    s.cells.push_back({0, 1, lv::height_bytes(4, 4, [](int r, int c) { return r * 4 + c; })});
    const fs::path hf = lv::write_block_file(dir, "x", "HGT", s);
    LevelData ld(dir.string());
    ASSERT_EQ(ld.hgt_blocks.files.size(), 1u);
    const auto& file = ld.hgt_blocks.files[0];
    auto cell = ld.read_cell(file, 0, 1);
    ASSERT_TRUE(cell);
    EXPECT_EQ(*cell, lv::height_bytes(4, 4, [](int r, int c) { return r * 4 + c; }));
    EXPECT_FALSE(ld.read_cell(file, -1, 0));
    // With one row of two columns, column 2 and row 1 would both land on entry 2, past the end of
    // the table; row and column are each checked.
    EXPECT_FALSE(ld.read_cell(file, 0, 2));
    EXPECT_FALSE(ld.read_cell(file, 1, 0));
    // A changed byte in the stored cell fails the check: no cell.
    auto bytes = zwtest::read_file(hf);
    // Entry 1 is row 0 * 2 columns + column 1. Its offset and size come from the scan and stay
    // valid because the rewritten file keeps its layout.
    const auto& e = file.entries[1];
    bytes[e.offset + e.stored_size / 2] ^= 0x5a;
    zwtest::write_file(hf, bytes);
    EXPECT_FALSE(ld.read_cell(file, 0, 1));
    EXPECT_TRUE(ld.read_cell(file, 0, 0));
    // A file cut short after the scan: the cell beyond the end is gone too.
    bytes.resize(e.offset + 1);
    zwtest::write_file(hf, bytes);
    EXPECT_FALSE(ld.read_cell(file, 0, 1));
}

// The program's own data directory is data/world beside the program file. The
// test program is linked into a scratch folder and re-run from there, so no
// other test sees files beside the real program. ZW_LEVEL_CHILD carries the
// level directory, ZW_LEVEL_CWD the working directory for an empty one.
TEST(LevelDataScan, SecondRootBesideTheProgram) {
    // This branch is the child's part and must come first, or the child would start children of
    // its own. An empty ZW_LEVEL_CHILD still selects it, since getenv returns null only for an
    // unset variable.
    if (const char* d = std::getenv("ZW_LEVEL_CHILD")) {
        if (const char* cwd = std::getenv("ZW_LEVEL_CWD")) {
            ASSERT_EQ(::chdir(cwd), 0);
        }
        LevelData ld(d);
        std::printf("summary=[%s]\n", ld.summary().c_str());
        for (const auto* list : {&ld.hgt_levels, &ld.cls_levels})
            for (const auto& l : *list) std::printf("file=%s\n", l.path.c_str());
        return;
    }
    const fs::path root = zwtest::temp_dir("level-root2");
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    std::error_code ec;
    fs::create_hard_link(zwtest::self_path(), bin / "test_model", ec);
    // A hard link cannot cross file systems, so a copy stands in when linking fails.
    if (ec) fs::copy_file(zwtest::self_path(), bin / "test_model");
    const fs::path r2 = bin / "data" / "world";
    lv::write_level_file(r2, 1, "HGT", one_cell(0, 0, 1));
    lv::write_level_file(r2, 0, "HGT", one_cell(0, 0, 1));
    lv::write_level_file(r2, 1, "CLS", one_cell(0, 0, 1));
    const fs::path dir = root / "level";
    // A level-1 height file with a bad magic is refused and not replaced.
    fs::create_directories(dir / "level1");
    zwtest::write_file(dir / "level1" / "HGT.zmb", std::string(64, 'x'));
    const fs::path own_cls = lv::write_level_file(dir, 1, "CLS", one_cell(0, 0, 1));
    const std::string filter = "--gtest_filter=LevelDataScan.SecondRootBesideTheProgram";
    auto r = zwtest::run({(bin / "test_model").string(), filter}, {}, {"ZW_LEVEL_CHILD=" + dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // L1 heights is missing though the second root has that file: the damaged one in the first
    // root blocks it. L0 heights is absent from the first root and so comes from the second. The
    // brackets make the match cover the whole summary.
    EXPECT_NE(r.out.find("summary=[levels " + dir.string() + ": L0 heights L1 cover]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("file=" + (r2 / "level0" / "HGT.zmb").string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("file=" + own_cls.string()), std::string::npos) << r.out;

    // An empty directory: relative to the working directory, then the second root.
    const fs::path cwd = root / "cwd";
    lv::write_level_file(cwd, 0, "CLS", one_cell(0, 0, 1));
    lv::write_block_file(cwd, "b", "HGT", one_cell(0, 0));
    auto e = zwtest::run({(bin / "test_model").string(), filter}, {},
                         {"ZW_LEVEL_CHILD=", "ZW_LEVEL_CWD=" + cwd.string()});
    ASSERT_EQ(e.status, 0) << e.err;
    // Only L0 cover and the height block come from the working directory; the other three level
    // files are filled in from the second root.
    EXPECT_NE(e.out.find("summary=[levels : 1 block(s) heights L1 heights L0 heights L1 cover L0 cover]"),
              std::string::npos)
        << e.out;
    EXPECT_NE(e.out.find("file=level0/CLS.zmb"), std::string::npos) << e.out;
}

}  // namespace
