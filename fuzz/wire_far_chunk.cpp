// Far chunks: the 144 far chunks of a far ground, one of them replaced by the
// input (its number, then a chunk frame). Whatever the chunk holds, the
// reader gives a whole far ground or an error text, and never changes the map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testing/far_chunks_fixture.hpp"

namespace {

struct Base {
    kvo::ChunkMap chunks;
    std::vector<kvo::ChunkKey> keys;  // in map order
};

Base& base() {
    static Base b = [] {
        Base out;
        // Stored as they are, so that a run spends its time on the records.
        for (auto& [key, chunk] : farfix::write_all(farfix::make_far())) {
            out.keys.push_back(key);
            out.chunks[key] = farfix::stored_as_is(chunk);
        }
        return out;
    }();
    return b;
}

bool grid_ok(const std::vector<std::uint8_t>& g) {
    return g.empty() || g.size() == static_cast<std::size_t>(farfix::N) * farfix::N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Base& b = base();
    kvo::wp::WorldChunk chunk;
    if (!kvo::try_read_chunk(std::span<const std::uint8_t>(data + 1, size - 1), chunk)) return 0;
    const kvo::ChunkKey key = b.keys[data[0] % b.keys.size()];
    std::swap(b.chunks.at(key), chunk);
    const std::size_t count = b.chunks.size();
    std::string error;
    const auto far = kvo::read_far_chunk(b.chunks, farfix::I0, farfix::J0, error);
    if (!far && error.empty()) std::abort();
    if (far) {
        const std::size_t n = static_cast<std::size_t>(farfix::N) * farfix::N;
        if (!far->valid || far->size != farfix::N || far->heights.size() != n || far->cover.size() != n)
            std::abort();
        if (!(far->climate.empty() || far->climate.size() == 49u * 49u)) std::abort();
        if (!grid_ok(far->built[0]) || far->built[0].size() != far->built[1].size() ||
            far->built[1].size() != far->built[2].size())
            std::abort();
        // What was read can be cut into chunks again.
        if (!kvo::write_far_chunk(*far, farfix::I0 + data[0] % 12, farfix::J0 + data[0] / 12 % 12, 1)) std::abort();
    }
    if (b.chunks.size() != count) std::abort();
    std::swap(b.chunks.at(key), chunk);
    return 0;
}
