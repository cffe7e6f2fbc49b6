#pragma once
// GoogleTest fixture for tests that drive engine classes through the harness.
// It owns the one kvo::engine_harness::Engine of the test; at the end it shuts
// the engine down (so instances still alive are reported) and fails the test
// once for every error nobody took. A test that expects errors claims them
// with took_error / took_errors (or engine.take_errors()).
//
//   class ClientTest : public zwtest::EngineTest {};
//   TEST_F(ClientTest, Joins) {
//       ASSERT_TRUE(engine.load_extension(path, "zembrat_world_init"));
//       ASSERT_TRUE(engine.initialize());
//       godot::Variant client = engine.create("ZmbClient");
//       ...
//       engine.free(client);
//   }
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/harness.hpp"

namespace zwtest {

class EngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        engine.shutdown();
        fail_on_errors();
    }

    // Adds a test failure per recorded error, and clears them.
    void fail_on_errors() {
        for (const auto& e : engine.take_errors()) ADD_FAILURE() << "engine error: " << e;
    }

    // Takes the recorded errors: success when there are exactly as many as
    // parts and each contains its part, in order.
    ::testing::AssertionResult took_errors(const std::vector<std::string>& parts) {
        const std::vector<std::string> got = engine.take_errors();
        bool ok = got.size() == parts.size();
        for (std::size_t i = 0; ok && i < parts.size(); ++i) ok = got[i].find(parts[i]) != std::string::npos;
        if (ok) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "expected " << parts.size() << " errors, got " << got.size();
        for (const auto& e : got) failure << "\n  " << e;
        return failure;
    }
    ::testing::AssertionResult took_error(const std::string& part) { return took_errors({part}); }

    kvo::engine_harness::Engine engine;
};

// Values written inline: array({1, "a"}), dict({{"type", "hello"}, {"id", 1}}).
inline godot::Array array(std::initializer_list<godot::Variant> items) {
    godot::Array a;
    for (const auto& v : items) a.push_back(v);
    return a;
}

inline godot::Dictionary dict(std::initializer_list<std::pair<godot::Variant, godot::Variant>> items) {
    godot::Dictionary d;
    for (const auto& [k, v] : items) d[k] = v;
    return d;
}

}  // namespace zwtest
