// Building packs of a synthetic city region (20,000 buildings: rectangles,
// L-shapes and courtyards; 200 power-line items; 50 structures) on 1 and 8
// threads, and the facade details around the densest block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/building.hpp"
#include "model/world_patch.hpp"
#include "native/building_draw.hpp"
#include "structures/power_set.hpp"
#include "structures/solid_parts.hpp"
#include "structures/structure_set.hpp"

namespace {

// Times the packing of a made-up city's buildings, power lines and structures, and of the facade
// details near its centre, on 1 and 8 threads. The city is built once and shared; its variety
// comes from this integer hash of the plot or tower number, so the data are the same in each run.
// Both benchmarks first compare a 1-thread result with an 8-thread one and stop with an error if
// they differ. The reference result then supplies the reported counters.
std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    return x ^ (x >> 16);
}

// Drops the low 8 bits and scales the other 24 by 2^-24, so the result is at least 0 and below 1:
// 0x80000000 gives 0.5.
double unit(std::uint32_t h) { return (h >> 8) * (1.0 / 16777216.0); }

// Gentle hills; Koppen classes in bands so every climate group shows up.
class Ground final : public kvo::TerrainHeight {
public:
    double height(double n, double e) const override { return 3 * std::sin(n / 400) + 2 * std::cos(e / 300); }
    // Bands are 200 m wide and mirrored about n = 0: n = 450 gives class 3. After class 29 they
    // start again at 1.
    int koppen(double n, double) const override { return 1 + static_cast<int>(std::fabs(n) / 200) % 29; }
};

// The bounds are computed after the rings are in place. A second ring is a courtyard inside the
// first.
std::shared_ptr<kvo::Footprint> outline(std::vector<std::vector<float>> rings) {
    auto fp = std::make_shared<kvo::Footprint>();
    fp->rings = std::move(rings);
    fp->update_bounds();
    return fp;
}

std::vector<float> box(double n, double e, double dn, double de) {
    return {float(n), float(e), float(n), float(e + de), float(n + dn), float(e + de), float(n + dn), float(e)};
}

// One building on the plot at (n, e) of the given pitch.
kvo::Building plot(std::uint32_t k, double n, double e, double pitch, bool core) {
    // Later draws hash h, h + 1, h + 2 and h + 3, so a plot's size, kind and height depend on k
    // and not on the order of calls. Unsigned arithmetic wraps by definition.
    const std::uint32_t h = hash(k * 0x9e3779b9u + 17);
    // Sides run from 8 m to 0.6 of the pitch: up to 14.4 m in the core and 27 m in the suburbs.
    const double a = 8 + unit(hash(h)) * (pitch * 0.6 - 8), b = 8 + unit(hash(h + 1)) * (pitch * 0.6 - 8);
    kvo::Building bl;
    const std::uint32_t shape = h % 20;
    // Of 20 equally weighted values, 12 give a rectangle, 5 an L and 3 a courtyard.
    if (shape < 12) {
        bl.outline = outline({box(n, e, a, b)});
    } else if (shape < 17) {
        const double c = a * 0.5, d = b * 0.45;  // an L: the plot's corner square cut out
        bl.outline = outline({{float(n), float(e), float(n), float(e + b), float(n + c), float(e + b),
                               float(n + c), float(e + d), float(n + a), float(e + d), float(n + a), float(e)}});
    } else {
        // The hole is centred: with a = 10 the outer side is 14 m and the hole runs from 5.5 to
        // 8.5 m, leaving 5.5 m on either side.
        bl.outline = outline({box(n, e, a + 4, b + 4), box(n + a * 0.35 + 2, e + b * 0.35 + 2, a * 0.3, b * 0.3)});
    }
    // Repeated entries are weights: kind 1 is drawn 3 times in 10, kind 7 once.
    const std::uint8_t kinds[] = {0, 0, 1, 1, 1, 2, 2, 7, 12, 6};
    bl.kind = kinds[hash(h + 2) % 10];
    const double tall = unit(hash(h + 3));
    // Squaring makes high core buildings rare: a draw of 0.5 gives 14.5 m, while the limit is 40
    // m. Suburban heights stay between 4 and 12 m.
    bl.height = static_cast<float>(core ? 6 + tall * tall * 34 : 4 + tall * 8);
    return bl;
}

