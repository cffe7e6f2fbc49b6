// The annotated mutex: its lock lets go and takes the mutex again as a
// condition variable needs, and clang's thread-safety check refuses an access
// to a guarded member without its lock. The check runs clang on small sources
// against the real headers; each planted fault has a twin with the lock taken
// that must pass, so that a failure is the fault and not the set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "util/mutex.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Mutex, LockLetsGoAndTakesAgainAroundAConditionWait) {
    kvo::Mutex mutex;
    std::condition_variable_any wake;
    int stage = 0;  // guarded by mutex
    std::thread other([&] {
        kvo::MutexLock lock(mutex);
        while (stage != 1) wake.wait(lock);
        stage = 2;
        wake.notify_all();
    });
    {
        kvo::MutexLock lock(mutex);
        stage = 1;
        wake.notify_all();
        wake.wait(lock, [&] { return stage == 2; });
        lock.unlock();
        // Let go: another lock of the same mutex gets it at once.
        { kvo::MutexLock again(mutex); }
        lock.lock();
        EXPECT_EQ(stage, 2);
    }
    other.join();
    // Released by the scope that took it again, not twice.
    kvo::MutexLock last(mutex);
}

// The system's own folders are left to the compiler: given with -I they
// would come before the C++ library's and break its #include_next.
bool system_dir(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir == "/usr/include" || dir == "/usr/local/include") return true;
    const std::string multiarch = "/usr/include/";
    return dir.starts_with(multiarch) && dir.find('/', multiarch.size()) == std::string::npos &&
           dir.ends_with("-linux-gnu");
}

// The include folders of the libraries, one a line, written by the build.
std::vector<std::string> include_flags() {
    std::vector<std::string> flags;
    std::ifstream in(ZW_THREAD_SAFETY_INCLUDES);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || system_dir(line)) continue;
        const std::string flag = "-I" + line;
        if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.push_back(flag);
    }
    flags.push_back("-I" + (zwtest::source_dir() / "viewer").string());
    return flags;
}

zwtest::RunResult check(const fs::path& dir, const std::string& name, const std::string& source) {
    const fs::path file = dir / (name + ".cpp");
    zwtest::write_file(file, source);
    std::vector<std::string> argv{ZW_CLANGXX, "-std=c++20", "-fsyntax-only", "-Wthread-safety",
                                  "-Werror=thread-safety"};
    for (std::string& f : include_flags()) argv.push_back(std::move(f));
    argv.push_back(file.string());
    return zwtest::run(argv);
}

TEST(Mutex, ThreadSafetyCheckRefusesUnguardedAccess) {
    if (std::string(ZW_CLANGXX).empty()) GTEST_SKIP() << "no clang++ found at configure time";
    struct Case {
        const char* name;
        const char* header;
        const char* faulty;  // the planted access, without the lock
        const char* sound;   // the same access under its lock
        const char* message;
    };
    const Case cases[] = {
        {"member_read", "util/mutex.hpp",
         "struct S { kvo::Mutex m; int x GUARDED_BY(m) = 0; int get() { return x; } };",
         "struct S { kvo::Mutex m; int x GUARDED_BY(m) = 0; int get() { kvo::MutexLock l(m); return x; } };",
         "reading variable 'x' requires holding mutex 'm'"},
        {"after_unlock", "util/mutex.hpp",
         "struct S { kvo::Mutex m; int x GUARDED_BY(m) = 0;"
         " void set() { kvo::MutexLock l(m); l.unlock(); x = 1; } };",
         "struct S { kvo::Mutex m; int x GUARDED_BY(m) = 0;"
         " void set() { kvo::MutexLock l(m); l.unlock(); l.lock(); x = 1; } };",
         "writing variable 'x' requires holding mutex 'm'"},
        {"pipe_queue", "host/links.hpp",
         "namespace kvo::world_host { std::uint64_t LocalPipe::queued_for_client() const {"
         " return queued_for_client_; } }",
         "namespace kvo::world_host { std::uint64_t LocalPipe::queued_for_client() const {"
         " MutexLock lock(mutex_); return queued_for_client_; } }",
         "reading variable 'queued_for_client_' requires holding mutex 'mutex_'"},
        {"region_helper", "service/patch_query.hpp",
         "namespace kvo::world_service { bool PatchQuery::ready() const { return origins_agree(); } }",
         "namespace kvo::world_service { bool PatchQuery::ready() const {"
         " MutexLock lock(regions_mutex_); return origins_agree(); } }",
         "calling function 'origins_agree' requires holding mutex 'regions_mutex_'"},
        {"client_share", "native/client_share.hpp",
         "bool remote(kvo::ClientShare& s) { return s.remote; }",
         "bool remote(kvo::ClientShare& s) { kvo::MutexLock l(s.mutex); return s.remote; }",
         "reading variable 'remote' requires holding mutex 's.mutex'"},
    };
    const fs::path dir = zwtest::temp_dir("thread_safety_check");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = std::string("#include \"") + c.header + "\"\n";
        const zwtest::RunResult bad = check(dir, std::string(c.name) + "_faulty", head + c.faulty + "\n");
        EXPECT_NE(bad.status, 0) << bad.err;
        EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
        const zwtest::RunResult good = check(dir, std::string(c.name) + "_sound", head + c.sound + "\n");
        EXPECT_EQ(good.status, 0) << good.err;
    }
}

}  // namespace
