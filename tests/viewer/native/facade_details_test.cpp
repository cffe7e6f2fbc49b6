/*
 * Checks the bytes that kvo::building_details returns for the steps, canopies, wall boxes and
 * balconies on building walls. styled makes a building, the fixture hands a list of them to
 * building_details, and the result is either compared as raw bytes or read back into quads in the
 * local frame (x north, y east, z down). Elements are told apart by the height and material value
 * of their upward faces, so the counts depend on the limits in kinds_of agreeing with what the
 * builder draws.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "native/building_draw.hpp"
#include "viewer/native/pack_fixture.hpp"

namespace {

using kvo::Vec3;
using kvo::vec3;
using packtest::building;
using packtest::rect;

// The whole output when there are no chunks. The 6 is the second argument the tests pass to
// building_details, stored low byte first. A pack with chunks is longer, which the size comparison
// below relies on.
const packtest::Bytes kHeader{'Z', 'M', 'B', 'B', 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};

// One quad of a detail box in the local frame; heights above the base (0).
struct Quad {
    Vec3 p[4];
    Vec3 normal;
    float value = 0;
    // z points down, so the greatest -z is the highest corner: corners at z 0 and -0.13 give 0.13.
    double hi() const { return std::max({-p[0].z, -p[1].z, -p[2].z, -p[3].z}); }
};

// Uses the chunk centre, (index + 0.5) * 62.5, to turn stored vertices back into local points;
// chunk (1, -1) has its centre at 93.75, -31.25. Four vertices in a row make a quad. A count that
// is not a multiple of 4 fails the test, while the loop bound still keeps the reads inside the
// list.
std::vector<Quad> quads_of(const packtest::Pack& pack) {
    std::vector<Quad> out;
    for (const auto& c : pack.chunks) {
        const double cx = (c.ix + 0.5) * 62.5, cz = (c.iz + 0.5) * 62.5;
        EXPECT_EQ(c.mesh.vertex_count() % 4, 0u);
        for (std::uint32_t i = 0; i + 3 < c.mesh.vertex_count(); i += 4) {
            Quad q;
            for (std::uint32_t k = 0; k < 4; ++k) q.p[k] = packtest::stored_point(c.mesh, i + k, cx, cz);
            // The first vertex speaks for the whole quad. Materials come in pairs, and the second
            // of the pair is the value kept.
            q.normal = packtest::stored_normal(c.mesh, i);
            q.value = c.mesh.materials[2 * i + 1];
            out.push_back(q);
        }
    }
    return out;
}

struct Kinds {
    int steps = 0, canopies = 0, wall_boxes = 0, balconies = 0;
};

// Counts the elements by their tops (every box has exactly one).
Kinds kinds_of(const std::vector<Quad>& quads) {
    Kinds k;
    for (const Quad& q : quads) {
        // Up is negative z, so side and bottom faces are skipped and a box counts once.
        if (!(q.normal.z < -0.5)) continue;
        const double h = q.hi();
        // The limits are tried from low to high, so the material value 6.5 matters only for tops
        // above 2.58 m. The extra 1e-7 leaves room for heights stored as floats.
        if (h <= 0.1300001) {
            ++k.steps;
        } else if (h <= 2.5800001) {
            ++k.canopies;
        } else if (q.value == 6.5f) {
            ++k.wall_boxes;
        } else {
            ++k.balconies;  // slabs and rails
        }
    }
    return k;
}

kvo::Building styled(std::vector<std::vector<float>> rings, double height, std::uint8_t kind,
                     std::uint8_t group = 0, std::uint32_t seed = 0) {
    kvo::Building b = building(std::move(rings), height);
    b.kind = kind;
    b.climate_group = group;
    b.seed = seed;
    return b;
}

class FacadeDetails : public packtest::Checked {
protected:
    packtest::Pack details(const std::vector<kvo::Building>& list, double n = 0, double e = 0, double radius = 1e4) {
        const auto patch = packtest::region_as_given(list);
        return packtest::read_pack(keep(kvo::building_details(patch.get(), 6, n, e, radius), 6));
    }
    // Gives the raw bytes and lets a test choose the thread count, which details() leaves at the
    // function's default.
    packtest::Bytes bytes(const std::vector<kvo::Building>& list, double n = 0, double e = 0, double radius = 1e4,
                          int threads = 8) {
        const auto patch = packtest::region_as_given(list);
        return keep(kvo::building_details(patch.get(), 6, n, e, radius, threads), 6);
    }
};

TEST_F(FacadeDetails, OnlyStyles0To2And14GetDetails) {
    const auto r = rect(0, 0, 20, 40);
    kvo::Building landmark = styled({r}, 8, 0);
    landmark.landmark = 1;
    kvo::Building shaped = styled({r}, 8, 0);
    shaped.roof = 2;
    kvo::Building raised = styled({r}, 8, kvo::building_kind::house);
    raised.min_height = 0.5f;
    // With z down, a base of -0.5 stands 0.5 m above the ground, in step with min_height.
    raised.base = -0.5;
    struct Case {
        const char* name;
        kvo::Building b;
        bool gets;
    };
    const Case cases[] = {
        {"style 6", landmark, false},
        {"style 7", styled({r}, 8, kvo::building_kind::roof), false},
        {"style 10", shaped, false},
        {"style 13", styled({r}, 8, kvo::building_kind::commercial), false},
        {"raised", raised, false},
        {"2.3 m wall", styled({r}, 2.3, kvo::building_kind::house), false},
        {"2.4 m wall", styled({r}, 2.4, kvo::building_kind::house), true},
        {"style 0", styled({r}, 8, kvo::building_kind::house), true},
        {"style 14", styled({r}, 8, kvo::building_kind::civic), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const packtest::Bytes b = bytes({c.b});
        if (c.gets) {
            EXPECT_GT(b.size(), kHeader.size());
        } else {
            EXPECT_EQ(b, kHeader);
        }
    }
    // Nothing at all without a region or a building set.
    EXPECT_EQ(keep(kvo::building_details(nullptr, 6, 0, 0, 1e4), 6), kHeader);
    const kvo::WorldPatch empty;
    EXPECT_EQ(keep(kvo::building_details(&empty, 6, 0, 0, 1e4), 6), kHeader);
}

TEST_F(FacadeDetails, EachStyleGetsItsElements) {
    const auto r = rect(0, 0, 30, 60);
    struct Case {
        const char* name;
        kvo::Building b;
        bool canopies, wall_boxes, balconies;
    };
    // The last row repeats the 30 m apartments with climate group 2 instead of 4: wall boxes and
    // balconies go, canopies stay.
    const Case cases[] = {
        {"style 0", styled({r}, 8, kvo::building_kind::house, 4), false, false, false},
        {"style 14", styled({r}, 20, kvo::building_kind::civic, 4), true, false, false},
        {"style 1", styled({r}, 11, kvo::building_kind::apartments, 4), true, true, false},
        {"style 2", styled({r}, 30, kvo::building_kind::apartments, 4), true, true, true},
        {"style 2, arid", styled({r}, 30, kvo::building_kind::apartments, 2), true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Kinds k = kinds_of(quads_of(details({c.b})));
        EXPECT_GT(k.steps, 0);
        EXPECT_EQ(k.canopies > 0, c.canopies) << k.canopies;
        EXPECT_EQ(k.wall_boxes > 0, c.wall_boxes) << k.wall_boxes;
        EXPECT_EQ(k.balconies > 0, c.balconies) << k.balconies;
        if (c.canopies) {
            EXPECT_EQ(k.canopies, k.steps);
        }
    }
}

// Door centres along the first edge (north 0, running east from east 0).
std::vector<double> first_edge_doors(const std::vector<Quad>& quads) {
    // Steps on this edge start at or south of the wall line at north 0, which tells them from
    // those on the other three edges. p[0] and p[1] lie along the wall, so the mean of their y is
    // the door centre.
    std::vector<double> out;
    for (const Quad& q : quads)
        if (q.normal.z < -0.5 && q.hi() <= 0.1300001 && q.p[0].x <= 1e-6)
            out.push_back((q.p[0].y + q.p[1].y) / 2);
    // Quads come in chunk order; sorting makes neighbours in the list neighbours on the wall.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(FacadeDetails, DoorsKeepClearOfCornersAndSpreadInAridClimates) {
    // Seed 0 gives phase 0: style 0's first door falls 1.3 m along the first edge.
    struct Case {
        const char* name;
        double first_edge, height;
        std::uint8_t kind, group;
        std::vector<double> doors;
    };
    // A door needs 1.15 m to either end of its edge. The door at 1.3 leaves 1.2 m on a 2.5 m edge
    // and stays; on 2.4 m it leaves 1.1 m and goes. On 100 m, steps of 15 from 1.5 end at 91.5, as
    // 106.5 is past the end. The arid row's list is empty because that case is checked by its
    // spacing.
    const Case cases[] = {
        {"room for the first door", 2.5, 8, kvo::building_kind::house, 0, {1.3}},
        {"first door too near the end", 2.4, 8, kvo::building_kind::house, 0, {}},
        {"style 2, 15 m apart", 100, 30, kvo::building_kind::apartments, 0, {1.5, 16.5, 31.5, 46.5, 61.5, 76.5, 91.5}},
        {"style 2 arid, 22.5 m apart", 100, 30, kvo::building_kind::apartments, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto quads = quads_of(details({styled({rect(0, 0, 30, c.first_edge)}, c.height, c.kind, c.group)}));
        const std::vector<double> doors = first_edge_doors(quads);
        for (const Quad& q : quads) {
            if (!(q.normal.z < -0.5 && q.hi() <= 0.1300001)) continue;
            // Every step stands 1.15 m or more from the corners of its edge.
            const Vec3 c0 = (q.p[0] + q.p[1]) * 0.5;
            const double L = c.first_edge;
            for (const Vec3 corner : {vec3(0, 0, 0), vec3(0, L, 0), vec3(30, 0, 0), vec3(30, L, 0)})
                EXPECT_GE(std::hypot(c0.x - corner.x, c0.y - corner.y), 1.15 - 1e-5);
        }
        if (c.group == 2) {
            // Three doors give two gaps to measure; without this an empty list would pass the loop
            // unnoticed.
            ASSERT_GE(doors.size(), 3u);
            for (std::size_t k = 1; k < doors.size(); ++k) EXPECT_NEAR(doors[k] - doors[k - 1], 22.5, 1e-4);
            continue;
        }
        ASSERT_EQ(doors.size(), c.doors.size());
        for (std::size_t k = 0; k < doors.size(); ++k) EXPECT_NEAR(doors[k], c.doors[k], 1e-4);
    }
}

// In the last check the centroid, at north 31 and east 61, is about 239 m from (-200, 0), beyond
// 150 + 50.
TEST_F(FacadeDetails, ElementsOfChunksBeyondTheRadiusAreLeftOut) {
    // The walls run through the 62.5 m chunks (0, -1) and (1, -1), centred
    // 44.19 m and 98.82 m from the origin.
    const kvo::Building b = styled({rect(1, 1, 60, 120)}, 8, kvo::building_kind::house);
    const auto keys = [](const packtest::Pack& p) {
        std::set<std::pair<int, int>> k;
        for (const auto& c : p.chunks) k.insert({c.ix, c.iz});
        return k;
    };
    EXPECT_EQ(keys(details({b}, 0, 0, 1e4)), (std::set<std::pair<int, int>>{{0, -1}, {1, -1}}));
    // 50 lies between the two centre distances, so one chunk stays; 44 falls short of both,
    // although a wall corner is within 2 m of the origin. It is the chunk centre that counts.
    EXPECT_EQ(keys(details({b}, 0, 0, 50)), (std::set<std::pair<int, int>>{{0, -1}}));
    EXPECT_TRUE(details({b}, 0, 0, 44).chunks.empty());
    // A building whose centroid lies beyond 150 m plus the radius is not looked at.
    EXPECT_TRUE(details({b}, -200, 0, 50).chunks.empty());
}

TEST_F(FacadeDetails, BytesAreDeterministic) {
    std::vector<kvo::Building> list;
    for (int k = 0; k < 12; ++k)
        list.push_back(styled({rect(k * 40.0, -200 + k * 13.0, 14 + k, 22)}, 6 + 2 * k,
                              k % 2 ? kvo::building_kind::apartments : kvo::building_kind::civic,
                              static_cast<std::uint8_t>(k % 6), 0x9e3779b9u * static_cast<std::uint32_t>(k)));
    const packtest::Bytes one = bytes(list, 200, 0, 300, 1);
    // Several chunks give the threads work to share. The 8-thread call is made twice because an
    // order that hangs on scheduling may show in one run and not in the next.
    EXPECT_GT(packtest::read_pack(one).chunks.size(), 3u);
    EXPECT_EQ(bytes(list, 200, 0, 300, 8), one);
    EXPECT_EQ(bytes(list, 200, 0, 300, 8), one);
}

TEST_F(FacadeDetails, OutlandishBuildingsReturnAtOnceWithNothing) {
    kvo::Building tall = styled({rect(0, 0, 20, 20)}, 1e30, kvo::building_kind::apartments);
    kvo::Building long_edge = styled({rect(0, 0, 20, 1e7)}, 8, kvo::building_kind::apartments);
    // Details of floors up to 1e30 m would take for ever; a minute's bound
    // tells that apart from "at once" on any machine.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bytes({tall}, 0, 0, 1e9), kHeader);
    // The viewpoint is at the middle of the long edge and the radius is huge, so distance cannot
    // be what empties the result.
    EXPECT_EQ(bytes({long_edge}, 10, 5e6, 1e9), kHeader);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
    // A sound neighbour still gets its details.
    EXPECT_FALSE(details({tall, styled({rect(50, 0, 20, 20)}, 8, kvo::building_kind::house)}).chunks.empty());
}

}  // namespace
