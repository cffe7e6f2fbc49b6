#pragma once
// Shared by the drawing-data tests: a reader of building packs (our side),
// the Python checker (the independent side, struct and zlib), and small
// makers of buildings, regions and their sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "model/building.hpp"
#include "model/world_patch.hpp"
#include "native/draw_mesh.hpp"

namespace packtest {

using Bytes = std::vector<std::uint8_t>;
using kvo::drawing_detail::Mesh;

struct Chunk {
    std::int32_t ix = 0;
    std::int32_t iz = 0;
    std::uint32_t crc = 0;
    std::uint32_t length = 0;  // of the zlib stream
    Mesh mesh;
};

struct Pack {
    std::uint32_t revision = 0;
    std::vector<Chunk> chunks;
};

// Decodes a pack (the test fails on any fault of the layout).
Pack read_pack(const Bytes& bytes);

// Collects every pack a test writes and runs the Python checker over all of
// them when the test ends.
class Checked : public ::testing::Test {
protected:
    const Bytes& keep(const Bytes& pack, std::uint32_t revision);
    void TearDown() override;

private:
    std::vector<std::pair<Bytes, std::uint32_t>> packs_;
};

// A ring from (north, east) pairs.
std::vector<float> ring(std::initializer_list<std::pair<double, double>> points);
// Rectangle with its south-west corner at (n, e), anticlockwise seen from above.
std::vector<float> rect(double n, double e, double dn, double de);

// A building on flat ground at down 0: walls from base 0 up to the eaves at
// down -(height - roof_rise); bounds up to date.
kvo::Building building(std::vector<std::vector<float>> rings, double height, double roof_rise = 0);

// A region centred at (n0, e0) whose building set is `list`, finished on flat
// ground at down 0 with the given Koppen class (0: none).
std::shared_ptr<kvo::WorldPatch> region(std::vector<kvo::Building> list, int koppen = 0, double n0 = 0,
                                        double e0 = 0);

// The same with the buildings' fields kept exactly as given (no index).
std::shared_ptr<kvo::WorldPatch> region_as_given(std::vector<kvo::Building> list, double n0 = 0, double e0 = 0);

// Triangles of a mesh whose material m0 equals the value.
int triangles_with_m0(const Mesh& m, float m0);

// The stored position and normal of vertex i in the local frame (north, east,
// down), chunk centre added back.
kvo::Vec3 stored_point(const Mesh& m, std::uint32_t i, double cx, double cz);
kvo::Vec3 stored_normal(const Mesh& m, std::uint32_t i);

}  // namespace packtest
