// The engine JSON on the viewer's largest regular message: an "entities"
// message of about 300 entities with poses (about 100 kB), written and read
// the way the session client does (stringify then UTF-8; UTF-8 then parse).
// Goal: under 2 ms each. The 8-thread rows show that values share nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/engine.hpp"

namespace {

using namespace godot;

// Takes doubles, so each element is stored as a floating-point Variant even where the value is
// whole, such as 0.0.
Array numbers(std::initializer_list<double> values) {
    Array a;
    for (double v : values) a.push_back(v);
    return a;
}

Dictionary entities_message() {
    Array list;
    for (int i = 0; i < 300; ++i) {
        const double t = i * 0.7548776662466927;
        Dictionary pose;
        pose["pos"] = numbers({1523.25 + 37.125 * i, -812.0625 + 11.5 * t, -2.375 - 0.0625 * (i % 9)});
        // The last component takes five values in turn, from -0.3827 at i % 5 == 0 through 0 to
        // 0.3827 at 4.
        pose["quat"] = numbers({0.9238795325112867, 0.0, 0.0, 0.3826834323650898 * ((i % 5) - 2) / 2.0});
        pose["vel"] = numbers({12.5 + t, -0.75 * (i % 7), 0.0});
        Dictionary desc;
        desc["model"] = String(("res://vehicles/model_" + std::to_string(i % 12) + ".glb").c_str());
        desc["color"] = numbers({0.25 + 0.001 * i, 0.5, 0.75});
        desc["mass_kg"] = 1200.0 + 15.5 * (i % 20);
        Dictionary e;
        e["entity_id"] = 1000 + i;
        e["owner"] = 1 + i % 4;
        e["name"] = String(("vehicle " + std::to_string(i)).c_str());
        e["template"] = "sedan";
        e["kind"] = "vehicle";
        e["group"] = i % 7;
        e["persist"] = i % 3 == 0;
        // Godot dictionaries are shared by reference, so pose, desc and e have to be created
        // inside the loop. Created once outside it, all 300 list entries would show the values of
        // the last entity.
        e["pose"] = pose;
        e["desc"] = desc;
        list.push_back(e);
    }
    Dictionary msg;
    msg["type"] = "entities";
    msg["entities"] = list;
    return msg;
}

// Built on the first call and only read afterwards. Initialisation of a local static is
// thread-safe, so the 8-thread rows all work on this one message.
const Dictionary& message() {
    static const Dictionary m = entities_message();
    return m;
}

void BM_EntitiesStringify(benchmark::State& state) {
    const Dictionary& msg = message();
    int64_t bytes = 0;
    for (auto _ : state) {
        // No indent, sorted keys and no full precision. BM_EntitiesParse makes its text with the
        // same arguments, so both benchmarks handle the same bytes.
        const CharString text = JSON::stringify(msg, "", true, false).utf8();
        bytes = text.length();
        benchmark::DoNotOptimize(text.get_data());
    }
    // Counters are summed over threads; kAvgThreads divides the sum again, so the 8-thread row
    // still shows the size of one message.
    state.counters["kB"] = benchmark::Counter(static_cast<double>(bytes) / 1000.0, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_EntitiesStringify)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_EntitiesParse(benchmark::State& state) {
    static const std::string text = JSON::stringify(message(), "", true, false).utf8().str();
    for (auto _ : state) {
        // The UTF-8 decoding is timed with the parse, and so is freeing the parsed tree, since v
        // dies at the end of each pass.
        const Variant v = JSON::parse_string(String::utf8(text.data(), static_cast<int64_t>(text.size())));
        if (v.get_type() != Variant::DICTIONARY) state.SkipWithError("the message did not parse");
        benchmark::DoNotOptimize(&v);
    }
    state.counters["kB"] = benchmark::Counter(static_cast<double>(text.size()) / 1000.0, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_EntitiesParse)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
