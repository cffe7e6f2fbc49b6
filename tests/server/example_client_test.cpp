// The example client of examples/ against the server program with the sample
// world: it joins, fetches every chunk, checks each frame and prints its
// summary (tests/server/example_client_run.py drives it).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testing/test_support.hpp"

namespace {

TEST(ExampleClient, FetchesAndChecksEveryChunkOfTheSampleWorld) {
    const auto src = zwtest::source_dir();
    const auto r = zwtest::run({ZW_PYTHON, (src / "tests" / "server" / "example_client_run.py").string(),
                                ZW_SERVER_PROGRAM, ZW_SAMPLE_WORLD, (src / "examples" / "world_client.py").string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ok\n"), std::string::npos) << r.out << r.err;
    std::printf("%s", r.out.c_str());
}

}  // namespace
