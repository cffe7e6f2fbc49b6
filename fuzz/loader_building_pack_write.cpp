// Building pack writing from gzip pieces. The first byte chooses the form:
// even, the rest is feature text that the harness compresses (as one gzip
// member, or two split at the second byte's position); odd, the rest is
// handed over as gzip data as it is. A pack that was written reads back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "loader/building_packs.hpp"
#include "model/zlib_stream.hpp"

namespace {

std::string gzip(std::string_view text) {
    const auto z = kvo::gzip_compress(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 6);
    return std::string(z.begin(), z.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("zw-fuzz-pack-write-" + std::to_string(::getpid()) + ".pack");
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string pieces;
    if (data[0] & 1) {
        pieces.assign(rest);
    } else if (data[0] & 2) {
        const std::size_t cut = data[1] % (rest.size() + 1);
        pieces = gzip(rest.substr(0, cut)) + gzip(rest.substr(cut));
    } else {
        pieces = gzip(rest);
    }
    std::string error;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (kvo::write_building_pack(pieces, 268, 179, path, nullptr, error)) {
        std::vector<kvo::RawBuilding> outlines;
        if (!kvo::read_building_pack(path, 268, 179, 0, 0, 1 << 14, 1 << 14, outlines)) std::abort();
    } else if (error.empty() || std::filesystem::exists(path, ec)) {
        std::abort();
    }
    return 0;
}
