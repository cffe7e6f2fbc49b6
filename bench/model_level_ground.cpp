// The far ground from level data: 769 by 769 nodes 60 m apart over a made-up
// level directory (level-1 heights and classes, a level-0 water cell with a
// lake and a coast, and open sea around), on 1 and 8 row threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include <flatbuffers/flatbuffers.h>

#include "water_generated.h"
#include "model/block_geometry.hpp"
#include "model/climate_map.hpp"
#include "model/container.hpp"
#include "model/grid_cells.hpp"
#include "model/level_data.hpp"
#include "model/level_writer.hpp"
#include "model/level_ground.hpp"
#include "util/noise.hpp"

namespace {

namespace wf = kvo::world_format;

// Cells come keyed by one row-major number, which is split by the header's column count: with 4
// columns, key 6 becomes row 1, column 2. The header must therefore have its columns set to a
// value above zero.
void write(const std::filesystem::path& file, const wf::LevelFile& head,
           const std::vector<std::pair<int, wf::Bytes>>& cells) {
    std::vector<wf::LevelCell> put;
    for (const auto& [k, raw] : cells) put.push_back({k / head.cols, k % head.cols, raw});
    wf::write_level_file(file, head, put);
}

// South and west are whole degrees, and R must fit in 8 bits. Fields not set here keep their
// defaults; the caller adds the meta that heights need.
wf::LevelFile header(int R, int south, int west, int rows, int cols) {
    wf::LevelFile h;
    h.kind = 1;
    h.cells_per_degree = static_cast<std::uint8_t>(R);
    h.south = static_cast<std::int16_t>(south);
    h.west = static_cast<std::int16_t>(west);
    h.rows = static_cast<std::uint16_t>(rows);
    h.cols = static_cast<std::uint16_t>(cols);
    return h;
}

// Turns fractions of a degree into cell units of 2^24 a side, which fits only files with one cell
// per degree, as the water file has. Latitude comes first in the call but second in the point:
// pt(0.5, 0.25) gives {4194304, 8388608}.
wf::GridPoint pt(double dlat, double dlon) {
    return {static_cast<std::int32_t>(dlon * (1 << 24)), static_cast<std::int32_t>(dlat * (1 << 24))};
}

std::filesystem::path make_level() {
    const auto dir = std::filesystem::temp_directory_path() / ("zw_bench_level_ground_" + std::to_string(::getpid()));
    // Heights: 47..48 N, 8..9 E, 4 cells per degree of 64 x 64 nodes.
    {
        auto h = header(4, 47, 8, 4, 4);
        // The step of 0.1 goes with the factor 10 applied to the heights below: a height of 100 is
        // stored as 1000.
        h.meta = wf::height_meta(0.1f, 0);
        std::vector<std::pair<int, wf::Bytes>> cells;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                wf::HeightGrid g;
                g.rows = g.cols = 64;
                for (int y = 0; y < 64; ++y)
                    for (int x = 0; x < 64; ++x) {
                        // Node numbers count across the whole degree, so the noise runs on over
                        // cell borders: the last row of cell row 0 is 63 and the first of cell row
                        // 1 is 64.
                        const double gy = r * 64 + y, gx = c * 64 + x;
                        g.heights.push_back(static_cast<std::int32_t>(
                            10 * (-30 + 900 * kvo::value_noise(gx / 40.0, gy / 40.0, 4) + 60 * kvo::value_noise(gx / 5.0, gy / 5.0, 8))));
                    }
                cells.push_back({r * 4 + c, wf::encode_heights(g)});
            }
        write(dir / "level1" / "HGT.zmb", h, cells);
    }
    // Classes: one cell of 256 x 256 nodes.
    {
        wf::ClassGrid g;
        g.rows = g.cols = 256;
        const std::uint8_t classes[] = {10, 20, 30, 40, 50, 0};
        // The noise picks one of six classes and must stay below 1 for the index to stay in the
        // table: 0.5 gives index 3, class 40.
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) g.classes.push_back(classes[static_cast<int>(kvo::value_noise(x / 9.0, y / 9.0, 2) * 6)]);
        // One cell of 256 nodes per degree has the same node spacing as the heights, with their 4
        // cells of 64.
        write(dir / "level1" / "CLS.zmb", header(1, 47, 8, 1, 1), {{0, wf::encode_classes(g)}});
    }
    // Level-0 water of the degree: a lake and a coast along 8 E.
    {
        flatbuffers::FlatBufferBuilder fbb;
        wf::Geometry lake, coast, river;
        lake.type = coast.type = 2;
        lake.parts.resize(1);
        // An ellipse of 24 points, 15 degrees of angle apart, starting at pt(0.45, 0.62). The
        // first point is not repeated at the end.
        for (int k = 0; k < 24; ++k) {
            const double a = k * 2 * kvo::kPi / 24;
            lake.parts[0].push_back(pt(0.45 + 0.05 * std::sin(a), 0.55 + 0.07 * std::cos(a)));
        }
        coast.parts = {{pt(0.2, 0.0), pt(0.8, 0.0), pt(0.7, 0.3), pt(0.4, 0.25)}};
        river.parts = {{pt(0.3, 0.3), pt(0.35, 0.45), pt(0.5, 0.5), pt(0.6, 0.7)}};
        // All three geometries are finished before any feature is created, since FlatBuffers
        // cannot build one table inside another.
        const auto g1 = flatbuffers::Offset<kvo::fb::Geometry>(wf::build_geometry(fbb, lake).o);
        const auto g2 = flatbuffers::Offset<kvo::fb::Geometry>(wf::build_geometry(fbb, coast).o);
        const auto g3 = flatbuffers::Offset<kvo::fb::Geometry>(wf::build_geometry(fbb, river).o);
        std::vector<flatbuffers::Offset<kvo::fb::WaterFeature>> fs{
            kvo::fb::CreateWaterFeature(fbb, 1, 0x00010002, g1), kvo::fb::CreateWaterFeature(fbb, 2, 0x00010001, g2),
            kvo::fb::CreateWaterFeature(fbb, 3, 0x00010004, g3, 0, 80.0f)};
        fbb.Finish(kvo::fb::CreateWaterBlock(fbb, fbb.CreateVector(fs)), kvo::fb::WaterBlockIdentifier());
        write(dir / "level0" / "WATR.zmb", header(1, 47, 8, 1, 1),
              {{0, wf::Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize())}});
    }
    return dir;
}