kvo::Structure tower(std::uint32_t k, double n, double e) {
    kvo::Structure st;
    const kvo::Profile p{{6, 0}, {5, 20}, {3.5, 45}, {3.6, 46}};
    kvo::add_revolved_20(st, n, e, 0, p, 3, unit(hash(k)), true, 8);
    kvo::add_box(st, {n + 12, e}, {1, 0}, 6, 4, 0, -9, 4, 0.5);
    // Closes the structure, so it comes after both parts have been added.
    kvo::finish_solid(st, 1);
    return st;
}

// A 2.4 km core of 10,000 plots 24 m apart, then 10,000 suburban plots 45 m
// apart around it; pylons and cable spans along a line through the suburbs.
std::shared_ptr<const kvo::WorldPatch> city() {
    static const std::shared_ptr<const kvo::WorldPatch> patch = [] {
        std::vector<kvo::Building> list;
        std::uint32_t k = 0;
        for (int i = 0; i < 100; ++i)
            for (int j = 0; j < 100; ++j) list.push_back(plot(k++, -1200 + 24.0 * i, -1200 + 24.0 * j, 24, true));
        // Square rings of plots, each 45 m further out. Ring r holds 216 + 8r plots, so 30 full
        // rings give 9960 and the 31st stops after 40; the inner test on the size is what ends it
        // partway.
        for (int r = 0; list.size() < 20000; ++r) {
            const double half = 1230 + 45.0 * r;
            const int side = static_cast<int>(2 * half / 45);
            for (int s = 0; s < 4 * side && list.size() < 20000; ++s) {
                // q is the side of the ring and t the plot along it. Each side starts at the
                // corner where the one before ends: for r = 0, s = 54 gives q = 1 and t = 0, the
                // corner at n = -1230, e = 1230.
                const int q = s / side, t = s % side;
                const double along = -half + 45.0 * t;
                const double n = q == 0 ? -half : q == 1 ? along : q == 2 ? half : -along;
                const double e = q == 0 ? along : q == 1 ? half : q == 2 ? -along : -half;
                list.push_back(plot(k++, n, e, 45, false));
            }
        }
        auto p = std::make_shared<kvo::WorldPatch>();
        p->buildings = std::make_shared<const kvo::BuildingSet>(std::move(list), Ground{});

        std::vector<kvo::PowerItem> power;
        for (int m = 0; m < 100; ++m) {
            const double n = -2900 + 58.0 * m, e = 1800;
            kvo::PowerItem pylon;
            for (int leg = 0; leg < 4; ++leg) {
                // The two bits of leg choose the corner: leg 1 stands at +2.5 north, -2.5 east.
                // Heights are negative upwards, so -30 is 30 m above the foot.
                const double dn = leg % 2 ? 2.5 : -2.5, de = leg / 2 ? 2.5 : -2.5;
                const kvo::Vec3 foot = kvo::vec3(n + dn, e + de, 0);
                pylon.segments.push_back({1, foot, kvo::vec3(n + dn * 0.2, e + de * 0.2, -30), 0.12});
                pylon.segments.push_back({1, foot, kvo::vec3(n - dn * 0.6, e + de * 0.6, -15), 0.06});
            }
            pylon.segments.push_back({1, kvo::vec3(n, e - 8, -26), kvo::vec3(n, e + 8, -26), 0.1});
            pylon.segments.push_back({1, kvo::vec3(n, e, -30), kvo::vec3(n, e, -34), 0.1});
            pylon.fit_bounds();
            power.push_back(std::move(pylon));
            kvo::PowerItem span;
            for (int wire = 0; wire < 3; ++wire)
                for (int piece = 0; piece < 6; ++piece) {
                    const double w = -7 + 7.0 * wire, t0 = piece / 6.0, t1 = (piece + 1) / 6.0;
                    // A parabola with both ends at -26, the height of the cross arm, and its
                    // middle at -23, so the cable hangs 3 m lower there.
                    const auto sag = [](double t) { return -26 + 4 * t * (1 - t) * 3; };
                    span.segments.push_back({0, kvo::vec3(n + 58 * t0, e + w, sag(t0)),
                                             kvo::vec3(n + 58 * t1, e + w, sag(t1)), 0.02});
                }
            span.fit_bounds();
            power.push_back(std::move(span));
        }
        // Pylons and spans were added in turn; they are put in PowerItem::less order before the
        // set takes them over.
        std::sort(power.begin(), power.end(), kvo::PowerItem::less);
        p->power = std::make_shared<const kvo::PowerSet>(std::move(power));

        std::vector<kvo::Structure> structures;
        for (std::uint32_t s = 0; s < 50; ++s)
            structures.push_back(tower(s, -2500 + 100.0 * s, -2600 + 97.0 * (s % 7)));
        p->structures = std::make_shared<const kvo::StructureSet>(std::move(structures), std::vector<kvo::DeckLine>{});
        return p;
    }();
    return patch;
}

