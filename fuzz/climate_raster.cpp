// Climate and rock rasters come from files: write the input to a scratch
// file and read it back with both magics.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "model/climate_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/zw-fuzz-raster-" + std::to_string(getpid());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (const char* magic : {"ZMBK", "ZMBL"}) {
        kvo::ClimateMap map;
        std::string error;
        if (kvo::read_class_raster(map, path, magic, error)) {
            (void)map.class_at(47.3, 8.5);
            (void)map.class_at(-89.9, 179.9);
            (void)map.zone_at(0, 0);
        }
    }
    return 0;
}
