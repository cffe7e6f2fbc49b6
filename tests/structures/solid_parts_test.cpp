/*
 * Checks the builders that append boxes, surfaces of revolution, quads, beams and domes to a
 * Structure. They append mesh vertices and indices, and the solid shapes can also add convex
 * parts, stored in hulls as lists of outward planes. The tests count what was appended, compare
 * selected values with hand-worked numbers, and confirm that a mesh lies inside its own parts.
 * finish_solid comes last, since it derives position, size and id from the vertices gathered so
 * far. Heights grow towards negative z, so a top face has normal z = -1.
 */
#include "structures/solid_parts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using kvo::HullPlane;
using kvo::Profile;
using kvo::Structure;
using kvo::Vec3;

Vec3 at(double x, double y, double z) { return kvo::vec3(x, y, z); }

// Signed distance from the plane, positive on the outer side. It is a true length only for unit
// normals, which expect_unit_planes checks separately.
double side(const HullPlane& p, const Vec3& v) { return p.nx * v.x + p.ny * v.y + p.nz * v.z - p.d; }

// Every vertex in [first, last) lies inside every plane of the part (within tol).
void expect_inside(const Structure& st, std::size_t first, std::size_t last, const std::vector<HullPlane>& part,
                   const std::string& what) {
    for (std::size_t i = first; i < last; ++i) {
        for (std::size_t k = 0; k < part.size(); ++k) {
            EXPECT_LE(side(part[k], st.vertices[i].position), 1e-9) << what << ": vertex " << i << " plane " << k;
        }
    }
}

void expect_unit_planes(const Structure& st) {
    for (const auto& part : st.hulls)
        for (const auto& p : part) EXPECT_NEAR(std::hypot(p.nx, p.ny, p.nz), 1.0, 1e-12);
}

TEST(SolidPartBox, CornersPlanesAndCounts) {
    Structure st;
    kvo::add_box(st, {10, 20}, {1, 0}, 2, 1, 0, -3, 7, 0.5);
    // Four side quads and a top, with no bottom face: 5 x 4 = 20 vertices and 5 x 6 = 30 indices.
    ASSERT_EQ(st.vertices.size(), 20u);
    ASSERT_EQ(st.indices.size(), 30u);
    // The top quad lists the corners D, A, B, C.
    const double want[4][2] = {{8, 19}, {12, 19}, {12, 21}, {8, 21}};
    for (int i = 0; i < 4; ++i) {
        const auto& p = st.vertices[16 + i].position;
        EXPECT_DOUBLE_EQ(p.x, want[i][0]);
        EXPECT_DOUBLE_EQ(p.y, want[i][1]);
        EXPECT_DOUBLE_EQ(p.z, -3);
        EXPECT_EQ(st.vertices[16 + i].normal.z, -1);
    }
    // First side quad: bottom D, bottom A, top A, top D with normal p = (0, -1).
    EXPECT_EQ(st.vertices[0].position.z, 0);
    EXPECT_EQ(st.vertices[2].position.z, -3);
    EXPECT_EQ(st.vertices[0].normal.y, -1);
    ASSERT_EQ(st.hulls.size(), 1u);
    const auto& planes = st.hulls[0];
    ASSERT_EQ(planes.size(), 6u);
    // Each d is the outward normal times a point on the face: the side at y = 19 with normal (0,
    // -1) gives -19, and the top at z = -3 with normal z -1 gives 3.
    const double d[6] = {-19, 12, 21, -8, 3, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(planes[i].d, d[i]) << i;
        // Only the bottom is marked joined; it is also the one plane of the box without a quad in
        // the mesh.
        EXPECT_EQ(planes[i].joined, i == 5 ? 1 : 0) << i;
    }
    for (const auto& v : st.vertices) {
        EXPECT_FLOAT_EQ(v.material, 7.5f);
        EXPECT_EQ(v.layer, -3.0f);
    }
    // Six indices in a row must refer to the same group of four vertices, so no triangle mixes two
    // quads.
    for (std::size_t i = 0; i < st.indices.size(); ++i) EXPECT_EQ(st.indices[i] / 4, i / 6);
}