// Chunk count and total vertex count of a pack (its record heads).
void count(benchmark::State& state, const std::vector<std::uint8_t>& pack) {
    const auto u32 = [&pack](std::size_t at) {
        // Reads little-endian. The top byte is widened to unsigned before the shift, because a
        // byte of 128 or more moved up 24 places as an int would reach the sign bit.
        return pack[at] | pack[at + 1] << 8 | pack[at + 2] << 16 | static_cast<std::uint32_t>(pack[at + 3]) << 24;
    };
    const std::uint32_t n = u32(12);
    double vertices = 0;
    // Records start after the 16-byte pack head. Each has a 24-byte head with the vertex count at
    // offset 12 and the payload length at offset 20, so a first payload of 100 bytes puts the next
    // record at 140.
    std::size_t at = 16;
    for (std::uint32_t k = 0; k < n; ++k) {
        vertices += u32(at + 12);
        at += 24 + u32(at + 20);
    }
    state.counters["chunks"] = n;
    state.counters["vertices"] = vertices;
    state.counters["MB"] = static_cast<double>(pack.size()) / 1e6;
}

// Range: part, threads. Checks first that 1 and 8 threads give one pack.
void BM_BuildingPacks(benchmark::State& state) {
    const auto patch = city();
    const int part = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    const auto reference = kvo::building_packs(patch.get(), 7, part, 5000, 1);
    if (kvo::building_packs(patch.get(), 7, part, 5000, 8) != reference) {
        state.SkipWithError("1 and 8 threads gave different packs");
        return;
    }
    for (auto _ : state) {
        auto pack = kvo::building_packs(patch.get(), 7, part, 5000, threads);
        benchmark::DoNotOptimize(pack.data());
    }
    count(state, reference);
}
// Wall-clock time is used because the CPU time of the calling thread would leave out work done on
// other threads.
BENCHMARK(BM_BuildingPacks)
    ->ArgNames({"part", "threads"})
    ->Args({1, 1})->Args({1, 8})->Args({2, 1})->Args({2, 8})->Args({3, 1})->Args({3, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Around the centre of the core. Range: radius, threads. Checks 1 against 8 threads first.
void BM_BuildingDetails(benchmark::State& state) {
    const auto patch = city();
    const double radius = static_cast<double>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    // The point (0, 0) lies inside the core, whose plots start between -1200 and 1176 m on both
    // axes.
    const auto reference = kvo::building_details(patch.get(), 7, 0, 0, radius, 1);
    if (kvo::building_details(patch.get(), 7, 0, 0, radius, 8) != reference) {
        state.SkipWithError("1 and 8 threads gave different details");
        return;
    }
    for (auto _ : state) {
        auto pack = kvo::building_details(patch.get(), 7, 0, 0, radius, threads);
        benchmark::DoNotOptimize(pack.data());
    }
    count(state, reference);
}
BENCHMARK(BM_BuildingDetails)
    ->ArgNames({"radius", "threads"})
    ->Args({300, 1})->Args({300, 8})->Args({100, 1})->Args({100, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
