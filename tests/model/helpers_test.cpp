/*
 * Tests three helpers: the lattice noise functions with chunk snapping, the row-parallel loop, and
 * the stage timer. Noise is checked against its own corner hash and against a Python restatement
 * of the arithmetic. The parallel loop is observed from inside its callback, which records rows
 * and thread ids under a mutex or in atomics. The timer writes to stderr depending on the
 * environment, so its test starts this same program again as a child and reads what it printed.
 */
#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/noise.hpp"
#include "util/parallel.hpp"
#include "util/stage_timer.hpp"
#include "testing/test_support.hpp"

namespace {

// At whole coordinates the blend weights are zero, so the noise must equal the corner hash
// exactly, negative corners included.
TEST(ValueNoise, EqualsCornerHashOnLatticePoints) {
    for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j) {
            EXPECT_EQ(kvo::value_noise(i, j, 7), kvo::value_noise_corner(i, j, 7));
            EXPECT_EQ(kvo::value_noise64(i, j, 7), kvo::value_noise64_corner(i, j, 7));
        }
}

TEST(ValueNoise, ContinuousAcrossLatticeLinesWithFlatGradient) {
    const double eps = 1e-7;
    for (double y : {-2.3, 0.25, 5.75}) {
        for (int line = -2; line <= 2; ++line) {
            // Both functions must keep the same signature to be listed together here.
            for (auto f : {kvo::value_noise, kvo::value_noise64}) {
                const double left = f(line - eps, y, 42), right = f(line + eps, y, 42);
                const double at = f(line, y, 42);
                EXPECT_NEAR(left, right, 1e-9);
                // Smoothstep: the slope vanishes at the lattice line.
                EXPECT_NEAR((right - at) / eps, 0.0, 1e-5);
                // The same check with the axes swapped, crossing a line of the second coordinate.
                EXPECT_NEAR(f(y, line - eps, 42), f(y, line + eps, 42), 1e-9);
            }
        }
    }
}

TEST(ValueNoise, RangeAndNegativeFloor) {
    for (int k = 0; k < 2000; ++k) {
        // Steps that are no simple fraction of a cell spread the samples over many positions
        // within cells, on both sides of zero on each axis.
        const double x = -50 + k * 0.0537, y = 13 - k * 0.031;
        const double a = kvo::value_noise(x, y, 3), b = kvo::value_noise64(x, y, 3);
        EXPECT_GE(a, 0.0);
        EXPECT_LT(a, 1.0);
        EXPECT_GE(b, 0.0);
        EXPECT_LT(b, 1.0);
    }
    // -0.5 lies in the cell of -1: halfway between corners -1 and 0 with smoothstep 0.5.
    const double h0 = kvo::value_noise_corner(-1, 0, 9), h1 = kvo::value_noise_corner(0, 0, 9);
    EXPECT_DOUBLE_EQ(kvo::value_noise(-0.5, 0, 9), h0 + (h1 - h0) * 0.5);
    EXPECT_NE(kvo::value_noise(0.3, 0.7, 1), kvo::value_noise64(0.3, 0.7, 1));
}

