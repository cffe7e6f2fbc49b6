/*
 * Exercises the directory, atomic-write and lock-file helpers of kvo against the real environment,
 * file system and processes of a POSIX system. The directory tests set environment variables and
 * compare the resulting paths. The write tests look at what is left on disk after success and
 * failure. The lock tests open one file through several descriptors and rely on closing the
 * holder's descriptor to hand the lock on. The two-process test starts this same binary again,
 * with environment variables telling the child which side it plays.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "model/dirs.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Sets or removes environment variables for one test and puts them back.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        remember(name);
        // Null removes the variable while "" sets it to an empty value; the table below uses both,
        // since they are different states for getenv.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, had, value] : saved_) {
            if (had)
                ::setenv(name.c_str(), value.c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Must run before the change. The value is copied into a string because a later setenv or
    // unsetenv may invalidate the pointer from getenv, and the flag keeps "unset" apart from "set
    // to empty".
    void remember(const char* name) {
        const char* v = std::getenv(name);
        saved_.push_back({name, v != nullptr, v ? v : ""});
    }
    std::vector<std::tuple<std::string, bool, std::string>> saved_;
};

TEST(DirsEnv, DataAndCacheDirectories) {
    // In the first four columns a null pointer means that the variable is removed for the row.
    struct Case {
        const char* xdg_data;
        const char* xdg_cache;
        const char* home;
        const char* local;
        const char* data;
        const char* cache;
    };
    // One character more than the longest value env_path accepts, so the row using it as HOME
    // behaves as if HOME were unset. The string must outlive the table, which keeps only its c_str
    // pointer.
    const std::string long_home(1024, 'h');
    const Case cases[] = {
        // Without a home directory: LOCALAPPDATA, else the working directory.
        {"", nullptr, nullptr, nullptr, "./Zembrat", "./Zembrat/cache"},
        {nullptr, nullptr, nullptr, nullptr, "./Zembrat", "./Zembrat/cache"},
        {nullptr, nullptr, "", nullptr, "./Zembrat", "./Zembrat/cache"},
        {nullptr, nullptr, long_home.c_str(), nullptr, "./Zembrat", "./Zembrat/cache"},
        {"/x/data", "/y/cache", nullptr, nullptr, "/x/data/zembrat", "/y/cache/zembrat"},
        {nullptr, "/y/cache", nullptr, "/win/app", "/win/app/Zembrat", "/y/cache/zembrat"},
        {nullptr, "", nullptr, "/win/app", "/win/app/Zembrat", "/win/app/Zembrat/cache"},
        {"rel", nullptr, nullptr, "/win/app", "rel/zembrat", "/win/app/Zembrat/cache"},
        // With one: the XDG defaults under it, whatever else is set.
        {nullptr, nullptr, "/home/u", nullptr, "/home/u/.local/share/zembrat", "/home/u/.cache/zembrat"},
        {"", "", "/home/u", "/win/app", "/home/u/.local/share/zembrat", "/home/u/.cache/zembrat"},
        {"/x/data", nullptr, "/home/u", nullptr, "/x/data/zembrat", "/home/u/.cache/zembrat"},
        {nullptr, "/y/cache", "/home/u", nullptr, "/home/u/.local/share/zembrat", "/y/cache/zembrat"},
    };
    for (const Case& c : cases) {
        // The guard lives for one row, so the four variables have their outer values again before
        // the next row starts.
        EnvGuard env;
        env.set("XDG_DATA_HOME", c.xdg_data);
        env.set("XDG_CACHE_HOME", c.xdg_cache);
        env.set("HOME", c.home);
        env.set("LOCALAPPDATA", c.local);
        // The two directories are resolved independently. With XDG_DATA_HOME "rel", LOCALAPPDATA
        // "/win/app" and nothing else, data is rel/zembrat while cache falls back to
        // /win/app/Zembrat/cache. The spelling of the last part shows which form was taken.
        EXPECT_EQ(kvo::data_dir(), fs::path(c.data)) << c.data;
        EXPECT_EQ(kvo::cache_dir(), fs::path(c.cache)) << c.cache;
    }
}

TEST(DirsEnv, LongValuesCountAsUnset) {
    EnvGuard env;
    // The two sides of the length limit: 1023 characters are returned whole, 1024 give an empty
    // path.
    const std::string v1023(1023, 'a'), v1024(1024, 'a');
    env.set("ZW_DIRS_TEST_VAR", v1023.c_str());
    EXPECT_EQ(kvo::env_path("ZW_DIRS_TEST_VAR"), fs::path(v1023));
    env.set("ZW_DIRS_TEST_VAR", v1024.c_str());
    EXPECT_TRUE(kvo::env_path("ZW_DIRS_TEST_VAR").empty());
    env.set("ZW_DIRS_TEST_VAR", "");
    EXPECT_TRUE(kvo::env_path("ZW_DIRS_TEST_VAR").empty());
    env.set("ZW_DIRS_TEST_VAR", nullptr);
    EXPECT_TRUE(kvo::env_path("ZW_DIRS_TEST_VAR").empty());
    // A too long XDG_DATA_HOME falls back to the "Zembrat" form.
    env.set("XDG_DATA_HOME", v1024.c_str());
    // HOME has to go, because a usable one takes precedence over LOCALAPPDATA and would give the
    // .local/share form.
    env.set("HOME", nullptr);
    env.set("LOCALAPPDATA", "/w");
    EXPECT_EQ(kvo::data_dir(), fs::path("/w/Zembrat"));
}

TEST(DirsProgram, ProgramPathAndProcessId) {
    EXPECT_EQ(kvo::process_id(), static_cast<int>(::getpid()));
    const fs::path p = kvo::program_path();
    EXPECT_TRUE(p.is_absolute()) << p;
    EXPECT_EQ(p, zwtest::self_path());
    EXPECT_TRUE(fs::is_regular_file(p));
}

TEST(DirsAtomicWrite, WritesReplacesAndCleansUp) {
    // The listing at the end needs a directory holding nothing but what this test puts there.
    const fs::path dir = zwtest::temp_dir("atomic");
    const fs::path f = dir / "out.bin";
    std::string err;
    ASSERT_TRUE(kvo::write_file_atomic(f, std::string("first"), err)) << err;
    ASSERT_TRUE(kvo::write_file_atomic(f, std::string("second!"), err)) << err;
    auto bytes = zwtest::read_file(f);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "second!");
    // Missing directory: nothing is created and the reason is given.
    EXPECT_FALSE(kvo::write_file_atomic(dir / "missing" / "x", std::string("a"), err));
    EXPECT_FALSE(err.empty());
    // Renaming onto a non-empty directory fails: the temporary file is removed.
    fs::create_directories(dir / "blocked" / "inner");
    EXPECT_FALSE(kvo::write_file_atomic(dir / "blocked", std::string("a"), err));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator gives entries in no specified order, so the names are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"blocked", "out.bin"}));
}

TEST(DirsAtomicWrite, TemporaryNamesAreUniquePerThreadAndCall) {
    const fs::path target = "/tmp/somewhere/file.zmwc";
    // Sized before the threads start, and each thread appends only to its own element, so no lock
    // is needed.
    std::vector<std::vector<fs::path>> per(8);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) per[t].push_back(kvo::temp_path_for(target));
        });
    for (auto& t : ts) t.join();
    std::set<fs::path> all;
    for (auto& v : per)
        for (auto& p : v) {
            // The temporary name must share the target's directory, since a rename cannot cross
            // file systems.
            EXPECT_EQ(p.parent_path(), target.parent_path());
            // rfind with position 0 is a prefix test: for process 42 the name must begin with
            // "file.zmwc.tmp-42-".
            EXPECT_EQ(p.filename().string().rfind("file.zmwc.tmp-" + std::to_string(::getpid()) + "-", 0), 0u) << p;
            all.insert(p);
        }
    // 8 threads with 100 names each; the set drops duplicates, so one collision would leave fewer
    // than 800.
    EXPECT_EQ(all.size(), 800u);
}

TEST(LockFile, OpenCreatesPrivateCloseOnExecFile) {
    const fs::path f = zwtest::temp_dir("lock") / "state.lock";
    const int fd = kvo::lock_file_open(f);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask strips the file type bits from st_mode, leaving the permissions: read and write for
    // the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Without this flag a program started by exec would inherit the descriptor and keep the file
    // open after the parent closes it.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    kvo::lock_file_close(fd);
    EXPECT_EQ(kvo::lock_file_open(zwtest::temp_dir("lock") / "no" / "dir" / "x"), -1);
    // A failed open can be passed straight on: -1 is refused in the waiting form too, instead of
    // blocking.
    EXPECT_FALSE(kvo::lock_file_lock(-1, true));
    EXPECT_FALSE(kvo::lock_file_lock(-1, false));
    kvo::lock_file_close(-1);  // ignored
}

// Two loaders of one process open the file separately: each descriptor is its
// own lock owner, in the non-waiting and the waiting form.
TEST(LockFile, SecondDescriptorInSameProcessIsExcluded) {
    const fs::path f = zwtest::temp_dir("lock") / "state.lock";
    const int a = kvo::lock_file_open(f), b = kvo::lock_file_open(f);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(kvo::lock_file_lock(a, false));
    EXPECT_TRUE(kvo::lock_file_lock(a, false));  // the holder may ask again
    // Classic fcntl record locks would fail here, because they belong to the process and would be
    // granted to b as well.
    EXPECT_FALSE(kvo::lock_file_lock(b, false));
    // launch::async is needed: a deferred task would not start, and wait_for would report deferred
    // instead of timeout.
    auto waiter = std::async(std::launch::async, [b] { return kvo::lock_file_lock(b, true); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    kvo::lock_file_close(a);
    ASSERT_EQ(waiter.wait_for(std::chrono::minutes(5)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    // By now b owns the lock through the waiter, so c is refused until b is closed; its failed
    // attempt does not spoil the later one.
    const int c = kvo::lock_file_open(f);
    EXPECT_FALSE(kvo::lock_file_lock(c, false));
    kvo::lock_file_close(b);
    EXPECT_TRUE(kvo::lock_file_lock(c, false));
    kvo::lock_file_close(c);
}

// The child side: ZW_LOCK_CHILD names the file, ZW_LOCK_WAIT chooses the form.
TEST(LockFile, SecondProcessIsExcluded) {
    // The child runs the same test body and returns from this branch, so it never starts children
    // of its own.
    if (const char* path = std::getenv("ZW_LOCK_CHILD")) {
        const int fd = kvo::lock_file_open(path);
        ASSERT_GE(fd, 0);
        const bool wait = std::getenv("ZW_LOCK_WAIT") != nullptr;
        // Written just before the lock call, so the parent can tell a blocked child from one that
        // is still starting.
        if (const char* mark = std::getenv("ZW_LOCK_MARK")) zwtest::write_file(mark, std::string("x"));
        std::printf("child-lock=%d\n", kvo::lock_file_lock(fd, wait) ? 1 : 0);
        kvo::lock_file_close(fd);
        return;
    }
    const fs::path f = zwtest::temp_dir("lock") / "state.lock";
    const std::string self = zwtest::self_path().string();
    const std::string filter = "--gtest_filter=LockFile.SecondProcessIsExcluded";
    const std::string child_env = "ZW_LOCK_CHILD=" + f.string();

    // Without a holder the child takes the lock at once.
    auto free_run = zwtest::run({self, filter}, {}, {child_env, "-ZW_LOCK_WAIT"});
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    EXPECT_NE(free_run.out.find("child-lock=1"), std::string::npos) << free_run.out;

    // From here the parent holds the lock, and the same child command must now report 0.
    const int fd = kvo::lock_file_open(f);
    ASSERT_TRUE(kvo::lock_file_lock(fd, false));
    auto busy = zwtest::run({self, filter}, {}, {child_env, "-ZW_LOCK_WAIT"});
    ASSERT_EQ(busy.status, 0) << busy.err;
    EXPECT_NE(busy.out.find("child-lock=0"), std::string::npos) << busy.out;

    const fs::path mark = f.parent_path() / "mark";
    auto waiting = std::async(std::launch::async, [&] {
        return zwtest::run({self, filter}, {}, {child_env, "ZW_LOCK_WAIT=1", "ZW_LOCK_MARK=" + mark.string()});
    });
    // Once the child is about to ask, it must stay blocked while we hold the
    // lock. A child under instrumentation on a loaded machine may take long
    // to start: minutes, not seconds, before the test gives up.
    const auto started_by = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < started_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(mark));
    // The mark only proves that the child is about to ask; still running 300 ms later shows that
    // it is waiting.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Has to come before get(), which would otherwise wait for a child that is itself waiting for
    // this lock.
    kvo::lock_file_close(fd);
    auto got = waiting.get();
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("child-lock=1"), std::string::npos) << got.out;
}

}  // namespace