TEST(SolidPartRevolved, TwentySidesWithCap) {
    Structure st;
    kvo::add_revolved_20(st, 1, 2, 0, Profile{{5, 0}, {3, 10}}, 2, 0.25, true, 8);
    EXPECT_EQ(st.vertices.size(), 42u + 22u);
    EXPECT_EQ(st.indices.size(), 120u + 60u);
    ASSERT_EQ(st.hulls.size(), 1u);
    // Eight side planes, as asked for by the last argument, then the top and the bottom plane. The
    // part is coarser than the 20-sided mesh.
    ASSERT_EQ(st.hulls[0].size(), 10u);
    EXPECT_EQ(st.hulls[0][8].joined, 0);  // top plane of the last segment
    EXPECT_EQ(st.hulls[0][8].d, 10);
    EXPECT_EQ(st.hulls[0][9].joined, 1);
    // The seam is doubled: side 20 repeats side 0.
    EXPECT_NEAR(st.vertices[40].position.x, st.vertices[0].position.x, 1e-12);
    EXPECT_NEAR(st.vertices[40].position.y, st.vertices[0].position.y, 1e-12);
    // Texture v counts down from the top; u grows with the angle times the larger radius.
    EXPECT_FLOAT_EQ(st.vertices[0].v, 10.0f);
    // Vertices alternate between the lower and the upper profile point. The v range is the height
    // of 10, not the slant length of about 10.2.
    EXPECT_FLOAT_EQ(st.vertices[1].v, 0.0f);
    EXPECT_FLOAT_EQ(st.vertices[40].u, static_cast<float>(6.283185307179586 * 5));
    // Cap: centre at the top, then the rim.
    EXPECT_DOUBLE_EQ(st.vertices[42].position.x, 1);
    EXPECT_DOUBLE_EQ(st.vertices[42].position.z, -10);
    EXPECT_EQ(st.indices[120], 42u);
    EXPECT_EQ(st.indices[121], 43u);
    EXPECT_EQ(st.indices[122], 44u);
    // Outward normal of a narrowing wall tilts up (negative z).
    const auto& n = st.vertices[0].normal;
    // The radius falls by 2 over a rise of 10, so the normal at angle 0 is (10, -2) divided by its
    // length, about (0.98, -0.20) in x and z.
    EXPECT_NEAR(n.x, 10 / std::hypot(10, 2), 1e-12);
    EXPECT_NEAR(n.z, -2 / std::hypot(10, 2), 1e-12);
}

TEST(SolidPartRevolved, FlatSegmentsGetNoPartAndJoinedFollowsTheProfile) {
    Structure flat;
    kvo::add_revolved_16(flat, 0, 0, 0, Profile{{2, 0}, {2, 0.04}}, 1, 0.5, false, 8);
    EXPECT_EQ(flat.vertices.size(), 34u);
    // A rise of 0.04 is still drawn, with 2 x 17 vertices, but is too flat to yield a convex part.
    EXPECT_TRUE(flat.hulls.empty());

    Structure st;  // rising, flat, rising, falling
    kvo::add_revolved(st, 0, 0, 5, Profile{{3, 0}, {3, 4}, {4, 4}, {2, 6}, {1, 5}}, 12, 1, 0.5, true, false, 6,
                      false);
    // Only the rises from 0 to 4 and from 4 to 6 yield parts; the flat step and the falling last
    // segment are mesh only. Each part has 6 sides and 2 ends.
    ASSERT_EQ(st.hulls.size(), 2u);
    EXPECT_EQ(st.hulls[0].size(), 8u);
    EXPECT_EQ(st.hulls[0][6].joined, 1);  // top of a segment that is not the last
    EXPECT_EQ(st.hulls[1][6].joined, 1);  // point 3 is not the last point either
    // With the base level at 5, the top at height 6 lies at z = -1, and its upward normal turns
    // that into d = 1.
    EXPECT_DOUBLE_EQ(st.hulls[1][6].d, -(5 - 6.0));
    EXPECT_DOUBLE_EQ(st.hulls[1][7].d, 5 - 4.0);
}

