// The region store's world questions: the ground value, the ray with its
// flat fallback, the ground grid, and the wanted places they record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "testing/patch_fixture.hpp"
#include "service/patch_query.hpp"
#include "service/world_questions.hpp"
#include "service/world_raycast_fixture.hpp"

namespace {

namespace wsv = kvo::world_service;
using kvo::vec3;
using kvo::Vec3;

std::shared_ptr<wsv::PatchQuery> store() {
    // One thread, and the same point as origin and data origin, so no offset between the two
    // enters the expected numbers.
    kvo::SessionEnv env;
    env.threads = 1;
    auto q = std::make_shared<wsv::PatchQuery>(env);
    q->set_origin(47.0, 8.0);
    q->set_data_origin(47.0, 8.0);
    return q;
}

// A region of 641 nodes 15 m apart whose node (r, c) holds -(r * 1000 + c) / 100.
std::shared_ptr<kvo::WorldPatch> numbered_region(double north, double east) {
    auto p = std::make_shared<kvo::WorldPatch>(svctest::flat_region(north, east));
    // Each value names its node: a step east changes it by -0.01 and a step north by -10, so
    // -1921.92 can only be row 192, column 192.
    for (int r = 0; r < 641; ++r)
        for (int c = 0; c < 641; ++c) p->down[static_cast<std::size_t>(r) * 641 + c] = -(r * 1000.0 + c) / 100.0;
    return p;
}

// Compares exactly, so a place passes only if it was recorded as asked, without rounding or
// snapping.
bool wanted(const wsv::PatchQuery& q, double north, double east) {
    for (const auto& place : q.recent_places(30))
        if (place.north == north && place.east == east) return true;
    return false;
}

// Down is positive, so a ray hits the flat ground at 0 only if it starts strictly above it (z < 0)
// and ends on or below it. The slanted ray goes from -4 to 4 and crosses at 4 / 8 = 0.5, halfway
// between its ends at (20, 10).
TEST(WorldQuestions, FlatFallbackWithoutARegion) {
    const auto q = store();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Vec3 from, to;
        bool hit;
        double fraction;
        Vec3 point;
    } cases[] = {
        {"down through 0", vec3(0, 0, -10), vec3(0, 0, 10), true, 0.5, vec3(0, 0, 0)},
        {"ending on 0", vec3(0, 0, -10), vec3(0, 0, 0), true, 1.0, vec3(0, 0, 0)},
        {"slanted", vec3(10, 20, -4), vec3(30, 0, 4), true, 0.5, vec3(20, 10, 0)},
        {"starting on 0", vec3(0, 0, 0), vec3(0, 0, 10), false, 0, {}},
        {"going up", vec3(0, 0, 10), vec3(0, 0, -10), false, 0, {}},
        {"ending above 0", vec3(0, 0, -10), vec3(0, 0, -1), false, 0, {}},
        {"not a number", vec3(nan, 0, -10), vec3(0, 0, 10), false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hit = q->raycast(c.from, c.to);
        ASSERT_EQ(hit.has_value(), c.hit);
        if (!hit) continue;
        EXPECT_EQ(hit->kind, "ground");
        EXPECT_DOUBLE_EQ(hit->fraction, c.fraction);
        EXPECT_DOUBLE_EQ(hit->point.x, c.point.x);
        EXPECT_DOUBLE_EQ(hit->point.y, c.point.y);
        EXPECT_EQ(hit->point.z, 0.0);
        EXPECT_EQ(hit->normal.z, -1.0);
    }
    // Only the ray has a flat fallback; height and ground give no answer without a region.
    EXPECT_FALSE(q->height(0, 0));
    EXPECT_FALSE(q->ground(0, 0, 100));
}

TEST(WorldQuestions, GroundGridSizesAndEdges) {
    const auto q = store();
    const auto patch = numbered_region(0, 0);
    // Both values are exact in binary, so they are true halves of a centimetre and test the
    // rounding rule rather than a representation error.
    patch->down[320u * 641 + 320] = 0.125;
    patch->down[320u * 641 + 321] = -0.125;
    q->add_region(patch);
    // Node 320 is the middle of 641, so the region reaches 4800 m from its centre on each side.
    const double half = 320 * 15.0;
    struct Case {
        const char* what;
        double north, east, radius;
        int size;
        // The grid's middle node, not its first. With radius 20 the grid reaches ceil(20 / 15) = 2
        // nodes each way, so at the north-east corner the middle moves in by 30 m to node 638 and
        // the first value is node 636.
        double n0, e0;
        double first;  // the first value: the south-west node of the grid
    } cases[] = {
        {"radius 2000: capped at 128 nodes", 0, 0, 2000, 257, 0, 0, -(192 * 1000.0 + 192) / 100},
        {"radius 50: ceil(50 / 15) = 4", 0, 0, 50, 9, 0, 0, -(316 * 1000.0 + 316) / 100},
        {"radius 0: one node", 0, 0, 0, 1, 0, 0, 0.13},
        {"the nearest node", 7.6, -7.4, 0, 1, 15, 0, -(321 * 1000.0 + 320) / 100},
        {"the corner: shifted inward", -half, -half, 2000, 257, -half + 128 * 15, -half + 128 * 15, 0.0},
        {"the north-east corner", half, half, 20, 5, half - 30, half - 30, -(636 * 1000.0 + 636) / 100},
        {"an infinite radius: the largest grid", 0, 0, std::numeric_limits<double>::infinity(), 257, 0, 0,
         -(192 * 1000.0 + 192) / 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto grid = q->ground(c.north, c.east, c.radius);
        ASSERT_TRUE(grid);
        // Exactly the five keys read below; an extra key would fail here.
        EXPECT_EQ(grid->size(), 5u);
        ASSERT_TRUE((*grid)["size"].is_number_integer());
        EXPECT_EQ((*grid)["size"].get<int>(), c.size);
        EXPECT_EQ((*grid)["n0"].get<double>(), c.n0);
        EXPECT_EQ((*grid)["e0"].get<double>(), c.e0);
        // The step must stay a float in the JSON although its value is whole, while size must be
        // an integer.
        EXPECT_TRUE((*grid)["step"].is_number_float());
        EXPECT_EQ((*grid)["step"].get<double>(), 15.0);
        const auto& down = (*grid)["down"];
        ASSERT_EQ(down.size(), static_cast<std::size_t>(c.size) * c.size);
        EXPECT_EQ(down[0].get<double>(), c.first);
        // Rows north-ascending, each east-ascending.
        if (c.size > 1) {
            // Neighbours in the list differ by one column, and entries one grid width apart by one
            // row, which tells the row order from its transpose.
            EXPECT_NEAR(down[1].get<double>() - down[0].get<double>(), -0.01, 1e-9);
            EXPECT_NEAR(down[static_cast<std::size_t>(c.size)].get<double>() - down[0].get<double>(), -10.0, 1e-9);
        }
    }
    // Halves of a centimetre go away from zero, in the text as well.
    const auto grid = q->ground(0, 7.5, 0);
    // 7.5 m is halfway between columns 320 and 321 and goes to 321, the node holding -0.125.
    ASSERT_TRUE(grid);
    EXPECT_EQ((*grid)["down"][0].get<double>(), -0.13);
    EXPECT_NE(q->ground(0, 0, 20)->dump().find("0.13,-0.13"), std::string::npos);
    // Radii no caller passes.
    EXPECT_FALSE(q->ground(0, 0, -1));
    // Unlike infinity, which is capped to the largest grid, a radius that is no number gets no
    // answer.
    EXPECT_FALSE(q->ground(0, 0, std::numeric_limits<double>::quiet_NaN()));
}

// Each question asks at a place of its own, so the list of wanted places shows which question
// recorded what.
TEST(WorldQuestions, QuestionsRecordTheirPlaceAndAreAnsweredOnceARegionIsThere) {
    const auto q = store();
    EXPECT_FALSE(q->height(5000, 6000));
    EXPECT_FALSE(q->ground(5100, 6100, 50));
    // The ray lies wholly below 0, so the flat fallback cannot answer it either.
    EXPECT_FALSE(q->raycast(vec3(5200, 6200, 10), vec3(5200, 6200, 20)));
    EXPECT_TRUE(wanted(*q, 5000, 6000));
    EXPECT_TRUE(wanted(*q, 5100, 6100));
    EXPECT_TRUE(wanted(*q, 5200, 6200));
    // A point that is no number is not recorded and finds nothing.
    EXPECT_FALSE(q->height(std::numeric_limits<double>::quiet_NaN(), 0));
    EXPECT_EQ(q->recent_places(30).size(), 3u);

    // Centred on the first place, the region also covers the other two, which are at most 200 m
    // away on each axis.
    q->add_region(std::make_shared<kvo::WorldPatch>(svctest::flat_region(5000, 6000, -250)));
    ASSERT_TRUE(q->height(5000, 6000));
    EXPECT_EQ(*q->height(5000, 6000), -250.0);
    EXPECT_TRUE(q->ground(5100, 6100, 50));
    // The region's ground, not the flat fallback.
    const auto hit = q->raycast(vec3(5200, 6200, -300), vec3(5200, 6200, -200));
    // The ray ends at -200, still above 0, so the flat fallback would have found nothing.
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->point.z, -250.0, 0.01);
    // Asked inside the region, the questions use it and want no place of their own.
    EXPECT_EQ(q->recent_places(30).size(), 3u);
    // Several questions answered by one region leave a single use entry for it.
    EXPECT_EQ(q->region_uses().size(), 1u);
}

// The centres are 1920 m apart and both regions cover all the points asked, so the answer changes
// at east 960.
TEST(WorldQuestions, OverlappingRegionsAnswerFromTheNearerCentre) {
    const auto q = store();
    q->add_region(std::make_shared<kvo::WorldPatch>(svctest::flat_region(0, 0, -100)));
    q->add_region(std::make_shared<kvo::WorldPatch>(svctest::flat_region(0, 1920, -200)));
    EXPECT_EQ(*q->height(0, 950), -100.0);
    EXPECT_EQ(*q->height(0, 970), -200.0);
    EXPECT_EQ((*q->ground(0, 970, 0))["down"][0].get<double>(), -200.0);
    // The start point alone chooses the region of a ray.
    const auto hit = q->raycast(vec3(0, 950, -300), vec3(0, 970, 0));
    // The ray passes -200 at east 956.7 and -100 at east 963.3, beyond the midpoint. A hit at -100
    // shows that the second region was used neither from the start nor after crossing to its side.
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->point.z, -100.0, 0.01);
}

}  // namespace
