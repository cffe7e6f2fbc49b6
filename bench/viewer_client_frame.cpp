// One engine frame of the session client in a busy session: 1,000 entities,
// two pose frames of 1,000 poses each taken from the link, then the pose of
// every entity played back for drawing. Goal: under 2 ms per frame. The
// client lives on the engine's main thread, so there is no threaded row.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/harness.hpp"
#include "native/ZmbClient.hpp"
#include "wire/pose_frame.hpp"

namespace {

constexpr int kEntities = 1000;

// A frame of every entity's pose, with the time field rewritten per use.
std::string pose_frame_bytes() {
    kvo::wp::PoseFrame frame;
    for (int i = 0; i < kEntities; ++i) {
        kvo::wp::EntityPose e;
        e.id = 100 + static_cast<std::uint32_t>(i);
        e.pose.pos = {1523.25 + 3.5 * i, -812.0625 + 1.25 * i, -2.0 - 0.0625 * (i % 9)};
        const double half = 0.001 * i;
        e.pose.quat = {std::cos(half), 0.0, 0.0, std::sin(half)};
        // Every tenth entity is articulated.
        if (i % 10 == 0) e.joints = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
        frame.entities.push_back(std::move(e));
    }
    const std::vector<std::uint8_t> bytes = kvo::wp::write_pose_frame(frame);
    return std::string(bytes.begin(), bytes.end());
}

void set_time(std::string* frame, double t) { std::memcpy(frame->data() + 8, &t, sizeof t); }

void BM_ClientFrame1000Entities(benchmark::State& state) {
    kvo::engine_harness::Engine engine;
    engine.register_class<kvo::ZmbClient>();
    godot::Variant v = engine.create("ZmbClient");
    auto* client = godot::Object::cast_to<kvo::ZmbClient>(engine.object_of(v));
    std::string frame = pose_frame_bytes();

    // Full tracks first, as in a session that has been running a while.
    double t = 0.0;
    for (int i = 0; i < 12; ++i) {
        set_time(&frame, t += 1.0 / 60);
        client->on_binary(frame);
    }
    double sum = 0.0;
    for (auto _ : state) {
        set_time(&frame, t += 1.0 / 120);
        client->on_binary(frame);
        set_time(&frame, t += 1.0 / 120);
        client->on_binary(frame);
        for (int i = 0; i < kEntities; ++i) {
            const godot::Dictionary pose = client->pose_at(100 + i);
            sum += godot::Vector3(pose["pos"]).x;
        }
    }
    benchmark::DoNotOptimize(sum);
    engine.free(v);
    engine.shutdown();
}
BENCHMARK(BM_ClientFrame1000Entities)->Unit(benchmark::kMillisecond);

}  // namespace
