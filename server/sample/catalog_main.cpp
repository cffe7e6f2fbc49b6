// Writes the sample catalog into the folder named on the command line; the
// build runs it once the program is built.
#include <cstdio>
#include <exception>

#include "server/sample/sample_catalog.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argc > 0 ? argv[0] : "zw_make_sample_catalog");
        return 2;
    }
    try {
        const auto w = kvo::server::sample::write_sample_catalog(argv[1]);
        std::printf("sample catalog: %zu elevation tiles, %zu vector tiles, %zu roads, %zu buildings, %zu bytes in %s\n",
                    w.elevation_tiles, w.vector_tiles, w.roads, w.buildings, w.bytes, argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sample catalog: %s\n", e.what());
        return 1;
    }
    return 0;
}
