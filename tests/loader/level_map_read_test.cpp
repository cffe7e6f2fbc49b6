/*
 * Checks a level map, read from a fixture on disk, against the tables that describe the fixture.
 * The suite setup writes the level, loads it and reads the map once; the fixture tests share that
 * result, so none of them may change it. The road, building and ground tests turn each item's
 * position back into a row number and let one table walker pair rows and items in both directions.
 * The others look at water, landmarks and refinement directly, and the last one reads a second,
 * barer level of its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

#include "loader/level_map.hpp"
#include "loader/level_map_fixture.hpp"
#include "model/cover_class.hpp"
#include "model/road_class.hpp"
#include "model/level_data.hpp"
#include "testing/test_support.hpp"

namespace {

namespace lm = kvo::level_map;
using namespace leveltest;

// The fixture (every layer) and the map read around (960, 0), once for the suite.
class LevelMapRead : public ::testing::Test {
protected:
    // The order is fixed: the files must be on disk before LevelData is given the directory, and
    // the level must exist before the map is read from it.
    static void SetUpTestSuite() {
        const auto dir = zwtest::temp_dir("level-map-read");
        write_fixture(dir);
        level_ = std::make_shared<const kvo::LevelData>(dir.string());
        kvo::StageTimer timer;
        map_ = std::make_unique<lm::LevelMap>(lm::read(level_, kOrigin, 960.0, 0.0, 8, timer));
    }
    // As statics both objects would otherwise live until the program exits. The map goes before
    // the level it was read from.
    static void TearDownTestSuite() {
        map_.reset();
        level_.reset();
    }
    static inline std::shared_ptr<const kvo::LevelData> level_;
    static inline std::unique_ptr<lm::LevelMap> map_;
};

// Walks a table of records against the items found under their row number:
// a row that keeps nothing finds nothing, every other row finds its item and
// checks it, and no item is left without its row.
template <class Row, std::size_t N, class Item, class Kept, class Check>
void expect_rows(const Row (&rows)[N], const std::map<long, const Item*>& got, Kept kept, Check check) {
    std::size_t found = 0;
    for (std::size_t k = 0; k < N; ++k) {
        SCOPED_TRACE(rows[k].what);
        const auto it = got.find(static_cast<long>(k));
        if (!kept(rows[k])) {
            EXPECT_EQ(it, got.end());
            continue;
        }
        ++found;
        // Stops before the end iterator is dereferenced. ASSERT leaves only this function, so the
        // calling test carries on after it.
        ASSERT_NE(it, got.end());
        check(k, rows[k], *it->second);
    }
    // Keys that belong to no row are never looked up in the loop, so only the size reveals them.
    // With 5 rows of which 2 keep nothing, found ends at 3, and a stray item under key 9 makes the
    // size 4.
    EXPECT_EQ(got.size(), found);
}

TEST_F(LevelMapRead, RoadTableAndItsExceptions) {
    // Lines by their record: record k runs along north 2000 + 30 k.
    std::map<long, const kvo::RoadLine*> got;
    // Bridges and other roads lie in two lists but share one row numbering, so both fill the same
    // map.
    for (const auto* list : {&map_->map.lines, &map_->map.bridges})
        for (const kvo::RoadLine& l : *list) {
            // Waterways sit among the road lines but have no row in kRoads; WaterAreasAndWaterways
            // checks them.
            if (l.road_class == kvo::road_class::waterway) continue;
            // Two points, stored flat as north, east, north, east; the indices 0 to 3 used below
            // depend on it.
            ASSERT_EQ(l.points.size(), 4u);
            // A line at north 2060 gives 60 / 30 = row 2. Rounding absorbs small position errors.
            got[std::lround((l.points[0] - 2000.0) / 30.0)] = &l;
        }
    expect_rows(
        kRoads, got, [](const RoadRow& row) { return row.cls != 0; },
        [&](std::size_t k, const RoadRow& row, const kvo::RoadLine& l) {
            EXPECT_EQ(l.road_class, row.cls);
            EXPECT_FLOAT_EQ(l.width, row.out_width);
            EXPECT_EQ(l.lanes, row.out_lanes);
            EXPECT_EQ(l.oneway, row.out_oneway);
            EXPECT_EQ(l.bridge_layer, row.bridge_layer);
            EXPECT_EQ(l.track_kind, row.track);
            // Bridges go to the bridge lines, the rest to the road lines.
            const auto& list = row.bridge_layer ? map_->map.bridges : map_->map.lines;
            // The map holds pointers into the two vectors themselves, so the address shows which
            // list a line came from.
            EXPECT_TRUE(&l >= list.data() && &l < list.data() + list.size());
            // A negative direction reverses the points.
            EXPECT_NEAR(l.points[1], row.oneway < 0 ? 300.0 : 200.0, 0.01);
            EXPECT_NEAR(l.points[3], row.oneway < 0 ? 200.0 : 300.0, 0.01);
            EXPECT_NEAR(l.points[0], road_north(k), 0.01);
        });
}

TEST(LevelMapRoads, KindsOutsideTheRoadTableGiveNoLine) {
    // The block reader turns unknown road indices into "road"; records that
    // arrive with one all the same, or with a kind of no line group, are skipped.
    for (const std::int32_t kind : {0x0002000B, 0x00020063, 0x00050001, 0x00070000, 0, -1}) {
        // The points form a usable line of about 1.1 km, which leaves the kind as the reason for
        // rejecting the record.
        kvo::LevelData::Road r;
        r.kind = kind;
        r.points = {{47.4, 8.5}, {47.41, 8.5}};
        EXPECT_FALSE(lm::road_line(r, kOrigin)) << kind;
    }
}

TEST_F(LevelMapRead, BuildingRule) {
    std::map<long, const kvo::Building*> got;
    for (const kvo::Building& b : map_->map.buildings) {
        double n, e;
        b.outline->centroid(n, e);
        // Rows are 40 m apart, so a centroid at north 2120 is row 3. The centroid serves as the
        // key because, unlike a corner, it does not move with the size of the outline.
        got[std::lround((n - 2000.0) / 40.0)] = &b;
    }
    expect_rows(
        kBuildings, got, [](const BuildingRow& row) { return row.kept; },
        [](std::size_t, const BuildingRow& row, const kvo::Building& b) {
            EXPECT_FLOAT_EQ(b.height, row.out_height);
            EXPECT_FLOAT_EQ(b.min_height, row.out_min);
            EXPECT_EQ(b.kind, row.out_kind);
            EXPECT_EQ(b.imported, row.pack ? 1 : 0);
            EXPECT_EQ(b.landmark, 0);
            EXPECT_NEAR(b.outline->area(), row.side_n * row.side_e, 0.01);
        });
    // Two buildings on the same row would overwrite each other in the map and still pass the row
    // checks; the sizes would then differ.
    EXPECT_EQ(map_->map.buildings.size(), got.size());
}

TEST_F(LevelMapRead, WaterAreasAndWaterways) {
    const kvo::VectorMap& map = map_->map;
    std::map<long, const kvo::RoadLine*> ways;
    for (const kvo::RoadLine& l : map.lines)
        if (l.road_class == kvo::road_class::waterway) ways[std::lround(l.points[0])] = &l;
    // Must hold before the lookups below, since at() throws for a missing key.
    ASSERT_EQ(ways.size(), 2u);
    EXPECT_FLOAT_EQ(ways.at(1200)->width, 30.0f);  // 30 m is still a line
    EXPECT_FLOAT_EQ(ways.at(1800)->width, 2.5f);   // a 1 m stream is widened
    EXPECT_EQ(ways.at(1200)->points.size(), 6u);
    EXPECT_EQ(ways.at(1200)->track_kind, 8);

    // The lake, the pond and the river area, then the 31 m river's ribbon.
    ASSERT_GE(map.areas.size(), 4u);
    for (const kvo::MapArea& a : map.areas) EXPECT_EQ(a.cover_class, kvo::cover_class::water);
    double lo_n = 1e9, hi_n = -1e9, lo_e = 1e9, hi_e = -1e9;
    // The ribbon may consist of several areas, so one box is grown over everything after the first
    // three.
    for (std::size_t i = 3; i < map.areas.size(); ++i)
        for (const auto& ring : map.areas[i].rings)
            for (std::size_t p = 0; p + 1 < ring.size(); p += 2) {
                lo_n = std::min<double>(lo_n, ring[p]);
                hi_n = std::max<double>(hi_n, ring[p]);
                lo_e = std::min<double>(lo_e, ring[p + 1]);
                hi_e = std::max<double>(hi_e, ring[p + 1]);
            }
    // Half of the 31 m width on each side of north 1500: 1484.5 to 1515.5. The east limits show
    // that the ribbon is not lengthened past its ends.
    EXPECT_NEAR(lo_n, 1500 - 15.5, 0.01);
    EXPECT_NEAR(hi_n, 1500 + 15.5, 0.01);
    EXPECT_NEAR(lo_e, -1000, 0.01);
    EXPECT_NEAR(hi_e, 1000, 0.01);
    // Starts inside out, so the first point sets all four sides.
    Rect got{1e9, -1e9, 1e9, -1e9};
    for (std::size_t p = 0; p + 1 < map.areas[0].rings.at(0).size(); p += 2) {
        got.s = std::min<double>(got.s, map.areas[0].rings[0][p]);
        got.n = std::max<double>(got.n, map.areas[0].rings[0][p]);
        got.w = std::min<double>(got.w, map.areas[0].rings[0][p + 1]);
        got.e = std::max<double>(got.e, map.areas[0].rings[0][p + 1]);
    }
    EXPECT_NEAR(got.s, kLake.s, 0.01);
    EXPECT_NEAR(got.n, kLake.n, 0.01);
    EXPECT_NEAR(got.w, kLake.w, 0.01);
    EXPECT_NEAR(got.e, kLake.e, 0.01);
}

TEST_F(LevelMapRead, WaterTestWithItsProbes) {
    const auto& test = map_->map.water_test;
    // Calling an empty function object would throw, so the test stops here if there is none.
    ASSERT_TRUE(test);
    struct Case {
        const char* what;
        double n, e;
        bool water;
    };
    // The lake's north edge is at -1000 and its east edge at -2000. From (0, -3000) the 1500 m
    // probe south lands on (-1500, -3000), inside the lake; from (0, -1000) the south-west probe
    // passes the corner. From (0, -400), 600 m further east, it misses.
    const Case cases[] = {
        {"in the lake", -2000, -3000, true},
        {"1000 m north of the lake, through the 1500 m probe south", 0, -3000, true},
        {"1000 m north and east of its corner, through the 1500 m diagonal", 0, -1000, true},
        {"beyond every probe of the lake", 0, -400, false},
        {"in the pond", 3000, 3000, true},
        {"2200 m north of the pond", 5220, 3000, false},
        {"a river area is not a test polygon", -2750, 3250, false},
        {"not a number", std::nan(""), 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(test(c.n, c.e), c.water) << c.what;
    // The probes alone: the 700 m ring misses the lake, the 1500 m one does not.
    const lm::WaterPolygons lake(std::vector<std::vector<kvo::Point2>>{
        {{kLake.s, kLake.w}, {kLake.s, kLake.e}, {kLake.n, kLake.e}, {kLake.n, kLake.w}}});
    // Here inside() answers for the point alone, without probes: (0, -3000) is dry although the
    // full test above calls it water. The next two points are where its 700 m and 1500 m probes
    // south end up.
    EXPECT_FALSE(lake.inside(0, -3000));
    EXPECT_FALSE(lake.inside(-700, -3000));
    EXPECT_TRUE(lake.inside(-1500, -3000));
}

TEST_F(LevelMapRead, GroundAreas) {
    std::map<long, const kvo::GroundArea*> got;
    for (const kvo::GroundArea& g : map_->map.ground_areas) {
        double n, e;
        g.footprint.centroid(n, e);
        // These rows run southwards from -500, hence the reversed sign: a centroid at -580 gives
        // 80 / 40 = row 2.
        got[std::lround((-500.0 - n) / 40.0)] = &g;
    }
    expect_rows(
        kGround, got, [](const GroundRow& row) { return row.cls != 0; },
        [](std::size_t, const GroundRow& row, const kvo::GroundArea& g) {
            EXPECT_EQ(g.ground_class, row.cls);
            EXPECT_EQ(g.aux, row.out_aux);
        });
    // A parking's orientation from the longest edge, the closing edge included.
    EXPECT_EQ(lm::parking_orientation({0, 0, 0, 10, 20, 10, 40, 0}), 4);  // the closing edge, due south
    EXPECT_EQ(lm::parking_orientation({0, 0, 0, 10, 10, 10, 10, 0}), 0);  // the first of four equal edges
    EXPECT_EQ(lm::parking_orientation({0, 0, 10, 10, 10, 0}), 2);         // north-east
    EXPECT_EQ(lm::parking_orientation({0, 0, 10, -10, 10, 0}), 6);        // north-west
}

TEST_F(LevelMapRead, Landmarks) {
    const auto& items = map_->extras.landmarks;
    EXPECT_TRUE(map_->extras.lane_counts.empty());
    // Advances only for structures that yield a landmark, so the items must come in table order
    // with the others left out.
    std::size_t at = 0;
    for (std::size_t k = 0; k < std::size(kStructures); ++k) {
        if (kStructures[k].landmark < 0) continue;
        ASSERT_LT(at, items.size());
        // Hides the namespace alias lm until the end of the loop body.
        const kvo::Landmark& lm = items[at++];
        EXPECT_EQ(lm.kind, kStructures[k].landmark) << k;
        EXPECT_NEAR(lm.x, structure_north(k), 0.01);
        EXPECT_NEAR(lm.y, 2500.0, 0.01);
        // Radius and height carry the row number k, not the item number: row 3 has radius 4 and
        // height 53. A landmark paired with the wrong row therefore fails.
        EXPECT_FLOAT_EQ(static_cast<float>(lm.radius), 1.0f + k);
        EXPECT_FLOAT_EQ(static_cast<float>(lm.height), 50.0f + k);
        EXPECT_EQ(lm.denomination, 1);
        EXPECT_EQ(lm.roof_colour, 4);
    }
    EXPECT_EQ(at, items.size());
}

TEST_F(LevelMapRead, RefinementFromTheClassLayers) {
    ASSERT_TRUE(map_->class_grids);
    ASSERT_TRUE(map_->refine);
    EXPECT_EQ(map_->refine(-2000, 0), 40);
    EXPECT_EQ(map_->refine(2000, 0), 10);
    EXPECT_EQ(map_->refine(0, 4000), 0);

    // Without class layers and map blocks only the water comes from the level data.
    const auto dir = zwtest::temp_dir("level-map-bare");
    write_fixture(dir, {false, false});
    const auto bare = std::make_shared<const kvo::LevelData>(dir.string());
    kvo::StageTimer timer;
    const lm::LevelMap m = lm::read(bare, kOrigin, 960.0, 0.0, 8, timer);
    EXPECT_FALSE(m.class_grids);
    EXPECT_FALSE(m.refine);
    // The water test still has the lake, so it does not depend on the layers left out here.
    EXPECT_TRUE(m.map.water_test(-2000, -3000));
    EXPECT_EQ(m.map.lines.size(), 2u);  // the waterways
    EXPECT_TRUE(m.map.bridges.empty());
    EXPECT_TRUE(m.map.buildings.empty());
    EXPECT_TRUE(m.map.ground_areas.empty());
    EXPECT_TRUE(m.extras.landmarks.empty());
}

}  // namespace
