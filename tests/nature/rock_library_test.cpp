/*
 * Checks the shape of the twelve shared rock models, convex bodies held both as bounding planes
 * and as triangles with normals. Some tests recompute plane counts, height ratios and plane
 * distances from the same cell hash, so a changed salt or formula fails here. Others use only the
 * finished model: corners must satisfy the plane inequalities, the triangles must close into one
 * surface, and top, bottom and radius must follow from the corners. Model z points down, so top is
 * measured along -z and bottom along +z.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "nature/cell_hash.hpp"
#include "nature/rock_library.hpp"

namespace {

using kvo::RockModel;
using kvo::RockPoint;

RockPoint sub(const RockPoint& a, const RockPoint& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
RockPoint cross(const RockPoint& a, const RockPoint& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const RockPoint& a, const RockPoint& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The models fall into three groups: 0 to 5 give 0.6 to 0.9, 6 to 8 the flattest 0.32 to 0.45, and
// 9 to 11 give 0.8 to 1.05. A hash of 0.5 for model 7 gives 0.385, which puts its bottom plane at
// 0.7 * 0.385 = 0.2695.
double height_ratio(int i) {
    const double h = kvo::hash01(i, 0, 902);
    if (i < 6) return 0.6 + 0.30000000000000004 * h;
    if (i < 9) return 0.32 + 0.13 * h;
    return 0.8 + 0.25 * h;
}

TEST(RockLibrary, TwelveModelsBuiltOnce) {
    const auto& a = kvo::rock_library();
    const auto& b = kvo::rock_library();
    // Comparing addresses shows that both calls return one object, where equal contents would also
    // pass for a rebuilt copy.
    EXPECT_EQ(&a, &b);
    ASSERT_EQ(a.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        const RockModel& m = a[i];
        // Four triangles make a tetrahedron, the smallest closed body with flat faces.
        EXPECT_GE(m.triangles.size(), 4u) << i;
        EXPECT_EQ(m.normals.size(), m.triangles.size()) << i;
        EXPECT_GT(m.top, 0) << i;
        EXPECT_GT(m.bottom, 0) << i;
        EXPECT_GT(m.radius, 0.5) << i;
        EXPECT_LT(m.radius, 1.6) << i;  // tangent planes around an ellipsoid of horizontal semi-axes <= 1
        EXPECT_LE(m.bottom, 0.7 * height_ratio(i) + 1e-12) << i;
        for (const auto& p : m.planes) EXPECT_EQ(p.joined, 0);
    }
}

TEST(RockLibrary, ConcurrentFirstCallsSeeOneLibrary) {
    // The library may already exist; concurrent callers must still agree.
    std::vector<const std::vector<RockModel>*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of a vector sized beforehand, so no lock is needed;
    // t is captured by value because the loop goes on changing it.
    for (int t = 0; t < 8; ++t) threads.emplace_back([&seen, t] { seen[t] = &kvo::rock_library(); });
    for (auto& th : threads) th.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(RockLibrary, PlaneCountFollowsTheDirections) {
    // Directions with z <= 0.75 make a plane, plus the bottom plane.
    const int counts[3] = {18, 14, 10};
    for (int i = 0; i < 12; ++i) {
        const int X = counts[i < 6 ? 0 : i < 9 ? 1 : 2];
        int expected = 1;
        for (int j = 0; j < X; ++j) {
            // Heights are spread evenly between the poles: with X = 10, j = 0 gives 0.9 and j = 9
            // gives -0.9.
            const double z0 = 1 - (j + 0.5) * 2 / X;
            const double r = std::sqrt(std::max(0.0, 1 - z0 * z0));
            const double phi = 0.6 * kvo::hash01(i, j, 903) + j * 2.39996;
            // Each component is shifted by up to 0.25 either way, so the vector loses its unit
            // length and z must be divided by l before the 0.75 test.
            const double v[3] = {(kvo::hash01(i, j, 904) - 0.5) * 0.5 + r * std::cos(phi),
                                 (kvo::hash01(i, j, 905) - 0.5) * 0.5 + r * std::sin(phi),
                                 (kvo::hash01(i, j, 906) - 0.5) * 0.5 + z0};
            const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            if ((l > 1e-12 ? v[2] / l : 0.0) <= 0.75) ++expected;
        }
        // Blocks have five more directions, the four vertical sides and the flat top checked in
        // the next test.
        if (i >= 9) expected += 5;
        EXPECT_EQ(static_cast<int>(kvo::rock_library()[i].planes.size()), expected) << i;
        const auto& bottom = kvo::rock_library()[i].planes.back();
        EXPECT_EQ(bottom.nz, 1.0);
        EXPECT_DOUBLE_EQ(bottom.d, 0.7 * height_ratio(i));
    }
}

TEST(RockLibrary, BlocksHaveAFlatTop) {
    for (int i = 9; i < 12; ++i) {
        const RockModel& m = kvo::rock_library()[i];
        const auto& up = m.planes[m.planes.size() - 2];  // the last direction, straight up
        EXPECT_EQ(up.nx, 0.0);
        EXPECT_EQ(up.ny, 0.0);
        EXPECT_EQ(up.nz, -1.0);
        // Ten spread directions and five extra ones take indices 0 to 14, hence the 14. The hash
        // lowers the top by up to a tenth: ratio 0.9 and hash 0.5 give 0.855.
        EXPECT_DOUBLE_EQ(up.d, height_ratio(i) * (1 - 0.1 * kvo::hash01(i, 14, 908)));
        EXPECT_LE(m.top, up.d + 1e-7);
        // The four vertical sides.
        for (std::size_t k = m.planes.size() - 6; k < m.planes.size() - 2; ++k) EXPECT_EQ(m.planes[k].nz, 0.0);
    }
}

TEST(RockLibrary, VerticesInsideEveryPlaneAndTrianglesWindOutwards) {
    for (int i = 0; i < 12; ++i) {
        const RockModel& m = kvo::rock_library()[i];
        double top = 0, bottom = 0, radius = 0;
        for (std::size_t t = 0; t < m.triangles.size(); ++t) {
            const auto& tri = m.triangles[t];
            const RockPoint& n = m.normals[t];
            EXPECT_NEAR(dot(n, n), 1.0, 1e-12);
            // The normal is one of the model's planes, and the triangle lies on it.
            bool on_plane = false;
            for (const auto& p : m.planes) {
                // The comparison is exact, so a normal that differs from its plane in the last bit
                // matches nothing and leaves on_plane false.
                if (p.nx != n[0] || p.ny != n[1] || p.nz != n[2]) continue;
                on_plane = true;
                for (const auto& v : tri) EXPECT_NEAR(n[0] * v[0] + n[1] * v[1] + n[2] * v[2], p.d, 1e-7);
            }
            EXPECT_TRUE(on_plane) << i << " " << t;
            EXPECT_GE(dot(cross(sub(tri[1], tri[0]), sub(tri[2], tri[0])), n), 0) << i << " " << t;
            for (const auto& v : tri) {
                for (const auto& p : m.planes)
                    EXPECT_LE(p.nx * v[0] + p.ny * v[1] + p.nz * v[2], p.d + 1e-7) << i;
                top = std::max(top, -v[2]);
                bottom = std::max(bottom, v[2]);
                radius = std::max(radius, std::hypot(v[0], v[1]));
            }
        }
        // Exact equality works because the extents are plain maxima over the same corner values,
        // with no further arithmetic to round.
        EXPECT_EQ(m.top, top) << i;
        EXPECT_EQ(m.bottom, bottom) << i;
        EXPECT_EQ(m.radius, radius) << i;
    }
}

TEST(RockLibrary, EveryModelIsClosed) {
    // Each edge lies in exactly two triangles, once in each direction. Corners
    // computed from different plane triples may differ in the last bits, so
    // vertices are matched within 1e-6 m.
    for (int i = 0; i < 12; ++i) {
        const RockModel& m = kvo::rock_library()[i];
        std::vector<RockPoint> corners;
        // Returns the index of the first known corner within the tolerance, or appends v as a new
        // one. Numbers therefore depend on the order of the triangles, which is fine as they are
        // only compared within one model.
        const auto id = [&corners](const RockPoint& v) {
            for (std::size_t k = 0; k < corners.size(); ++k)
                if (std::sqrt(dot(sub(v, corners[k]), sub(v, corners[k]))) < 1e-6) return static_cast<int>(k);
            corners.push_back(v);
            return static_cast<int>(corners.size() - 1);
        };
        std::map<std::pair<int, int>, int> directed;
        for (const auto& tri : m.triangles) {
            const int a = id(tri[0]), b = id(tri[1]), c = id(tri[2]);
            ASSERT_TRUE(a != b && b != c && a != c) << "degenerate triangle in model " << i;
            // Triangle 0, 1, 2 records 0-1, 1-2 and 2-0; the neighbour across the first edge must
            // then record 1-0.
            ++directed[{a, b}];
            ++directed[{b, c}];
            ++directed[{c, a}];
        }
        for (const auto& [edge, count] : directed) {
            EXPECT_EQ(count, 1) << "model " << i << " edge " << edge.first << "-" << edge.second;
            const auto back = directed.find({edge.second, edge.first});
            EXPECT_TRUE(back != directed.end() && back->second == 1)
                << "model " << i << " edge " << edge.first << "-" << edge.second << " has no opposite";
        }
        // Euler's formula for a closed polyhedron of triangles: V - E + F = 2.
        const long V = static_cast<long>(corners.size()), E = static_cast<long>(directed.size()) / 2;
        // Each edge is stored once per direction, hence the halved count. A tetrahedron gives 4 -
        // 6 + 4 = 2, while two separate closed shells would give 4.
        EXPECT_EQ(V - E + static_cast<long>(m.triangles.size()), 2) << i;
    }
}

TEST(RockLibrary, RebuildGivesTheSameModels) {
    // One model from each of the three groups.
    for (int i : {0, 7, 11}) {
        const RockModel a = kvo::build_rock_model(i);
        const RockModel& b = kvo::rock_library()[i];
        ASSERT_EQ(a.triangles.size(), b.triangles.size());
        EXPECT_EQ(a.triangles, b.triangles);
        EXPECT_EQ(a.top, b.top);
    }
}

}  // namespace
