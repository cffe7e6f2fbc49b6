// Building pack files: any bytes read as false or as outlines of at least
// three points, without reading out of bounds or allocating for sizes the
// file does not hold.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loader/building_packs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("zw-fuzz-pack-read-" + std::to_string(::getpid()) + ".pack");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<kvo::RawBuilding> outlines;
    (void)kvo::read_building_pack(path, 268, 179, 0, 0, 1 << 14, 1 << 14, outlines);
    for (const kvo::RawBuilding& b : outlines)
        if (b.ring.size() < 3) std::abort();
    return 0;
}
