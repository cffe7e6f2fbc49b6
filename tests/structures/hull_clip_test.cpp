#include "structures/hull_clip.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kvo::HullPlane;
using kvo::Vec3;

// The cube -1…1 with normals of length 2 (so a normal made unit shows), in
// the order +x, -x, +y, -y, +z, -z.
std::vector<HullPlane> cube() {
    return {kvo::hull_plane(2, 0, 0, 2, 0),  kvo::hull_plane(-2, 0, 0, 2, 0), kvo::hull_plane(0, 2, 0, 2, 0),
            kvo::hull_plane(0, -2, 0, 2, 0), kvo::hull_plane(0, 0, 2, 2, 0),  kvo::hull_plane(0, 0, -2, 2, 0)};
}

TEST(HullClip, EntryFractionNormalAndPlanesLookedAt) {
    struct Case {
        const char* name;
        std::vector<HullPlane> planes;
        Vec3 p0, d;
        bool hit;
        double t;
        Vec3 normal;
        std::uint64_t looked_at;
    };
    const Case cases[] = {
        {"through the -x face", cube(), {-3, 0, 0}, {4, 0, 0}, true, 0.5, {-2, 0, 0}, 6},
        {"starting inside: -d", cube(), {0, 0.5, 0}, {5, 0, 0}, true, 0.0, {-5, 0, 0}, 6},
        // +x sets the leave at 1, -x then enters at 2: stops at the second plane.
        {"stopping short", cube(), {-3, 0, 0}, {1, 0, 0}, false, 0, {}, 2},
        {"parallel outside +y", cube(), {0, 3, 0}, {1, 0, 0}, false, 0, {}, 3},
        {"parallel inside every side", cube(), {-3, 0.5, -0.5}, {4, 0, 0}, true, 0.5, {-2, 0, 0}, 6},
        // -x and -y are crossed at the same fraction: the earlier plane is kept.
        {"through an edge", cube(), {-3, -3, 0}, {4, 4, 0}, true, 0.5, {-2, 0, 0}, 6},
        {"no planes: inside from the start", {}, {7, 8, 9}, {1, 2, 3}, true, 0.0, {-1, -2, -3}, 0},
        {"a segment of no length inside", cube(), {0, 0, 0}, {0, 0, 0}, true, 0.0, {0, 0, 0}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t looked_at = 0;
        const auto e = kvo::enter_hull(c.planes, c.p0, c.d, &looked_at);
        EXPECT_EQ(looked_at, c.looked_at);
        ASSERT_EQ(e.has_value(), c.hit);
        EXPECT_EQ(kvo::enter_hull(c.planes, c.p0, c.d).has_value(), c.hit);  // no counter
        if (!e) continue;
        EXPECT_DOUBLE_EQ(e->t, c.t);
        EXPECT_EQ(e->normal.x, c.normal.x);
        EXPECT_EQ(e->normal.y, c.normal.y);
        EXPECT_EQ(e->normal.z, c.normal.z);
    }
}

}  // namespace
