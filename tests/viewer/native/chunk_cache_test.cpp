// The chunk disk cache: files named by key that only a verified frame of that
// key is read from, written once through unique temporary names by any number
// of threads and processes, and a folder that cannot be written is no fault.
#include "native/chunk_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_frames.hpp"
#include "model/dirs.hpp"
#include "testing/child_process.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using joinfix::Frame;

const joinfix::Frames& frames() {
    static const joinfix::Frames f = joinfix::make_frames(11, 1);
    return f;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> v;
    if (!fs::exists(folder)) return v;
    for (const auto& e : fs::directory_iterator(folder)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

std::string file_text(const fs::path& p) {
    const auto b = zwtest::read_file(p);
    return {b.begin(), b.end()};
}

TEST(ChunkCache, UserFolderIsChunksInTheCacheDirectory) {
    const fs::path home = zwtest::temp_dir("cache-home");
    ::setenv("XDG_CACHE_HOME", home.c_str(), 1);
    const kvo::ChunkCache cache = kvo::ChunkCache::for_user();
    ::unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(cache.folder(), home / "zembrat" / "chunks");
    const Frame& c = frames().near[0];
    EXPECT_EQ(cache.file_of(c.key), home / "zembrat" / "chunks" / (c.key + ".zmwc"));
}

TEST(ChunkCache, WritesOnceAndReadsBackOnlyVerifiedFramesOfTheKey) {
    const fs::path dir = zwtest::temp_dir("cache-rw") / "a" / "chunks";  // made by the first write
    const kvo::ChunkCache cache(dir);
    const Frame& a = frames().near[0];
    const Frame& b = frames().near[1];
    EXPECT_FALSE(cache.read(a.key));
    ASSERT_TRUE(cache.write(a.key, a.bytes));
    EXPECT_EQ(cache.read(a.key), a.bytes);
    // A file is never rewritten, whatever the second writer brings.
    EXPECT_FALSE(cache.write(a.key, b.bytes));
    EXPECT_EQ(file_text(cache.file_of(a.key)), a.bytes);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{a.key + ".zmwc"});  // no temporary left

    // Files that must read as absent, each left exactly as it was.
    std::string flipped = b.bytes;
    flipped[flipped.size() - 5] ^= 0x40;
    std::string bad_hash = b.bytes;
    bad_hash[30] ^= 0x01;
    std::string longer = b.bytes + "x";
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {{"another valid chunk", a.bytes},
                 {"a flipped payload byte", flipped},
                 {"a wrong hash field", bad_hash},
                 {"cut short", b.bytes.substr(0, b.bytes.size() / 2)},
                 {"a byte too many", longer},
                 {"empty", ""}};
    for (const auto& c : cases) {
        zwtest::write_file(cache.file_of(b.key), c.bytes);
        EXPECT_FALSE(cache.read(b.key)) << c.what;
        EXPECT_EQ(file_text(cache.file_of(b.key)), c.bytes) << c.what;
    }

    // Keys that are not hash texts never name a file.
    for (const std::string& key : {std::string("../") + a.key.substr(3), a.key.substr(1), std::string(32, 'A'), std::string()}) {
        EXPECT_FALSE(cache.write(key, a.bytes)) << key;
        EXPECT_FALSE(cache.read(key)) << key;
    }
    EXPECT_EQ(names_in(dir).size(), 2u);
}

TEST(ChunkCache, FolderThatCannotBeWrittenIsNoFault) {
    const Frame& a = frames().near[0];
    // A folder that cannot even be made.
    const fs::path blocked = zwtest::temp_dir("cache-ro-file") / "plain";
    zwtest::write_file(blocked, std::string("not a folder"));
    EXPECT_FALSE(kvo::ChunkCache(blocked / "chunks").write(a.key, a.bytes));
    EXPECT_FALSE(kvo::ChunkCache(blocked / "chunks").read(a.key));

    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
    const fs::path dir = zwtest::temp_dir("cache-ro") / "chunks";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    const kvo::ChunkCache cache(dir);
    EXPECT_FALSE(cache.write(a.key, a.bytes));
    EXPECT_FALSE(cache.read(a.key));
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_TRUE(names_in(dir).empty());
}

TEST(ChunkCache, FailedWriteLeavesNoTemporary) {
    // The child runs under a file size limit far below a chunk's size.
    const fs::path dir = zwtest::temp_dir("cache-fail");
    const auto& all = frames().near;
    const Frame& a = *std::max_element(all.begin(), all.end(),
                                       [](const Frame& x, const Frame& y) { return x.bytes.size() < y.bytes.size(); });
    ASSERT_GT(a.bytes.size(), 4096u);
    const auto r = zwtest::run({"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" --gtest_filter=ChunkCache.FailedWriteChild",
                                zwtest::self_path().string()},
                               {}, {"ZW_CACHE_FAIL_DIR=" + dir.string(), "ZW_CACHE_FAIL_KEY=" + a.key});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("stored=0"), std::string::npos) << r.out;
    EXPECT_TRUE(names_in(dir).empty());
}

