#pragma once
// Map-block cells for the block-reader tests: made with the FlatBuffers
// builder, or by flatc from JSON against the checked-in schemas, and written
// into level directories through the level fixture.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "model/block_geometry.hpp"
#include "model/level_data.hpp"
#include "testing/level_fixture.hpp"
#include "testing/test_support.hpp"

namespace zwtest::blocks {

namespace wf = kvo::world_format;
using Part = std::vector<wf::GridPoint>;

inline constexpr std::int32_t kSide = 1 << 24;  // a cell's side in block units

inline wf::Geometry geometry(std::vector<Part> parts, std::uint8_t type = 0) {
    wf::Geometry g;
    g.type = type;
    g.parts = std::move(parts);
    return g;
}

// A triangle starting at (x, y).
inline Part triangle(std::int32_t x, std::int32_t y) { return {{x, y}, {x + 1000, y}, {x, y + 1000}}; }

template <class Root>
wf::Bytes finish(flatbuffers::FlatBufferBuilder& fbb, flatbuffers::Offset<Root> root, const char* ident) {
    fbb.Finish(root, ident);
    return wf::Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

inline std::filesystem::path schema_dir() { return zwtest::source_dir() / "lib" / "model" / "schema"; }

// flatc -b over a JSON text with one of the map-block schemas ("ground",
// "roads", ...); empty bytes (and a test failure) when flatc refuses it.
inline wf::Bytes flatc_binary(const std::string& schema, const std::string& json, const std::string& tag) {
    const auto dir = zwtest::temp_dir("flatc_" + tag);
    zwtest::write_file(dir / "cell.json", json);
    const auto r = zwtest::run({"flatc", "-b", "-o", dir.string(), (schema_dir() / (schema + ".fbs")).string(),
                                (dir / "cell.json").string()});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    if (r.status != 0) return {};
    return zwtest::read_file(dir / "cell.bin");
}

// The latitude and longitude the readers give a block point of cell (r, c) of
// a block at (south, west) with R cells per degree.
inline kvo::LevelData::LatLonPoint degrees(int R, int south, int west, int r, int c, wf::GridPoint p) {
    const double inv = 1.0 / R;
    const double s = 0x1p-24 * inv;
    return {p.y * s + (south + r * inv), p.x * s + (west + c * inv)};
}

// One block file of `code` at (south, west) with R cells per degree.
inline zwtest::level::FileSpec block_spec(int R, int south, int west, int rows, int cols,
                                          std::vector<zwtest::level::Cell> cells) {
    zwtest::level::FileSpec s;
    s.cells_per_degree = static_cast<std::uint8_t>(R);
    s.south = static_cast<std::int16_t>(south);
    s.west = static_cast<std::int16_t>(west);
    s.rows = static_cast<std::uint16_t>(rows);
    s.cols = static_cast<std::uint16_t>(cols);
    s.cells = std::move(cells);
    return s;
}

}  // namespace zwtest::blocks