TEST(SolidPartRevolved, DegenerateProfiles) {
    Structure cap;  // a single point: only the cap
    // Eight sides give 9 rim points, because the seam is doubled, plus the centre: 10 vertices and
    // 8 x 3 indices.
    kvo::add_revolved(cap, 0, 0, 0, Profile{{2, 3}}, 8, 1, 0.5, true, true, 8, false);
    EXPECT_EQ(cap.vertices.size(), 10u);
    EXPECT_EQ(cap.indices.size(), 24u);
    EXPECT_TRUE(cap.hulls.empty());

    Structure zero;  // a segment of no length in (r, h)
    kvo::add_revolved(zero, 0, 0, 0, Profile{{2, 3}, {2, 3}}, 8, 1, 0.5, true, false, 8, false);
    Structure inward;
    kvo::add_revolved(inward, 0, 0, 0, Profile{{2, 3}, {2, 3}}, 8, 1, 0.5, true, false, 8, true);
    ASSERT_EQ(zero.vertices.size(), 18u);
    // A segment without length has no direction to derive a normal from, so it falls back to
    // straight up, and the inward flag flips that to straight down.
    for (const auto& v : zero.vertices) EXPECT_EQ(v.normal.z, -1);
    for (const auto& v : inward.vertices) EXPECT_EQ(v.normal.z, 1);
    for (const auto& v : inward.vertices) {
        EXPECT_FALSE(std::isnan(v.normal.x));
        EXPECT_FALSE(std::isnan(v.u));
    }
}

TEST(SolidPartRevolved, TwentyFourSidesUseEighteenDegreesFirst) {
    Structure st;
    kvo::add_revolved_24(st, 0, 0, 0, Profile{{4, 0}, {4, 10}}, 1, 0.5, true, true);
    EXPECT_EQ(st.vertices.size(), 50u);
    ASSERT_EQ(st.hulls.size(), 1u);
    // Ten side planes and two ends. The first normal stands at 18 degrees, half of the 36 degree
    // step, hence cos 18 = 0.951 and sin 18 = 0.309 below.
    ASSERT_EQ(st.hulls[0].size(), 12u);
    EXPECT_DOUBLE_EQ(st.hulls[0][0].nx, 0.9510565162951535);
    EXPECT_DOUBLE_EQ(st.hulls[0][0].ny, 0.3090169943749474);
    EXPECT_DOUBLE_EQ(st.hulls[0][0].d, 4);
    // Inward normals point at the axis; the part keeps pointing outwards.
    EXPECT_LT(st.vertices[0].normal.x, 0);
    Structure none;
    kvo::add_revolved_24(none, 0, 0, 0, Profile{{4, 0}, {4, 10}}, 1, 0.5, false, false);
    EXPECT_TRUE(none.hulls.empty());
    EXPECT_GT(none.vertices[0].normal.x, 0);
}

// Every part's own mesh lies inside its half-spaces.
TEST(SolidPartHulls, MeshInsideItsOwnParts) {
    // A box owns 20 vertices and a revolved segment 2 x (sides + 1): 34 for 16 sides, 42 for 20
    // and 50 for 24.
    struct Case {
        std::string name;
        std::function<void(Structure&)> build;
        std::size_t verts_per_part;  // vertices belonging to each part, in order
    };
    // Keeps the rotated box's axis (r, -r) at unit length.
    const double r = std::sqrt(0.5);
    const std::vector<Case> cases = {
        {"box axis-aligned", [](Structure& s) { kvo::add_box(s, {10, 20}, {1, 0}, 2, 1, 0, -3, 0, 0); }, 20},
        {"box rotated", [r](Structure& s) { kvo::add_box(s, {-5, 3}, {r, -r}, 4, 0.5, 1, -2, 0, 0); }, 20},
        {"box thin", [](Structure& s) { kvo::add_box(s, {0, 0}, {0, 1}, 0.01, 3, 0, -0.02, 0, 0); }, 20},
        {"cylinder", [](Structure& s) { kvo::add_revolved(s, 3, 4, 2, {{5, 0}, {5, 8}}, 20, 0, 0, true, false, 7, false); }, 42},
        {"cone", [](Structure& s) { kvo::add_revolved(s, 0, 0, 0, {{6, 0}, {0.01, 9}}, 16, 0, 0, true, false, 5, false); }, 34},
        {"flare", [](Structure& s) { kvo::add_revolved(s, 0, 0, 0, {{2, 0}, {6, 3}}, 24, 0, 0, true, false, 9, false); }, 50},
        {"tower", [](Structure& s) {
             kvo::add_revolved(s, 1, 1, 0, {{5, 0}, {4, 20}, {3, 60}, {3.2, 70}}, 20, 0, 0, true, false, 10, true);
         }, 42},
        {"twenty-four", [](Structure& s) { kvo::add_revolved_24(s, 0, 0, 0, {{8, 0}, {5, 40}, {6, 50}}, 0, 0, true, false); }, 50},
    };
    for (const auto& c : cases) {
        Structure st;
        c.build(st);
        ASSERT_FALSE(st.hulls.empty()) << c.name;
        // Guards the slicing below, which assumes every segment yields a part. A case with a cap
        // or a flat segment would break that match between vertices and hulls.
        ASSERT_EQ(st.vertices.size(), c.verts_per_part * st.hulls.size()) << c.name;
        for (std::size_t p = 0; p < st.hulls.size(); ++p)
            expect_inside(st, p * c.verts_per_part, (p + 1) * c.verts_per_part, st.hulls[p], c.name);
        expect_unit_planes(st);
    }
}

