// Building pack writing from gzip pieces. The first byte chooses the form:
// even, the rest is feature text that the harness compresses (as one gzip
// member, or two split at the second byte's position); odd, the rest is
// handed over as gzip data as it is. A pack that was written reads back.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "loader/building_packs.hpp"

namespace {

std::string gzip(std::string_view text) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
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