TEST(ValueNoise, CornerHashMatchesReferenceArithmetic) {
    // Independent re-statement of the 32- and 64-bit corner mixing in Python.
    auto r = zwtest::run_python(R"(
M32 = 0xffffffff; M64 = (1 << 64) - 1
def h32(i, j, s):
    v = ((s * 0xcb1ab31f) ^ (i * 0x8da6b343) ^ (j * 0xd8163841)) & M32
    v ^= v >> 16; v = (v * 0x7feb352d) & M32; v ^= v >> 15; v = (v * 0x846ca68b) & M32
    return (((v >> 8) ^ (v >> 24)) & 0xffffff) / 2.0**24
def h64(i, j, s):
    v = (s ^ (i * 0x9e3779b97f4a7c15) ^ (j * 0xc2b2ae3d27d4eb4f)) & M64
    v ^= v >> 31; v = (v * 0xbf58476d1ce4e5b9) & M64
    return (((v >> 11) ^ (v >> 40)) & ((1 << 53) - 1)) / 2.0**53
for (i, j, s) in [(0, 0, 0), (5, -7, 11), (-100, 3, 4000000000), (12345, 678, 1)]:
    print(repr(h32(i & M32, j & M32, s)), repr(h64(i & M64, j & M64, s)))
)");
    // The Python code masks after each multiplication to imitate unsigned wraparound, and masks
    // negative coordinates into two's complement. It keeps 24 or 53 bits before dividing, so the
    // results are exact doubles below 1.
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    // Rows must stay in the order of the Python list, since the output is matched by position.
    // Seeds have an unsigned array of their own because 4000000000 does not fit an int.
    const int cases[][3] = {{0, 0, 0}, {5, -7, 11}, {-100, 3, 0}, {12345, 678, 1}};
    const std::uint32_t seeds[] = {0, 11, 4000000000u, 1};
    for (int k = 0; k < 4; ++k) {
        double a, b;
        in >> a >> b;
        // Exact comparison works because Python's repr prints enough digits to restore the same
        // double.
        EXPECT_EQ(kvo::value_noise_corner(cases[k][0], cases[k][1], seeds[k]), a) << k;
        EXPECT_EQ(kvo::value_noise64_corner(cases[k][0], cases[k][1], seeds[k]), b) << k;
    }
}

TEST(ValueNoise, NonFiniteInputDoesNotCrash) {
    // None of these values can be turned into an integer cell index directly, yet the result must
    // stay in range; a NaN result would fail the comparisons too.
    for (double v : {double(NAN), double(INFINITY), -double(INFINITY), 1e300}) {
        double a = kvo::value_noise(v, 1.0, 1), b = kvo::value_noise64(1.0, v, 1);
        EXPECT_TRUE(a >= 0 && a < 1);
        EXPECT_TRUE(b >= 0 && b < 1);
    }
}

TEST(SnapToChunk, Cases) {
    // Chunks are 960 wide and halves round away from zero: 1440 / 960 = 1.5 gives 1920 and -480
    // gives -960, while -10079 / 960 is about -10.499 and gives -9600.
    const double cases[][2] = {{0, 0},        {479.9, 0},      {480, 960},     {-480, -960},
                               {1439.9, 960}, {1440, 1920},    {-1440, -1920}, {-479.9, 0},
                               {9600, 9600},  {-10079, -9600}};
    for (auto& c : cases) EXPECT_EQ(kvo::snap_to_chunk(c[0]), c[1]) << c[0];
}

TEST(ParallelRows, RunsEveryRowExactlyOnce) {
    // Includes no rows, fewer rows than threads, and thread counts of zero and below, which must
    // behave like one thread.
    const int cases[][2] = {{0, 8}, {1, 8}, {5, 8}, {10, 0}, {10, 1}, {10, 3}, {7, 7}, {100, 8}, {3, -2}};
    for (auto& c : cases) {
        const int rows = c[0], threads = c[1];
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(std::max(rows, 1)));
        std::mutex m;
        std::set<std::thread::id> ids;
        kvo::parallel_rows(rows, threads, [&](int r) {
            // In a lambda ASSERT leaves just this call, which is enough to keep a bad row from
            // indexing hits.
            ASSERT_GE(r, 0);
            ASSERT_LT(r, rows);
            // Atomic, so a row handed out twice by mistake would show up as 2 and not be lost in a
            // race.
            hits[static_cast<std::size_t>(r)]++;
            std::lock_guard<std::mutex> l(m);
            ids.insert(std::this_thread::get_id());
        });
        for (int r = 0; r < rows; ++r) EXPECT_EQ(hits[static_cast<std::size_t>(r)].load(), 1) << rows << "/" << threads;
        if (rows == 0) {
            EXPECT_TRUE(ids.empty());
        } else if (rows == 1 || threads <= 1) {
            // One row or one thread is run on the caller's own thread, without starting workers.
            EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
        } else {
            // There are never more workers than rows, and with workers running the caller takes no
            // row itself.
            EXPECT_LE(ids.size(), static_cast<std::size_t>(std::min(rows, threads)));
            EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
        }
    }
}