TEST(SolidPartQuad, IndexRunsAndTextureLengths) {
    Structure st;
    kvo::add_quad(st, at(0, 0, 0), at(3, 0, 0), at(3, 0, -4), at(0, 0, -4), at(0, -1, 0), 2, 5.0);
    kvo::add_quad(st, at(0, 0, 0), at(0, 1, 0), at(0, 1, -1), at(0, 0, -1), at(1, 0, 0), 2, -1.0);
    // The second quad's indices start at 4, because a builder appends to what the structure
    // already holds.
    const std::vector<std::uint32_t> want = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    EXPECT_EQ(st.indices, want);
    // Texture coordinates are edge lengths: 3 along the first edge, 4 along the second.
    EXPECT_EQ(st.vertices[1].u, 3.0f);
    EXPECT_EQ(st.vertices[2].v, 4.0f);
    EXPECT_EQ(st.vertices[3].u, 0.0f);
    EXPECT_FLOAT_EQ(st.vertices[0].material, 2.999f);  // the shade never reaches the next material
    // A shade of -1 is raised to 0, so the value cannot slip into the material below.
    EXPECT_EQ(st.vertices[4].material, 2.0f);
    EXPECT_TRUE(st.hulls.empty());
}

TEST(SolidPartBeam, SquarePrismWithOutwardNormals) {
    Structure st;
    kvo::add_beam(st, at(0, 0, 0), at(0, 0, 0.0009), 0.1, 3);  // too short
    EXPECT_TRUE(st.vertices.empty());
    const Vec3 a = at(1, 2, 0), b = at(1, 2, -5);  // vertical: reference axis north
    kvo::add_beam(st, a, b, 0.2, 3);
    kvo::add_beam(st, at(0, 0, 0), at(4, 3, -1), 0.1, 3);
    // Two beams of four side quads each, without end faces: 2 x 16 vertices. The beam rejected as
    // too short would have left its mesh in the first structure as well.
    ASSERT_EQ(st.vertices.size(), 32u);
    EXPECT_EQ(st.indices.size(), 48u);
    EXPECT_TRUE(st.hulls.empty());
    for (std::size_t i = 0; i < 16; ++i) {
        const auto& v = st.vertices[i];
        EXPECT_NEAR(std::hypot(v.normal.x, v.normal.y, v.normal.z), 1, 1e-12);
        // The width argument is half the side, so a corner lies 0.2 x sqrt(2), about 0.28, from
        // the axis.
        EXPECT_NEAR(std::hypot(v.position.x - 1, v.position.y - 2), 0.2 * std::sqrt(2.0), 1e-12);
        EXPECT_GT(v.normal.x * (v.position.x - 1) + v.normal.y * (v.position.y - 2), 0);
        EXPECT_FLOAT_EQ(v.material, 3.5f);
    }
    Structure thin;  // no width: still finite unit normals
    // With no width the corners at each end coincide, so their offsets from the axis cannot supply
    // a normal.
    kvo::add_beam(thin, a, b, 0, 1);
    for (const auto& v : thin.vertices) EXPECT_NEAR(std::hypot(v.normal.x, v.normal.y, v.normal.z), 1, 1e-12);
}

