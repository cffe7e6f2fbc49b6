/*
 * Tests the mesh that collects vertices and triangles for one chunk, and pack_chunks, which writes
 * a map of such meshes into one compressed byte pack. Vertices go in first and return their index;
 * triangles then name those indices and are turned to suit the normal. The pack tests read the
 * bytes back and compare them with the source lists, and check that the thread count does not
 * change the output and that a failed compression raises.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "util/bytes.hpp"
#include "native/draw_mesh.hpp"
#include "viewer/native/pack_fixture.hpp"

namespace {

using kvo::vec3;
using kvo::drawing_detail::Mesh;
using kvo::drawing_detail::MeshMap;
using kvo::drawing_detail::pack_chunks;

TEST(MeshBuilder, StoresVerticesInTheEngineFrameWithEachPairShape) {
    Mesh m;
    // 10 m north, 3 m east, 2 m up, in the chunk centred at (125, -125).
    EXPECT_EQ(m.add_vertex(1, 2, 3, 4, vec3(10, 3, -2), vec3(0.6, 0, -0.8), 125, -125), 0u);
    EXPECT_EQ(m.positions.size(), 3u);
    EXPECT_EQ(m.normals.size(), 3u);
    EXPECT_EQ(m.uvs.size(), 2u);
    EXPECT_EQ(m.materials.size(), 2u);
    EXPECT_EQ(m.indices.size(), 0u);
    // Stored x is east minus the chunk centre, 3 - 125 = -122; y is up, 2; z is south minus the
    // centre, -10 + 125 = 115. Normals change axes in the same way but are not shifted.
    EXPECT_EQ(m.positions, (std::vector<float>{-122, 2, 115}));
    EXPECT_EQ(m.normals, (std::vector<float>{0, 0.8f, -0.6f}));

    const kvo::Vec3 p = vec3(0, 0, 0), n = vec3(0, 0, -1);
    // The shorter forms fill in the values they are not given: the plain ones store -3 as the
    // first material value, add_vertex_plain_v puts 0 in the first uv and add_vertex_u puts 0 in
    // the second. The lists must stay in step, with two uvs and two material values for each
    // vertex.
    EXPECT_EQ(m.add_vertex_plain(5, 6, 0.7, p, n, 0, 0), 1u);
    EXPECT_EQ(m.add_vertex_plain_v(8, 0.9, p, n, 0, 0), 2u);
    EXPECT_EQ(m.add_vertex_u(11, 12, 13, p, n, 0, 0), 3u);
    EXPECT_EQ(m.uvs, (std::vector<float>{1, 2, 5, 6, 0, 8, 11, 0}));
    EXPECT_EQ(m.materials, (std::vector<float>{3, 4, -3, 0.7f, -3, 0.9f, 12, 13}));
    EXPECT_EQ(m.positions.size(), 12u);
}

TEST(MeshBuilder, WindsEveryTriangleClockwiseAboutItsFirstNormal) {
    struct Case {
        const char* name;
        kvo::Vec3 b, c;
        bool swapped;
    };
    // Seen from above (normal up): north, then east, is clockwise.
    const Case cases[] = {
        {"clockwise", vec3(1, 0, 0), vec3(0, 1, 0), false},
        {"anticlockwise", vec3(0, 1, 0), vec3(1, 0, 0), true},
        {"collinear", vec3(1, 0, 0), vec3(2, 0, 0), false},
        {"coincident", vec3(0, 0, 0), vec3(0, 0, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh m;
        const kvo::Vec3 up = vec3(0, 0, -1);
        const std::uint32_t a = m.add_vertex(0, 0, 0, 0, vec3(0, 0, 0), up, 0, 0);
        const std::uint32_t b = m.add_vertex(0, 0, 0, 0, c.b, up, 0, 0);
        const std::uint32_t d = m.add_vertex(0, 0, 0, 0, c.c, up, 0, 0);
        // The sign of cross(b - a, c - a) against the normal decides. North then east gives (0, 0,
        // 1), which is -1 against up, so the order stays; east then north gives +1 and the last
        // two indices change places. Points without a turn give 0 and are kept as they are.
        m.add_triangle(a, b, d);
        const std::vector<std::uint32_t> want = c.swapped ? std::vector<std::uint32_t>{a, d, b}
                                                          : std::vector<std::uint32_t>{a, b, d};
        EXPECT_EQ(m.indices, want);
    }
    // Both orders of one triangle end with the same turn about the normal.
    Mesh m;
    const kvo::Vec3 side = vec3(0, 1, 0);  // facing east
    for (int order = 0; order < 2; ++order) {
        const std::uint32_t a = m.add_vertex(0, 0, 0, 0, vec3(0, 5, 0), side, 0, 0);
        const std::uint32_t b = m.add_vertex(0, 0, 0, 0, vec3(4, 5, 0), side, 0, 0);
        const std::uint32_t c = m.add_vertex(0, 0, 0, 0, vec3(0, 5, -3), side, 0, 0);
        // The first order has a cross product of (0, 12, 0), along the normal, and is swapped; the
        // second points against it and stays.
        order == 0 ? m.add_triangle(a, b, c) : m.add_triangle(a, c, b);
    }
    ASSERT_EQ(m.indices.size(), 6u);
    for (int t = 0; t < 2; ++t) {
        const kvo::Vec3 p0 = packtest::stored_point(m, m.indices[3 * t], 0, 0);
        const kvo::Vec3 p1 = packtest::stored_point(m, m.indices[3 * t + 1], 0, 0);
        const kvo::Vec3 p2 = packtest::stored_point(m, m.indices[3 * t + 2], 0, 0);
        // Clockwise about the normal: the stored order's face normal points against it.
        EXPECT_LT(kvo::dot(kvo::cross(p1 - p0, p2 - p0), side), 0) << t;
    }
    // Indices naming no vertex append nothing.
    m.add_triangle(0, 1, 99);
    // The mesh has six vertices, so 99 is out of range though 0 and 1 are not.
    EXPECT_EQ(m.indices.size(), 6u);
}

class MeshPack : public packtest::Checked {};

TEST_F(MeshPack, EmptyMapIsTheBareHeader) {
    const packtest::Bytes b = keep(pack_chunks({}, 77), 77);
    EXPECT_EQ(b, (packtest::Bytes{'Z', 'M', 'B', 'B', 1, 0, 0, 0, 77, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(MeshPack, RecordsFollowTheMapOrderAndHoldTheListsOnAnyThreadCount) {
    MeshMap meshes;
    meshes[{0, 0}];  // an empty mesh still gets its record
    // The keys go in out of order; the map sorts them by first and then second number, which puts
    // (0, 0) third, at index 2 below.
    for (const auto& key : {std::pair{-3, 7}, std::pair{-3, -2}, std::pair{5, -1}, std::pair{0, 1}}) {
        Mesh& m = meshes[key];
        // Gives the meshes 19, 46, 35 and 40 triangles, so chunks differ in size and threads need
        // not finish in map order.
        for (int k = 0; k < 40 + key.first * key.second; ++k) {
            const std::uint32_t a = m.add_vertex(k, -k, -1.25, 3.5, vec3(k, key.first, 2), vec3(0, 0, -1), 1, 2);
            const std::uint32_t b = m.add_vertex(k, k, 0.5, 1, vec3(k + 1, key.first, 2), vec3(0, 0, -1), 1, 2);
            const std::uint32_t c = m.add_vertex(0, 0, 2.5, 2, vec3(k, key.first + 1, 2), vec3(0, 0, -1), 1, 2);
            m.add_triangle(a, b, c);
        }
    }
    const packtest::Bytes one = keep(pack_chunks(meshes, 9, 1), 9);
    EXPECT_EQ(pack_chunks(meshes, 9, 8), one);
    EXPECT_EQ(pack_chunks(meshes, 9, 3), one);

    const packtest::Pack p = packtest::read_pack(one);
    // Must hold before the loop, which moves a map iterator along with the chunks and would
    // otherwise run past the end.
    ASSERT_EQ(p.chunks.size(), meshes.size());
    auto it = meshes.begin();
    for (const packtest::Chunk& c : p.chunks) {
        SCOPED_TRACE(std::to_string(c.ix) + "," + std::to_string(c.iz));
        EXPECT_EQ(std::pair(c.ix, c.iz), it->first);
        EXPECT_EQ(c.mesh.positions, it->second.positions);
        EXPECT_EQ(c.mesh.normals, it->second.normals);
        EXPECT_EQ(c.mesh.uvs, it->second.uvs);
        EXPECT_EQ(c.mesh.materials, it->second.materials);
        EXPECT_EQ(c.mesh.indices, it->second.indices);
        ++it;
    }
    // The empty chunk holds the zlib stream of no bytes.
    EXPECT_EQ(p.chunks[2].ix, 0);
    EXPECT_EQ(p.chunks[2].iz, 0);
    // The CRC-32 of no bytes is 0.
    EXPECT_EQ(p.chunks[2].crc, 0u);
    EXPECT_EQ(p.chunks[2].mesh.vertex_count(), 0u);
}

TEST(MeshPackFailure, ACompressionFailureRaisesInsteadOfWritingAnEmptyChunk) {
    MeshMap meshes;
    for (int i = 0; i < 12; ++i) meshes[{i, 0}].add_vertex(0, 0, 0, 0, vec3(i, 0, 0), vec3(0, 0, -1), 0, 0);
    int calls = 0;
    // On the fifth call the && stops before the real compressor runs, so the failure falls in the
    // middle of twelve chunks.
    const auto fail_fifth = [&calls](const std::uint8_t* d, std::size_t n, std::vector<std::uint8_t>& out) {
        // Serialised by the single thread below; the fifth chunk fails.
        return ++calls != 5 && kvo::roads_wire_detail::zlib_level1(d, n, out);
    };
    EXPECT_THROW(pack_chunks(meshes, 1, 1, fail_fifth), std::runtime_error);
    // Holds no state, so eight threads may share it. The error has to reach the calling thread,
    // since an exception that escapes a std::thread ends the program.
    const auto always_fail = [](const std::uint8_t*, std::size_t, std::vector<std::uint8_t>&) { return false; };
    EXPECT_THROW(pack_chunks(meshes, 1, 8, always_fail), std::runtime_error);
}

}  // namespace
