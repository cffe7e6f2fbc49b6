// Writes the sample world into the folder named on the command line; the
// build runs it once the program is built.
#include <cstdio>
#include <exception>

#include "server/sample/sample_world.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argc > 0 ? argv[0] : "zw_make_sample_world");
        return 2;
    }
    try {
        const auto w = kvo::server::sample::write_sample_world(argv[1]);
        std::printf("sample world: %zu roads, %zu buildings, %zu water, %zu ground areas, %zu structures, %zu power "
                    "lines in %s\n",
                    w.roads, w.buildings, w.water, w.ground_areas, w.structures, w.power_lines, argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sample world: %s\n", e.what());
        return 1;
    }
    return 0;
}
