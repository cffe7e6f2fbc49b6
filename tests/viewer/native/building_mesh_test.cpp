/*
 * Builds small buildings from footprint rings, turns them into meshes with kvo::add_building_mesh,
 * and checks triangle counts, positions, normals and texture coordinates; a final table checks the
 * number from kvo::building_style, which needs no mesh. Each vertex has two material floats, and
 * the first, the selector m0, tells walls, slopes, flat roofs, undersides and pillars apart, so
 * the tests filter by it. For plain walls the selector equals the wall height. Points are read
 * back in the local frame, where x and y span the ground and z grows downward, so an upward normal
 * has a negative z.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "native/building_draw.hpp"
#include "native/draw_mesh.hpp"
#include "viewer/native/pack_fixture.hpp"

namespace {

using kvo::Vec3;
using kvo::vec3;
using kvo::drawing_detail::Mesh;
using packtest::building;
using packtest::rect;
using packtest::ring;
using packtest::stored_normal;
using packtest::stored_point;
using packtest::triangles_with_m0;

// The same centre goes into building the mesh and into reading points back. If the two differed,
// every decoded position would be shifted.
constexpr double kCx = 125, kCz = -125;

// Starts from an empty mesh, so counts and indices belong to this one building.
Mesh mesh_of(const kvo::Building& b) {
    Mesh m;
    kvo::add_building_mesh(m, b, kCx, kCz);
    return m;
}

// The point must lie on the same side of all three edges. Accepting either sign makes the winding
// irrelevant, and a point on an edge counts as inside. Heights are ignored.
bool in_triangle(const Vec3& a, const Vec3& b, const Vec3& c, double n, double e) {
    const auto side = [&](const Vec3& p, const Vec3& q) { return (q.x - p.x) * (e - p.y) - (q.y - p.y) * (n - p.x); };
    const double s1 = side(a, b), s2 = side(b, c), s3 = side(c, a);
    return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
}

// Triangles (their three points, local frame) whose first vertex has the selector m0.
std::vector<std::array<Vec3, 3>> faces(const Mesh& m, float m0) {
    std::vector<std::array<Vec3, 3>> out;
    // Comparing t + 2 with the size avoids reading past the end, and for an empty mesh avoids an
    // unsigned wrap.
    for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3)
        if (m.materials[2 * m.indices[t]] == m0)
            out.push_back({stored_point(m, m.indices[t], kCx, kCz), stored_point(m, m.indices[t + 1], kCx, kCz),
                           stored_point(m, m.indices[t + 2], kCx, kCz)});
    return out;
}

TEST(BuildingMesh, GableRoofOfARectangle) {
    // 20 m by 10 m, walls 5 m, roof rise 3 m.
    const kvo::Building b = building({rect(0, 0, 10, 20)}, 8, 3);
    const Mesh m = mesh_of(b);
    // The selector is the wall height, total 8 less rise 3. Four walls of two triangles make 8;
    // with 4 for the slopes and 2 for the gables that is the whole mesh of 14.
    EXPECT_EQ(triangles_with_m0(m, 5.0f), 8);    // walls
    EXPECT_EQ(triangles_with_m0(m, -1.0f), 4);   // slopes
    EXPECT_EQ(triangles_with_m0(m, 0.5f), 2);    // gable ends
    EXPECT_EQ(m.indices.size(), 14u * 3);        // no flat roof
    // Lies under the ridge at eaves level, so a slope normal that points outward has a positive
    // product with the vector from here to the vertex.
    const Vec3 centre = vec3(5, 10, b.eaves);
    int overhang = 0;
    // Walks the indices and not the vertices, so a corner shared by two triangles is met twice;
    // the overhang count of 6 depends on that.
    for (std::size_t t = 0; t < m.indices.size(); ++t) {
        const std::uint32_t i = m.indices[t];
        if (m.materials[2 * i] != -1.0f) continue;
        const Vec3 p = stored_point(m, i, kCx, kCz);
        const Vec3 n = stored_normal(m, i);
        EXPECT_LT(n.z, 0);                          // slopes face up
        EXPECT_GT(kvo::dot(n, p - centre), 0);      // and away from the roof's inside
        if (p.z < b.eaves + 1e-6) continue;         // ridge and eaves-level corners
        // An eaves corner of the slope: 0.3 m from a wall top corner, outside the walls.
        double best = 1e9;
        // The overhang continues the slope past the wall, so its corners lie lower than the eaves.
        // Each is measured against the nearest of the four wall tops.
        for (const Vec3 q : {vec3(0, 0, b.eaves), vec3(0, 20, b.eaves), vec3(10, 20, b.eaves), vec3(10, 0, b.eaves)})
            best = std::min(best, kvo::length(p - q));
        EXPECT_NEAR(best, 0.3, 1e-5);
        EXPECT_FALSE(b.outline->contains(p.x, p.y));
        ++overhang;
    }
    EXPECT_EQ(overhang, 6);  // D', C' and D' again on each slope
}

// Outer ring and hole have four walls each, so 8 walls of two triangles give 16. Both squares are
// centred on (10, 10), which lets one vector to the centre judge the normals of both.
TEST(BuildingMesh, HoleWallsFaceIntoTheHoleAndTheRoofLeavesItOpen) {
    const kvo::Building b = building({rect(0, 0, 20, 20), rect(5, 5, 10, 10)}, 6);
    const Mesh m = mesh_of(b);
    const float H = 6.0f;
    EXPECT_EQ(triangles_with_m0(m, H), 16);
    for (std::uint32_t i = 0; i < m.vertex_count(); ++i) {
        if (m.materials[2 * i] != H) continue;
        const Vec3 p = stored_point(m, i, kCx, kCz);
        const Vec3 n = stored_normal(m, i);
        // The hole spans 5 to 15; the 0.01 margin absorbs the rounding of stored float positions.
        const bool on_hole = p.x >= 4.99 && p.x <= 15.01 && p.y >= 4.99 && p.y <= 15.01;
        const Vec3 to_centre = vec3(10 - p.x, 10 - p.y, 0);
        if (on_hole) {
            EXPECT_GT(kvo::dot(n, to_centre), 0) << i;  // into the hole
        } else {
            EXPECT_LT(kvo::dot(n, to_centre), 0) << i;  // out of the building
        }
    }
    // The roof must cover 400 - 100 = 300 square metres. The area sum exposes gaps and overlaps,
    // and the centre test shows that no triangle spans the hole.
    double area = 0;
    const auto roof = faces(m, -1.25f);
    EXPECT_FALSE(roof.empty());
    for (const auto& t : roof) {
        EXPECT_FALSE(in_triangle(t[0], t[1], t[2], 10, 10));
        area += 0.5 * std::fabs(kvo::cross(t[1] - t[0], t[2] - t[0]).z);
    }
    EXPECT_NEAR(area, 300, 1e-6);
}

// A simple ring of n points fills with n - 2 triangles, so the L with 6 points gives 4, and its 6
// edges give 12 wall triangles. The two-point ring has an edge there and an edge back, but no
// area.
TEST(BuildingMesh, RoofTrianglesOfAnLAndOfATwoPointRing) {
    const Mesh l = mesh_of(building({ring({{0, 0}, {0, 20}, {8, 20}, {8, 8}, {20, 8}, {20, 0}})}, 6));
    EXPECT_EQ(triangles_with_m0(l, -1.25f), 4);
    EXPECT_EQ(triangles_with_m0(l, 6.0f), 12);
    const Mesh two = mesh_of(building({ring({{0, 0}, {0, 10}})}, 6));
    EXPECT_EQ(triangles_with_m0(two, 6.0f), 4);  // both sides of the one edge
    EXPECT_EQ(two.indices.size(), 12u);          // and no roof
    // A roof vertex per point is still stored (no triangles name them).
    EXPECT_EQ(two.vertex_count(), 8u + 2u);
}

TEST(BuildingMesh, RaisedBuildingsAndRoofsOnPillars) {
    kvo::Building raised = building({rect(0, 0, 10, 12)}, 8);
    // With z pointing down, a base of -3 is 3 m above the ground, matching min_height. A raised
    // building also needs an underside.
    raised.min_height = 3;
    raised.base = -3;
    const Mesh m = mesh_of(raised);
    // The selector 0.5 marks gable ends in the first test; this building has no roof rise, so here
    // it picks out the underside alone, two triangles for a rectangle.
    const auto under = faces(m, 0.5f);
    EXPECT_EQ(under.size(), 2u);
    for (const auto& t : under) {
        EXPECT_NEAR(t[0].z, -3, 1e-6);
        // Clockwise seen from below: the face normal of the stored order points up.
        EXPECT_LT(kvo::cross(t[1] - t[0], t[2] - t[0]).z, 0);
    }
    for (std::uint32_t i = 0; i < m.vertex_count(); ++i)
        if (m.materials[2 * i] == 0.5f) {
            EXPECT_EQ(stored_normal(m, i).z, 1.0);
        }

    struct Case {
        float min_height;
        int pillar_vertices;
    };
    // Brackets the limit: a clearance of exactly 1 m gets no pillars, while 1.01 m gets 64 pillar
    // vertices. The roof itself is two triangles either way.
    for (const Case c : {Case{1.0f, 0}, Case{1.01f, 4 * 16}}) {
        SCOPED_TRACE(c.min_height);
        kvo::Building roof = building({rect(0, 0, 10, 12)}, 6);
        roof.kind = kvo::building_kind::roof;
        roof.min_height = c.min_height;
        roof.base = -c.min_height;
        const Mesh r = mesh_of(roof);
        int pillar = 0;
        for (std::uint32_t i = 0; i < r.vertex_count(); ++i) pillar += r.materials[2 * i] == -3.0f;
        EXPECT_EQ(pillar, c.pillar_vertices);
        EXPECT_EQ(triangles_with_m0(r, -1.4f), 2);  // a roof on pillars has the hall selector
    }
}

// The ring has five edges, but the one of 0.04 m gets no wall, which leaves 4 walls and 8
// triangles.
TEST(BuildingMesh, ShortEdgesGetNoWallAndTheTextureRunsOn) {
    const kvo::Building b = building({ring({{0, 0}, {0, 10}, {0.04, 10}, {10, 10}, {10, 0}})}, 4);
    const Mesh m = mesh_of(b);
    EXPECT_EQ(triangles_with_m0(m, 4.0f), 8);
    std::vector<float> starts;
    // Relies on walls being stored as runs of four vertices from the start, the first of each
    // holding the wall's starting u. The selector check skips roof vertices met by the same
    // stride.
    for (std::uint32_t i = 0; i < m.vertex_count(); i += 4)
        if (m.materials[2 * i] == 4.0f) starts.push_back(m.uvs[2 * i]);
    // The skipped edge adds nothing to the running length: the third wall starts at 10 + 9.96 =
    // 19.96, not at 20.
    const double want[] = {0, 10, 19.96, 29.96};
    ASSERT_EQ(starts.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(starts[k], want[k], 1e-5);
}

// The outline turns by the given angle at (0, 10). A turn of 20 degrees is smoothed into one
// shared normal, while at 30 degrees each wall keeps its own.
TEST(BuildingMesh, GentleCornersShareOneNormal) {
    for (const double deg : {20.0, 30.0}) {
        SCOPED_TRACE(deg);
        const double a = deg * 3.141592653589793 / 180;
        const double cn = 10 * std::sin(a), ce = 10 + 10 * std::cos(a);
        const kvo::Building b = building({ring({{0, 0}, {0, 10}, {cn, ce}, {30, ce}, {30, 0}})}, 4);
        const Mesh m = mesh_of(b);
        // A set of exact float pairs, so walls count as sharing a normal only if the stored values
        // are identical.
        std::set<std::pair<float, float>> at_corner;
        for (std::uint32_t i = 0; i < m.vertex_count(); ++i) {
            const Vec3 p = stored_point(m, i, kCx, kCz);
            // The selector test matters because roof vertices sit at the same corner with a
            // different normal.
            if (m.materials[2 * i] == 4.0f && std::fabs(p.x) < 1e-4 && std::fabs(p.y - 10) < 1e-4) {
                const Vec3 n = stored_normal(m, i);
                at_corner.insert({static_cast<float>(n.x), static_cast<float>(n.y)});
            }
        }
        EXPECT_EQ(at_corner.size(), deg < 25 ? 1u : 2u);
    }
}

TEST(BuildingStyle, Table) {
    struct Case {
        const char* name;
        double n, e;  // footprint size
        float height;
        std::uint8_t kind, roof, landmark, imported;
        std::uint32_t seed;
        int style;
    };
    // Many rows differ from a neighbour in one respect, to pin a limit or a priority: a house of
    // 12 m gives 2 and one of 11 m gives 0, and seeds 1044 and 1045 split otherwise equal halls
    // into 7 and 1. In the rows with a roof shape the style is 8 plus the shape, even for the
    // landmark.
    const Case cases[] = {
        {"landmark, no roof shape", 10, 10, 20, 0, 0, 1, 0, 0, 6},
        {"landmark, roof shape 3", 10, 10, 20, 0, 3, 1, 0, 0, 11},
        {"roof shape 1", 10, 10, 5, 3, 1, 0, 0, 0, 9},
        {"roof shape 4", 10, 10, 5, 5, 4, 0, 0, 0, 12},
        {"industrial 100 m2, 10 m", 10, 10, 10, 6, 0, 0, 0, 0, 1},
        {"industrial 120 m2", 10, 12, 5, 6, 0, 0, 0, 0, 7},
        {"roof on pillars", 5, 5, 5, 11, 0, 0, 0, 0, 7},
        {"public", 5, 5, 5, 12, 0, 0, 0, 0, 14},
        {"commercial", 5, 5, 5, 7, 0, 0, 0, 0, 13},
        {"tower of 100 m", 20, 20, 100, 0, 0, 0, 0, 0, 13},
        {"imported tower of 100 m", 20, 20, 100, 0, 0, 0, 1, 0, 2},
        {"house of 12 m", 10, 10, 12, 1, 0, 0, 0, 0, 2},
        {"house of 11 m", 10, 10, 11, 1, 0, 0, 0, 0, 0},
        {"apartments of 11 m", 10, 10, 11, 2, 0, 0, 0, 0, 1},
        {"kind 3 hall, seed 44", 20, 50, 10, 3, 0, 0, 0, 1044, 7},
        {"kind 3 hall, seed 45", 20, 50, 10, 3, 0, 0, 0, 1045, 1},
        {"hall of 14 m", 20, 50, 14, 0, 0, 0, 0, 1044, 2},
        {"9.5 m", 10, 10, 9.5f, 0, 0, 0, 0, 0, 1},
        {"400 m2 low", 20, 20, 5, 0, 0, 0, 0, 0, 1},
        {"small low", 10, 10, 5, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh building per row keeps fields from leaking between cases. The footprint size
        // decides as well, so it is passed as a real ring.
        kvo::Building b = building({rect(0, 0, c.n, c.e)}, c.height);
        b.kind = c.kind;
        b.roof = c.roof;
        b.landmark = c.landmark;
        b.imported = c.imported;
        b.seed = c.seed;
        EXPECT_EQ(kvo::building_style(b), c.style);
    }
}

}  // namespace
