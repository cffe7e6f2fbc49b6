// The solid feed around a point: the first update of a new set (every source
// built, every object and shape sent), a steady update at the same point
// (nothing to send) and an update after a 3 m move (every source rebuilds,
// only the few changed objects travel), at radii 60, 300, 1000 and 5000 m.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "model/building.hpp"
#include "model/footprint.hpp"
#include "model/world_patch.hpp"
#include "nature/solid_sources.hpp"
#include "nature/street_props.hpp"
#include "structures/power_set.hpp"

namespace {

constexpr int kNodes = 161;
constexpr double kStep = 75.0;  // a 12 km square region

// Gentle hills; a 200 m band of forest north-south and one of built-up land
// east-west through the centre, bare slopes in one corner, grass elsewhere;
// a power line every 250 m along both axes; street props and buildings in
// the built-up band.
std::shared_ptr<const kvo::WorldPatch> region() {
    static const std::shared_ptr<const kvo::WorldPatch> patch = [] {
        auto p = std::make_shared<kvo::WorldPatch>();
        p->step = kStep;
        p->size = kNodes;
        const double h = (kNodes - 1) * kStep / 2;
        p->down.resize(static_cast<std::size_t>(kNodes) * kNodes);
        p->cover.resize(p->down.size());
        for (int r = 0; r < kNodes; ++r)
            for (int c = 0; c < kNodes; ++c) {
                const double n = r * kStep - h, e = c * kStep - h;
                const std::size_t at = static_cast<std::size_t>(r) * kNodes + c;
                p->down[at] = -20 * std::sin(n / 700) * std::cos(e / 900);
                std::uint8_t cls = 30;
                if (std::abs(e) < 100) cls = 10;
                else if (std::abs(n) < 100) cls = 50;
                else if (n > 300 && e > 300 && n < 1500 && e < 1500) cls = 60;
                p->cover[at] = cls;
            }
        p->zones.assign(static_cast<std::size_t>((kNodes - 1) / 16 + 1) * ((kNodes - 1) / 16 + 1), 15);

        std::vector<kvo::PowerItem> power;
        for (int k = -20; k <= 20; ++k)
            for (int axis = 0; axis < 2; ++axis) {
                const double n = axis ? 250.0 * k : 40, e = axis ? 40 : 250.0 * k;
                kvo::PowerItem it;
                it.id = kvo::pylon_solid_id(axis + 1, static_cast<std::uint32_t>(k + 20));
                for (int leg = 0; leg < 4; ++leg)
                    it.segments.push_back({1, {n + (leg & 1 ? 3 : -3), e + (leg & 2 ? 3 : -3), 0}, {n, e, -30}, 0.2});
                it.fit_bounds();
                power.push_back(std::move(it));
            }
        std::sort(power.begin(), power.end(), kvo::PowerItem::less);
        p->power = std::make_shared<const kvo::PowerSet>(std::move(power));

        std::vector<kvo::StreetProp> props;
        std::vector<kvo::Building> buildings;
        for (double e = -5900; e < 5900; e += 12) {
            kvo::StreetProp car;
            car.type = 0;
            car.north = -8;
            car.east = static_cast<float>(e);
            car.size = 1.0f;
            props.push_back(car);
            kvo::StreetProp light = car;
            light.type = 1;
            light.north = 8;
            light.size = 8.0f;
            props.push_back(light);
            if (std::fmod(e + 5900, 48) == 0) {
                auto fp = std::make_shared<kvo::Footprint>();
                const float e0 = static_cast<float>(e), n0 = 30.0f;
                fp->rings.push_back({n0, e0, n0 + 14, e0, n0 + 14, e0 + 20, n0, e0 + 20});
                fp->update_bounds();
                kvo::Building b;
                b.outline = fp;
                b.height = 12.0f;
                buildings.push_back(std::move(b));
            }
        }
        p->props = std::make_shared<const kvo::StreetPropSet>(std::move(props));
        p->set_buildings(std::move(buildings));
        return p;
    }();
    return patch;
}

void report(benchmark::State& state, const kvo::SolidSources& s, std::size_t messages) {
    state.counters["objects"] = static_cast<double>(s.sent.size());
    state.counters["messages"] = static_cast<double>(messages);
}

// A new set each time: sources built, everything sent.
void BM_SolidFeedFirst(benchmark::State& state) {
    const double radius = static_cast<double>(state.range(0));
    const auto patch = region();
    std::size_t messages = 0;
    std::unique_ptr<kvo::SolidSources> last;
    for (auto _ : state) {
        auto s = std::make_unique<kvo::SolidSources>();
        s->set_patch(patch);
        messages = s->update({1.5, 2.5, 0}, radius).size();
        benchmark::DoNotOptimize(messages);
        state.PauseTiming();
        last = std::move(s);  // freed outside the timing
        state.ResumeTiming();
    }
    report(state, *last, messages);
}

// The same point again: nothing moved, nothing sent.
void BM_SolidFeedSteady(benchmark::State& state) {
    const double radius = static_cast<double>(state.range(0));
    kvo::SolidSources s;
    s.set_patch(region());
    s.update({1.5, 2.5, 0}, radius);
    std::size_t messages = 0;
    for (auto _ : state) {
        messages = s.update({1.5, 2.5, 0}, radius).size();
        benchmark::DoNotOptimize(messages);
    }
    report(state, s, messages);
}

// Back and forth by 3 m: every source rebuilds, the feed compares every object.
void BM_SolidFeedSmallMove(benchmark::State& state) {
    const double radius = static_cast<double>(state.range(0));
    kvo::SolidSources s;
    s.set_patch(region());
    s.update({1.5, 2.5, 0}, radius);
    s.update({4.5, 2.5, 0}, radius);
    std::size_t messages = 0;
    bool there = false;
    for (auto _ : state) {
        there = !there;
        messages = s.update({there ? 1.5 : 4.5, 2.5, 0}, radius).size();
        benchmark::DoNotOptimize(messages);
    }
    report(state, s, messages);
}

void radii(benchmark::internal::Benchmark* b) {
    for (int r : {60, 300, 1000, 5000}) b->Arg(r);
    b->ArgName("radius")->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_SolidFeedFirst)->Apply(radii)->Threads(1)->Threads(8);
BENCHMARK(BM_SolidFeedSteady)->Apply(radii)->Threads(1)->Threads(8);
BENCHMARK(BM_SolidFeedSmallMove)->Apply(radii)->Threads(1)->Threads(8);
