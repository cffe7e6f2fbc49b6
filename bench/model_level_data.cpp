// Level-data point queries on 1 and 8 threads, and a 641 x 641 elevation patch
// over them, on a level directory built once in a scratch folder.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "model/container.hpp"
#include "model/elevation.hpp"
#include "model/grid_cells.hpp"
#include "model/level_data.hpp"
#include "model/level_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace wf = kvo::world_format;

// Level 0 over 46..49 N / 7..10 E (1 cell per degree, 64 x 64 nodes), level 1
// over 47..48 N / 8..9 E (8 cells per degree, 64 x 64 nodes), and one detail
// block at 47 N 8 E (8 cells per degree, 128 x 128 nodes), with classes.
void write(const fs::path& file, std::uint8_t kind, int cpd, int south, int west, int rows, int cols, int n,
           bool heights) {
    wf::LevelFile f;
    f.kind = kind;
    f.cells_per_degree = static_cast<std::uint8_t>(cpd);
    f.south = static_cast<std::int16_t>(south);
    f.west = static_cast<std::int16_t>(west);
    f.rows = static_cast<std::uint16_t>(rows);
    f.cols = static_cast<std::uint16_t>(cols);
    if (heights) f.meta = wf::height_meta(0.1f, 0);
    f.codec = 2;
    wf::LevelCells cells;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (heights)
                cells[{r, c}] = wf::height_cell(n, n, [&](int y, int x) {
                    const double gy = r * n + y, gx = c * n + x;
                    return static_cast<std::int32_t>(5000 + 800 * std::sin(gy * 0.05) + 600 * std::cos(gx * 0.043) +
                                                     50 * std::sin((gx + gy) * 0.3));
                });
            else
                cells[{r, c}] = wf::class_cell(n, n, [&](int y, int x) {
                    return static_cast<std::uint8_t>(10 * (1 + ((r * n + y) / 7 + (c * n + x) / 5) % 9));
                });
    wf::write_level_file(file, f, cells);
}

std::shared_ptr<const kvo::LevelData> level_data() {
    static std::shared_ptr<const kvo::LevelData> ld = [] {
        const fs::path dir = fs::temp_directory_path() / ("zw-bench-level-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        write(dir / "level0" / "HGT.zmb", 1, 1, 46, 7, 3, 3, 64, true);
        write(dir / "level0" / "CLS.zmb", 1, 1, 46, 7, 3, 3, 64, false);
        write(dir / "level1" / "HGT.zmb", 1, 8, 47, 8, 8, 8, 64, true);
        write(dir / "level1" / "CLS.zmb", 1, 8, 47, 8, 8, 8, 64, false);
        write(dir / "blocks" / "N47E008" / "HGT.zmb", 2, 8, 47, 8, 8, 8, 128, true);
        write(dir / "blocks" / "N47E008" / "CLS.zmb", 2, 8, 47, 8, 8, 8, 128, false);
        return std::make_shared<const kvo::LevelData>(dir.string());
    }();
    return ld;
}

// Each thread walks its own rows of a 15 m grid around a point near the block
// edge, as the row threads of a region build do.
template <class Query>
void run_queries(benchmark::State& st, Query q) {
    auto ld = level_data();
    const double lat0 = 47.02 + 0.01 * st.thread_index(), lon0 = 8.3;
    const double dlat = 15 / 111319.49, dlon = 15 / (111319.49 * std::cos(lat0 * 3.141592653589793 / 180));
    int i = 0, j = 0;
    double acc = 0;
    for (auto _ : st) {
        acc += q(*ld, lat0 + i * dlat, lon0 + j * dlon);
        if (++j == 641) {
            j = 0;
            i = (i + 1) % 641;
        }
    }
    benchmark::DoNotOptimize(acc);
    st.SetItemsProcessed(st.iterations());
}

void BM_LevelData_height(benchmark::State& st) {
    run_queries(st, [](const kvo::LevelData& ld, double lat, double lon) { return ld.height(lat, lon); });
}
BENCHMARK(BM_LevelData_height)->Threads(1)->Threads(8)->UseRealTime();

void BM_LevelData_cover_class(benchmark::State& st) {
    run_queries(st, [](const kvo::LevelData& ld, double lat, double lon) { return double(ld.cover_class(lat, lon)); });
}
BENCHMARK(BM_LevelData_cover_class)->Threads(1)->Threads(8)->UseRealTime();

void BM_elevation_patch_641(benchmark::State& st) {
    auto ld = level_data();
    const kvo::GeoPoint origin{47.02, 8.3, 0};
    auto h = [&](double lat, double lon) { return ld->height(lat, lon); };
    for (auto _ : st) {
        auto g = kvo::elevation_patch(origin, 400, 0, 0, 15, 641, h, static_cast<int>(st.range(0)));
        benchmark::DoNotOptimize(g.down.data());
    }
    st.SetItemsProcessed(st.iterations() * 641 * 641);
}
BENCHMARK(BM_elevation_patch_641)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