// The child of the test above, run with a file size limit of 512 bytes.
TEST(ChunkCache, FailedWriteChild) {
    const char* dir = std::getenv("ZW_CACHE_FAIL_DIR");
    const char* key = std::getenv("ZW_CACHE_FAIL_KEY");
    if (!dir || !key) GTEST_SKIP() << "run by FailedWriteLeavesNoTemporary";
    ::signal(SIGXFSZ, SIG_IGN);
    const auto& all = frames().near;
    for (const auto& f : all)
        if (f.key == key) std::printf("stored=%d\n", kvo::ChunkCache(dir).write(f.key, f.bytes) ? 1 : 0);
}

// Child side of the process race: writes the frame of its file many times.
TEST(ChunkCache, RaceChild) {
    const char* dir = std::getenv("ZW_CACHE_RACE_DIR");
    if (!dir) GTEST_SKIP() << "run by TwoThreadsAndTwoProcessesLeaveOneFile";
    const auto& all = frames().near;
    const kvo::ChunkCache cache(dir);
    for (int round = 0; round < 50; ++round) cache.write(all[round % 8].key, all[round % 8].bytes);
    std::printf("race-done\n");
    std::fflush(stdout);
}

TEST(ChunkCache, TwoThreadsAndTwoProcessesLeaveOneFile) {
    const fs::path dir = zwtest::temp_dir("cache-race") / "chunks";
    // Both children start before any thread of ours does: a fork beside
    // running threads can stall before its exec.
    zwtest::ChildProcess children[2];
    ::setenv("ZW_CACHE_RACE_DIR", dir.c_str(), 1);
    std::string error;
    for (auto& c : children)
        ASSERT_TRUE(c.start({zwtest::self_path().string(), "--gtest_filter=ChunkCache.RaceChild"}, error)) << error;
    ::unsetenv("ZW_CACHE_RACE_DIR");
    const auto& all = frames().near;
    std::vector<std::thread> threads;
    std::atomic<int> stored{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            const kvo::ChunkCache cache(dir);
            for (int round = 0; round < 50; ++round) stored += cache.write(all[round % 8].key, all[round % 8].bytes);
        });
    for (auto& t : threads) t.join();
    for (auto& c : children) {
        EXPECT_TRUE(c.read_line_starting("race-done", 120)) << c.error_text();
        while (c.read_line(60)) {
        }  // to the end of its output, so that it has exited
        EXPECT_EQ(c.stop(), 0) << c.error_text();
    }
    EXPECT_LE(stored.load(), 8);
    std::vector<std::string> want;
    for (int k = 0; k < 8; ++k) want.push_back(all[k].key + ".zmwc");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(dir), want);  // one file per chunk, no temporary
    const kvo::ChunkCache cache(dir);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(cache.read(all[k].key), all[k].bytes) << k;
}

// An outside reader of the file: magic, version and the name from offset 24.
TEST(ChunkCache, FileLayoutChecksWithPython) {
    const fs::path dir = zwtest::temp_dir("cache-py");
    const kvo::ChunkCache cache(dir);
    for (const auto& f : frames().near) ASSERT_TRUE(cache.write(f.key, f.bytes));
    ASSERT_TRUE(cache.write(frames().far[0].key, frames().far[0].bytes));
    const auto r = zwtest::run_python(R"(
import os, struct, sys
d = sys.argv[1]
n = 0
for name in sorted(os.listdir(d)):
    data = open(os.path.join(d, name), 'rb').read()
    magic, version, level = struct.unpack_from('<4sHB', data, 0)
    assert magic == b'ZMWC' and version == 1 and level in (0, 1), name
    assert name == data[24:40].hex() + '.zmwc', name
    n += 1
print(n)
)",
                                      {dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "65\n");
}

}  // namespace
