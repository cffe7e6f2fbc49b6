// Text messages of the session protocol: a hello read as the host reads it
// (envelope, then the hello reader), a welcome written to text and read back,
// and a 1 MiB entity description read (envelope, then the entity reader),
// beside the JSON library's bare parse of the same texts for scale; then a
// 4 MiB message of two million array elements read for its envelope only
// (what an unknown type needs), for the envelope and the echo of the array
// (a ping), and read whole. Rates per thread;
// the 8-thread rows show how the allocator shares out.
#include <benchmark/benchmark.h>

#include <string>

#include "wire/entity.hpp"
#include "wire/hello.hpp"
#include "wire/protocol.hpp"
#include "wire/protocol_message.hpp"

namespace {

using namespace kvo::wp;
using nlohmann::json;

// Made once by the protocol's own writer and then shared read-only by all benchmark threads.
const std::string& hello_text() {
    static const std::string text = [] {
        Hello h;
        h.name = "cockpit viewer 2";
        h.roles = {Role::viewer, Role::publisher};
        json j = write_hello(h);
        // write_hello takes no id, unlike write_welcome, so the id is added to the envelope by
        // hand.
        j["id"] = 1;
        return j.dump();
    }();
    return text;
}

// All values are fixed, so the written and the read benchmark work on the same welcome in every
// run.
Welcome sample_welcome() {
    Welcome w;
    w.participant = 3;
    w.session.id = "s-1700000000000";
    w.session.origin = {47.3977, 8.5456, 488.0};
    w.session.time = 1234.5;
    w.session.world_seed = 1;
    w.session.data_version = "dev";
    w.session.chunks = {960, 3840};
    w.session.credits = {{"heights", "elevation data", "CC-BY 4.0"}, {"map", "map data", "ODbL"}};
    return w;
}

// About 1 MiB: a jointed model of many nodes, cameras and inputs, and a solid
// of many convex parts with their planes.
const std::string& description_text() {
    static const std::string text = [] {
        json e = {{"type", "define"}, {"name", "crane"}, {"kind", "machine"}, {"physics", "server"}};
        json nodes = json::array();
        for (int i = 0; i < 2500; ++i) {
            // The JSON library turns a braced list into an object when each element is a pair
            // starting with a string, and into an array otherwise. So n becomes an object, while
            // the numbers of pos and quat become arrays.
            json n = {{"name", "part" + std::to_string(i)},
                      {"pos", {0.25 * i, -1.5, 0.125}},
                      {"quat", {0.7071067811865476, 0.0, 0.7071067811865476, 0.0}},
                      {"model", {{"primitive", {{"shape", "box"}, {"size", {1.0, 0.5, 0.25}}, {"color", "#ffcc00"}}}}}};
            // Each node names the one before it, giving a single chain 2,500 nodes long. The chain
            // exists only through the names: in the text the nodes stay side by side in one flat
            // array.
            if (i > 0) n["parent"] = "part" + std::to_string(i - 1);
            // Applies to i = 0, 50, ... 2450, so 50 nodes have a joint.
            if (i % 50 == 0) n["joint"] = {{"type", "hinge"}, {"axis", {0.0, 1.0, 0.0}}};
            nodes.push_back(std::move(n));
        }
        e["nodes"] = std::move(nodes);
        // The outer braces make an array holding one object; without them cameras would be the
        // object itself.
        e["cameras"] = {{{"name", "cab"}, {"node", "part0"}, {"fov_deg", 70.0}}};
        e["inputs"] = {{{"action", "slew"}, {"axis", "x"}}, {{"action", "hook"}, {"key", "h"}}};
        json convexes = json::array();
        // 1,400 parts of 6 planes with 4 numbers each come to 33,600 numbers. The planes of a part
        // differ only in the last number, from 0 to 6.25. The planes array is moved into its part,
        // so a new one is made in each pass.
        for (int i = 0; i < 1400; ++i) {
            json planes = json::array();
            for (int k = 0; k < 6; ++k) planes.push_back({0.5773502691896258, -0.5773502691896258, 0.5773502691896258, 1.25 * k});
            convexes.push_back({{"planes", std::move(planes)}, {"centre", {1.0 * i, 2.0, -3.0}}});
        }
        e["solid"] = {{"mass_kg", 25000.0}, {"convexes", std::move(convexes)}};
        return e.dump();
    }();
    return text;
}

// Each pass repeats both steps on the same text: parse_message yields the envelope, and read_hello
// takes the fields from its body.
void BM_HelloRead(benchmark::State& state) {
    const std::string& text = hello_text();
    const Limits limits;
    for (auto _ : state) {
        const Envelope env = parse_message(text, limits);
        benchmark::DoNotOptimize(read_hello(env.body));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_HelloRead)->Threads(1)->Threads(8)->UseRealTime();

// The baseline for BM_HelloRead: the same text, but with no limits, envelope or hello reader. It
// has one thread only, so compare it with the one-thread row there.
void BM_HelloParseOnly(benchmark::State& state) {
    const std::string& text = hello_text();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_HelloParseOnly)->Threads(1);

// Times building the JSON value as well as dumping it. The text is made inside the loop, so its
// bytes are added up pass by pass instead of being multiplied out at the end.
void BM_WelcomeWrite(benchmark::State& state) {
    const Welcome w = sample_welcome();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = write_welcome(w, 1).dump();
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WelcomeWrite)->Threads(1)->Threads(8)->UseRealTime();

void BM_WelcomeRead(benchmark::State& state) {
    // Not static, so each thread writes its own copy before its loop starts.
    const std::string text = write_welcome(sample_welcome(), 1).dump();
    const Limits limits;
    for (auto _ : state) {
        const Envelope env = parse_message(text, limits);
        benchmark::DoNotOptimize(read_welcome(env.body));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WelcomeRead)->Threads(1)->Threads(8)->UseRealTime();

// The limits go to both steps here, to parse_message and to read_entity; the hello and welcome
// readers get only the body.
void BM_DescriptionRead(benchmark::State& state) {
    const std::string& text = description_text();
    const Limits limits;
    for (auto _ : state) {
        const Envelope env = parse_message(text, limits);
        benchmark::DoNotOptimize(read_entity(env.body, limits));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    // Averaged over the threads, so the 8-thread row shows the length of one text and not eight
    // times that.
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(text.size()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_DescriptionRead)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DescriptionParseOnly(benchmark::State& state) {
    const std::string& text = description_text();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DescriptionParseOnly)->Threads(1)->Unit(benchmark::kMillisecond);

// {"type":"ping","id":1,"t":[0,0,...]} of 4194304 bytes.
const std::string& large_text() {
    // The opening takes 27 bytes and the closing 2, leaving 4,194,275 for the array: one "0" and
    // 2,097,137 times ",0", which is 2,097,138 elements.
    static const std::string text = [] {
        std::string t = "{\"type\":\"ping\",\"id\":1,\"t\":[";
        std::size_t items = 4194304 - t.size() - 2;  // "0" and ",0" pairs, then "]}"
        // n zeros with their commas take 2n - 1 bytes, always an odd number. An even remainder
        // gets one space, which JSON allows here, so the total stays exact. With the present
        // opening the remainder is odd; changing its length by one byte would bring this branch
        // into use.
        if (items % 2 == 0) {
            t += ' ';
            --items;
        }
        t += '0';
        for (std::size_t k = 1; k < items; k += 2) t += ",0";
        return t + "]}";
    }();
    return text;
}

// With a scratch per thread, as the host reads its messages.
void BM_LargeEnvelope(benchmark::State& state) {
    const std::string& text = large_text();
    const Limits limits;
    // Declared outside the loop, so one scratch serves all messages of this thread, and it
    // outlives each Message that is given its address.
    MessageScratch scratch;
    for (auto _ : state) {
        const Message m(text, limits, &scratch);
        // Only the id is asked for; the large array is never requested from the message.
        benchmark::DoNotOptimize(m.id());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LargeEnvelope)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same as BM_LargeEnvelope except that the text of the array is fetched too, so the gap
// between the two is the cost of the echo.
void BM_LargeEcho(benchmark::State& state) {
    const std::string& text = large_text();
    const Limits limits;
    MessageScratch scratch;
    for (auto _ : state) {
        const Message m(text, limits, &scratch);
        // The result is dereferenced directly, which relies on large_text() writing a member named
        // "t".
        benchmark::DoNotOptimize(m.member_text("t")->size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LargeEcho)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LargeWhole(benchmark::State& state) {
    const std::string& text = large_text();
    const Limits limits;
    // The temporary envelope dies within the statement, so each pass times freeing the two million
    // values as well as building them. No scratch is passed here.
    for (auto _ : state) benchmark::DoNotOptimize(parse_message(text, limits).body.size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LargeWhole)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
