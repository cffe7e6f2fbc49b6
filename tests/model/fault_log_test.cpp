#include "model/fault_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t kMinute = kvo::FaultLog::kQuietNs;

// A log on a clock the test moves, writing into a list of lines.
struct Fixture {
    std::int64_t now = 1'000;
    std::vector<std::string> lines;
    std::unique_ptr<kvo::FaultLog> log;

    explicit Fixture(std::size_t cap = kvo::FaultLog::kDefaultCap) {
        log = std::make_unique<kvo::FaultLog>(
            "unit: ", [this](const std::string& line) { lines.push_back(line); }, [this] { return now; }, cap);
    }
};

TEST(FaultLog, WritesEachTextOnceAMinute) {
    Fixture f;
    f.log->report("a");
    f.log->report("a");
    f.log->report("b");
    EXPECT_EQ(f.lines, (std::vector<std::string>{"unit: a", "unit: b"}));

    f.now += kMinute - 1;
    f.log->report("a");
    EXPECT_EQ(f.lines.size(), 2u) << "still within a's minute";
    f.now += 1;
    f.log->report("a");
    f.log->report("a");
    EXPECT_EQ(f.lines, (std::vector<std::string>{"unit: a", "unit: b", "unit: a"}));

    f.log->clear();
    EXPECT_EQ(f.log->remembered(), 0u);
    f.log->report("a");
    EXPECT_EQ(f.lines.size(), 4u) << "a cleared log remembers nothing";
}

TEST(FaultLog, StormOfDistinctTextsStaysWithinTheCap) {
    Fixture f(4);
    // Ten distinct texts, each reported three times within one minute: only
    // the first four are written, each once, and nothing more is remembered.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 10; ++i) f.log->report("t" + std::to_string(i));
    EXPECT_EQ(f.lines, (std::vector<std::string>{"unit: t0", "unit: t1", "unit: t2", "unit: t3"}));
    EXPECT_EQ(f.log->remembered(), 4u);

    // A minute on, t0 and t1 are written again; half a minute later only t2
    // and t3 have expired, so they make room for two new texts and no more.
    f.now += kMinute;
    f.log->report("t0");
    f.log->report("t1");
    EXPECT_EQ(f.lines.size(), 6u);
    f.lines.clear();
    f.now += kMinute / 2;
    for (const char* t : {"n0", "n1", "n2", "t0", "t2"}) f.log->report(t);
    EXPECT_EQ(f.lines, (std::vector<std::string>{"unit: n0", "unit: n1"}));
    EXPECT_EQ(f.log->remembered(), 4u);
}

TEST(FaultLog, DefaultCapIsAThousandTwentyFourTexts) {
    Fixture f;
    for (int i = 0; i < 5'000; ++i) f.log->report(std::to_string(i));
    EXPECT_EQ(f.lines.size(), 1024u);
    EXPECT_EQ(f.lines.back(), "unit: 1023");
    f.now += kMinute;
    f.log->report("late");
    EXPECT_EQ(f.lines.back(), "unit: late");
    EXPECT_LE(f.log->remembered(), 1024u);
}

TEST(FaultLog, GuardedReportsWhatEscapesAndSwallowsIt) {
    Fixture f;
    bool ran = false;
    f.log->guarded([&] { ran = true; });
    EXPECT_TRUE(ran);
    f.log->guarded([] { throw std::runtime_error("broken"); });
    f.log->guarded([] { throw 7; });
    f.log->guarded([] { throw 7; }, "unknown fault");
    EXPECT_EQ(f.lines, (std::vector<std::string>{"unit: broken", "unit: unknown error", "unit: unknown fault"}));

    // A sink that throws is swallowed too, and the log goes on.
    int calls = 0;
    kvo::FaultLog bad("x: ", [&](const std::string&) {
        ++calls;
        throw std::runtime_error("sink");
    });
    bad.guarded([] { throw std::runtime_error("one"); });
    bad.report("two");
    EXPECT_EQ(calls, 2);
}

TEST(FaultLog, ThreadsReportingOneTextWriteItOnce) {
    std::mutex mutex;
    std::map<std::string, int> written;
    kvo::FaultLog log("t: ", [&](const std::string& line) {
        std::lock_guard lock(mutex);
        ++written[line];
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) log.report("same " + std::to_string(i % 20));
        });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(written.size(), 20u);
    for (const auto& [line, count] : written) EXPECT_EQ(count, 1) << line;
}

}  // namespace