TEST(SolidPartPlane, FacesAwayFromInsideInEitherWinding) {
    std::vector<HullPlane> planes;
    const Vec3 q = at(0, 0, 0);
    // The same three points in both orders must give normal +x, because the inside point q settles
    // the direction rather than the winding.
    kvo::add_convex_plane(planes, at(1, 0, 0), at(1, 1, 0), at(1, 0, 1), q, 0);
    kvo::add_convex_plane(planes, at(1, 0, 0), at(1, 0, 1), at(1, 1, 0), q, 1);
    kvo::add_convex_plane(planes, at(0, 0, 0), at(1, 1, 1), at(2, 2, 2), q, 0);  // collinear
    kvo::add_convex_plane(planes, at(5, 5, 5), at(5, 5, 5), at(5, 5, 5), q, 0);  // coincident
    ASSERT_EQ(planes.size(), 2u);
    for (const auto& p : planes) {
        EXPECT_DOUBLE_EQ(p.nx, 1);
        EXPECT_DOUBLE_EQ(p.d, 1);
    }
    EXPECT_EQ(planes[1].joined, 1);
}

TEST(SolidPartFinish, BoundsAndId) {
    Structure st;
    kvo::add_quad(st, at(-0.04, 1, 0), at(0.04, 1, 0), at(0.04, 3, -2), at(-0.04, 3, -2), at(0, 0, -1), 0, 0);
    kvo::finish_solid(st, 9);
    EXPECT_DOUBLE_EQ(st.x, 0);
    EXPECT_DOUBLE_EQ(st.y, 2);
    EXPECT_DOUBLE_EQ(st.z, 0);
    EXPECT_DOUBLE_EQ(st.height, 2);
    // The footprint is 0.08 by 2, so the radius is half its diagonal plus a margin of 0.1, about
    // 1.1.
    EXPECT_DOUBLE_EQ(st.radius, std::hypot(0.08, 2) * 0.5 + 0.1);
    EXPECT_EQ(st.id, (5ull << 60) | (9ull << 40) | (0ull << 20) | 20u);

    Structure neg;
    kvo::add_quad(neg, at(-0.07, 0, 0), at(-0.05, 0, 0), at(-0.05, 0, -1), at(-0.07, 0, -1), at(0, 1, 0), 0, 0);
    neg.hulls.push_back({});  // parts take no part in the bounds
    kvo::finish_solid(neg, 0);
    // The centre x of -0.06 becomes -0.6 tenths, rounds to -1 and wraps to 2^20 - 1 in its 20-bit
    // field; cutting off the fraction would give 0.
    EXPECT_EQ((neg.id >> 20) & 0xFFFFF, (1u << 20) - 1);
}

TEST(SolidPartDome, DrumDomeAndCross) {
    Structure st;
    kvo::add_onion_dome(st, 10, 20, -30, 2, 5);
    // Drum 16 sides with cap, dome 7 segments of 20 sides with cap, two beams.
    EXPECT_EQ(st.vertices.size(), 34u + 18u + 7u * 42u + 22u + 16u + 16u);
    // One part for the drum and one for each dome segment; the caps and the two beams of the cross
    // add none.
    EXPECT_EQ(st.hulls.size(), 1u + 7u);
    for (const auto& part : st.hulls) EXPECT_EQ(part.size(), 10u);
    // Bounds must be fitted before the height is read. Here they run from z = -29.5 up to -41.4, a
    // height of 11.9.
    kvo::finish_solid(st, 1);
    // Top of the cross: dome tip z2 = -30 - 4 - 5.6, cross height min(2.6, max(0.7, 1.8)).
    EXPECT_NEAR(st.height, (-30 + 0.5) - (-30 - 4 - 5.6 - 1.8), 1e-9);
    EXPECT_NEAR(st.x, 10, 1e-9);
    EXPECT_FLOAT_EQ(st.vertices[0].material, 6.9f);
    // The capped drum takes the first 52 vertices, so vertex 60 belongs to the dome and shows the
    // roof material 5, while the last vertex belongs to the cross.
    EXPECT_FLOAT_EQ(st.vertices[60].material, 5.5f);
    EXPECT_FLOAT_EQ(st.vertices.back().material, 4.5f);
}

}  // namespace