struct Fixture {
    // Members are initialised in the order they are declared, so the files exist before the reader
    // below is given their directory.
    std::filesystem::path dir = make_level();
    std::unique_ptr<kvo::LevelData> levels = std::make_unique<kvo::LevelData>(dir.string());
    kvo::ClimateMap climate = [] {
        kvo::ClimateMap m;
        m.width = 360;
        m.height = 180;
        m.lon0 = -180;
        m.lat0 = 90;
        m.step = 1;
        // The same value in every one-degree cell, from 180 W and 90 N over the whole globe, so
        // climate does not vary across the patch.
        m.cells.assign(360 * 180, 15);
        return m;
    }();
    ~Fixture() {
        // The reader goes first, so that it no longer exists when its files are deleted. The error
        // code keeps a failed removal from throwing out of the destructor.
        levels.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Built on first use and shared by the runs with 1 and 8 threads, so the level is written once and
// removed at program exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_level_ground_769(benchmark::State& st) {
    auto& f = fixture();
    const int threads = static_cast<int>(st.range(0));
    const kvo::GeoPoint origin{47.5, 8.5, 400};
    for (auto _ : st) {
        // 769 nodes make 768 steps of 60 m, or 46080 m, so starting at -23040 centres the patch on
        // the origin. It reaches about 0.21 degrees north and south and 0.31 east and west, which
        // stays inside the degree that has data.
        auto g = kvo::level_ground(*f.levels, &f.climate, origin, -23040, -23040, 60, 769, 16, threads);
        benchmark::DoNotOptimize(g.down.data());
    }
    st.SetItemsProcessed(st.iterations() * 769 * 769);
}
BENCHMARK(BM_level_ground_769)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
