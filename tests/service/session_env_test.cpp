// One session env handed to the world service and the physics service: its
// clock, its fault sink and its feed probe reach the service, the store the
// service makes, the feeds the store makes and the physics schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/vec.hpp"
#include "model/session_env.hpp"
#include "service/physics_service.hpp"
#include "service/solid_feeds.hpp"
#include "service/world_service_fixture.hpp"

namespace {

namespace wsv = kvo::world_service;

TEST(SessionEnv, OneEnvReachesEveryUserItWasPassedTo) {
    svctest::TestService t;
    std::mutex m;
    std::condition_variable cv;
    int feed_requests_done = 0;
    std::vector<std::string> faults;

    kvo::SessionEnv env = svctest::store_env(t.clock.clock(), 1);
    env.probes.feed = [&](bool starting) {
        if (starting) return;
        std::lock_guard lock(m);
        ++feed_requests_done;
        cv.notify_all();
    };
    env.report = [&](const std::string& line) {
        std::lock_guard lock(m);
        faults.push_back(line);
    };
    t.service = std::make_unique<wsv::WorldService>(svctest::TestService::options(), env, t.seams());
    ASSERT_TRUE(t.service->wait_ready(600));

    // The store the service made stamps wanted places on the env's clock.
    t.clock.now = 5000 * svctest::kSecond;
    t.service->query->touch(1234.0, -567.0);
    const auto places = t.service->query->recent_places(1);
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(places.front().time, 5000 * svctest::kSecond);

    // A feed of that store calls the env's probe around its request.
    {
        auto feed = t.service->query->make_feed();
        feed->request(kvo::vec3(0, 0, 0), 60);
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return feed_requests_done >= 1; }));
    }
    EXPECT_TRUE(wsv::wait_feed_threads(120000));

    // The physics schedule runs on the same clock and reports to the same sink.
    wsv::PhysicsService::Loop loop;
    loop.thread = false;
    wsv::PhysicsService physics(nullptr, env, loop);
    physics.enqueue([](wsv::PhysicsService::Impl&) { throw std::runtime_error("env fault"); });
    const wsv::PhysicsService::Turn turn = physics.run_turn();
    EXPECT_EQ(turn.next_tick, 5000 * svctest::kSecond + 16'666'666);  // one 60 Hz tick on
    std::lock_guard lock(m);
    EXPECT_EQ(faults, std::vector<std::string>{"physics: env fault"});
}

}  // namespace