TEST(ParallelRows, InlineRunsInOrderAndInterleavedThreadsTakeStridedRows) {
    std::vector<int> order;
    // The unlocked push_back relies on the inline case staying on the calling thread.
    kvo::parallel_rows(10, 0, [&](int r) { order.push_back(r); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // With 3 threads, rows sharing a residue mod 3 run on one thread.
    std::mutex m;
    std::vector<std::thread::id> owner(9);
    kvo::parallel_rows(9, 3, [&](int r) {
        std::lock_guard<std::mutex> l(m);
        owner[static_cast<std::size_t>(r)] = std::this_thread::get_id();
    });
    // Row 7, for example, must have run on the thread of row 1, since 7 % 3 = 1.
    for (int r = 3; r < 9; ++r) EXPECT_EQ(owner[static_cast<std::size_t>(r)], owner[static_cast<std::size_t>(r % 3)]);
    EXPECT_NE(owner[0], owner[1]);
}

TEST(ParallelRows, RethrowsWorkerExceptionAfterJoiningAll) {
    std::atomic<int> done{0};
    // With 8 threads row 5 is the first of its thread's rows 5, 13, ..., 61, so the other seven
    // threads have 7 * 8 = 56 rows to finish. The short sleep keeps them busy while the exception
    // is already waiting.
    EXPECT_THROW(kvo::parallel_rows(64, 8,
                                    [&](int r) {
                                        if (r == 5) throw std::runtime_error("row five");
                                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                                        done++;
                                    }),
                 std::runtime_error);
    const int after = done.load();
    // Gives a worker that had not been joined time to raise the counter and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done.load(), after);  // nothing still running after the throw
    EXPECT_GE(after, 56);           // other threads ran their rows to the end
    // The inline path must let the exception through with its type unchanged.
    EXPECT_THROW(kvo::parallel_rows(3, 1, [](int) { throw std::logic_error("inline"); }), std::logic_error);
}

// Re-runs this test program as a child to see what a timed operation prints.
TEST(StageTimer, PrintsExactLinesOnlyWhenTimingIsSet) {
    // The child does nothing but time two laps and returns here; without this branch it would
    // start children of its own.
    if (std::getenv("ZW_TIMER_CHILD")) {
        kvo::StageTimer t;
        t.lap("first stage");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        t.lap("second");
        return;
    }
    const std::string self = zwtest::self_path().string();
    // Has to match this test's suite and name, or the child would run no test and print no laps.
    const std::string filter = "--gtest_filter=StageTimer.PrintsExactLinesOnlyWhenTimingIsSet";
    // An empty value and "no" switch timing on just like "1": being set is what counts, not the
    // content.
    for (const char* value : {"", "1", "no"}) {
        auto r = zwtest::run({self, filter}, {}, {"ZW_TIMER_CHILD=1", std::string("KVO_TIMING=") + value});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream lines(r.err);
        std::string l1, l2, extra;
        std::getline(lines, l1);
        std::getline(lines, l2);
        // Exactly two lines are expected, one for each lap.
        EXPECT_FALSE(std::getline(lines, extra)) << r.err;
        // A lap right after the start is normally under 0.5 ms, and then cores
        // is reported as 0.0 (a loaded machine may take longer).
        double ms = 0, cores = -1;
        // The stage name contains a space, so it stands in the format itself; %s would stop after
        // "first".
        ASSERT_EQ(std::sscanf(l1.c_str(), "timing: stage first stage %lf ms, cores %lf", &ms, &cores), 2) << l1;
        if (ms == 0) {
            EXPECT_EQ(l1, "timing: stage first stage 0 ms, cores 0.0");
        }
        char name[64];
        // The width 63 leaves room for the terminating zero in name.
        ASSERT_EQ(std::sscanf(l2.c_str(), "timing: stage %63s %lf ms, cores %lf", name, &ms, &cores), 3) << l2;
        EXPECT_STREQ(name, "second");
        // The child slept 30 ms; one less allows for rounding in the printed figure.
        EXPECT_GE(ms, 29);
        EXPECT_GE(cores, 0.0);
        EXPECT_NE(l2.find(" ms, cores "), std::string::npos);
    }
    auto quiet = zwtest::run({self, filter}, {}, {"ZW_TIMER_CHILD=1", "-KVO_TIMING"});
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err.find("timing:"), std::string::npos) << quiet.err;
}

}  // namespace
