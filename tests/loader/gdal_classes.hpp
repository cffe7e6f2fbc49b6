#pragma once
// The classes GDAL's own gdallocationinfo reads from a raster at points: the
// outside reference that land-cover readers are held to.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace loadertest {

// gdallocationinfo's classes at the points (latitude, longitude), from the
// full image or an overview (1-based, as the tool counts).
inline std::vector<int> gdal_classes(const std::filesystem::path& file,
                                     const std::vector<std::pair<double, double>>& points, int overview = 0) {
    std::string input;
    char buf[80];
    for (const auto& [lat, lon] : points) {
        std::snprintf(buf, sizeof buf, "%.9f %.9f\n", lon, lat);
        input += buf;
    }
    std::vector<std::string> argv{"gdallocationinfo", "-wgs84", "-valonly"};
    if (overview > 0) argv.insert(argv.end(), {"-overview", std::to_string(overview)});
    argv.push_back(file.string());
    const auto r = zwtest::run(argv, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<int> out;
    std::istringstream in(r.out);
    for (int v; in >> v;) out.push_back(v);
    return out;
}

}  // namespace loadertest
