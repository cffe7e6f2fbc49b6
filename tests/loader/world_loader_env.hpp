#pragma once
// Test scaffolding for the world loader: environment variables set for one
// test and put back afterwards, a cache home in a scratch folder, and catalog
// files written from text.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace loadertest {

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    // Sets the variable, or removes it for a null value.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old != nullptr, old ? old : "");
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            const auto& [name, had, value] = *it;
            if (had)
                ::setenv(name.c_str(), value.c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::tuple<std::string, bool, std::string>> saved_;
};

// A test whose cache directory (XDG_CACHE_HOME) is a fresh scratch folder, so
// loaders made in it create their folders there.
class CacheHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = zwtest::temp_dir(std::string("loader-") + info->test_suite_name() + "-" + info->name());
        env_.set("XDG_CACHE_HOME", (dir_ / "cache-home").c_str());
    }
    const std::filesystem::path& dir() const { return dir_; }
    // Writes a catalog file with the given text and returns its path.
    std::string catalog(const std::string& text, const std::string& name = "providers.json") const {
        const std::filesystem::path p = dir_ / "data" / "maps" / name;
        std::filesystem::create_directories(p.parent_path());
        zwtest::write_file(p, text);
        return p.string();
    }
    EnvGuard env_;

private:
    std::filesystem::path dir_;
};

}  // namespace loadertest
