// Landmarks of a region against its buildings: the landmarks' buildings stage
// over a city-sized building list, the landmark structures (churches scan the
// whole building set) and the structure solids around a moving point.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "util/noise.hpp"
#include "structures/landmark_buildings.hpp"
#include "structures/structure_set.hpp"
#include "structures/structure_solids.hpp"

namespace {

// Times three steps of landmark work on a made-up city: fitting landmarks to buildings, building a
// StructureSet from the result, and updating solids around a moving centre. The first benchmark
// runs the landmark stage on fresh copies of city() and extras(). The other two share region(),
// which has put the same data through that stage once, before any timing. FlatGround gives the
// buildings height 0, which agrees with the all-zero terrain grid in Region.
struct FlatGround : kvo::TerrainHeight {
    double height(double, double) const override { return 0.0; }
};

// The ring lists four corners without repeating the first. update_bounds() has to follow the
// filling of the ring, since the bounds come from it.
kvo::Building house(float x, float y, float w, float l, float h) {
    auto fp = std::make_shared<kvo::Footprint>();
    fp->rings.push_back({x, y, x + w, y, x + w, y + l, x, y + l});
    fp->update_bounds();
    kvo::Building b;
    b.outline = fp;
    b.height = h;
    return b;
}

// 40 000 buildings on a 25 m lattice over a 5 km square, sizes from noise.
std::vector<kvo::Building> city() {
    std::vector<kvo::Building> out;
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 200; ++j) {
            // Seeds 5, 6 and 7 keep width, length and height independent of one another. For noise
            // between 0 and 1 the sides are 6 to 20 m, which leaves a gap on the 25 m lattice.
            const float w = 6 + 14 * static_cast<float>(kvo::value_noise(i * 0.37, j * 0.37, 5));
            const float l = 6 + 14 * static_cast<float>(kvo::value_noise(i * 0.37, j * 0.37, 6));
            out.push_back(house(-2500.0f + 25 * i, -2500.0f + 25 * j, w, l, 8 + 20 * static_cast<float>(kvo::value_noise(i, j, 7))));
        }
    return out;
}

// 40 towers, chimneys and tanks, 40 worship points.
kvo::MapExtras extras() {
    kvo::MapExtras ex;
    for (int k = 0; k < 40; ++k) {
        kvo::Landmark l;
        // The kinds cycle through 0 to 5. Kind 5 is the one given a height, and its radius is
        // always 2, as for k = 5 or 11; the other kinds get height 0 and, for k = 0, 3 and so on,
        // radius 0 too.
        l.kind = k % 6;
        l.x = -2400 + 117.0 * k;
        l.y = 2300 - 113.0 * k;
        l.radius = k % 3;
        l.height = k % 6 == 5 ? 60 : 0;
        ex.landmarks.push_back(l);
    }
    return ex;
}

std::vector<std::array<float, 2>> worship() {
    std::vector<std::array<float, 2>> out;
    // The steps of 120 and 117 m are not multiples of 25, so the points shift within the lattice
    // cells: k = 0 lies 15 m in on both axes, k = 1 lies 10 m and 7 m in.
    for (int k = 0; k < 40; ++k) out.push_back({-2490.0f + 120 * k + 5, -2490.0f + 117 * k + 5});
    return out;
}

void BM_LandmarkBuildings(benchmark::State& state) {
    const std::vector<kvo::Building> base = city();
    const kvo::MapExtras ex0 = extras();
    const auto points = worship();
    for (auto _ : state) {
        // The stage works on its arguments in place, so each pass needs new copies; making them is
        // kept out of the measured time.
        state.PauseTiming();
        std::vector<kvo::Building> bs = base;
        kvo::MapExtras ex = ex0;
        state.ResumeTiming();
        kvo::landmark_buildings(bs, ex, points);
        benchmark::DoNotOptimize(bs.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(base.size()));
}
BENCHMARK(BM_LandmarkBuildings)->Unit(benchmark::kMillisecond);

struct Region {
    std::vector<kvo::Landmark> landmarks;
    std::unique_ptr<kvo::BuildingSet> buildings;
    kvo::Terrain terrain{0, 0, 15, 641, std::vector<double>(641 * 641, 0.0)};
};

const Region& region() {
    static const Region r = [] {
        Region out;
        std::vector<kvo::Building> bs = city();
        kvo::MapExtras ex = extras();
        // This must run before the landmarks are copied out and the buildings are moved into their
        // set, so that both hold the stage's result.
        kvo::landmark_buildings(bs, ex, worship());
        out.landmarks = ex.landmarks;
        out.buildings = std::make_unique<kvo::BuildingSet>(std::move(bs), FlatGround{});
        return out;
    }();
    return r;
}

void BM_StructureSetBuild(benchmark::State& state) {
    const Region& r = region();
    for (auto _ : state) {
        kvo::StructureSet set =
            kvo::StructureSet::build(r.landmarks, kvo::BridgeInput{}, *r.buildings, r.terrain, 0, 0, 4800);
        benchmark::DoNotOptimize(set.structures.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(r.landmarks.size()));
}
BENCHMARK(BM_StructureSetBuild)->Unit(benchmark::kMillisecond);

void BM_StructureSolidsUpdate(benchmark::State& state) {
    const Region& r = region();
    auto set = std::make_shared<const kvo::StructureSet>(
        kvo::StructureSet::build(r.landmarks, kvo::BridgeInput{}, *r.buildings, r.terrain, 0, 0, 4800));
    kvo::StructureSolids src;
    src.set_data(set);
    double x = -2400;
    for (auto _ : state) {
        kvo::Vec3 c;
        c.x = x;
        // The centre follows the diagonal along which extras() lays out its landmarks.
        c.y = -x;
        src.update(c, r.terrain, 300);
        benchmark::DoNotOptimize(src.solids().data());
        x = x > 2400 ? -2400 : x + 3;  // a rebuild every call
    }
}
BENCHMARK(BM_StructureSolidsUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
