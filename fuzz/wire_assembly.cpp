// Chunk assembly: the 64 chunks of a small real region, one of them replaced
// by the input (its number, then a chunk frame). Whatever the chunk holds, the
// assembly gives a region or an error text, and never changes the map.
//
// The road raster that any "LINE" section brings in needs a work grid of
// about 100 MB, beyond the fuzzer's 64 MB cap on one allocation; so the
// replaced chunk's road lines are read and merged here on their own, and the
// chunk is assembled without them.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "testing/chunk_region_fixture.hpp"
#include "wire/chunk_assembly.hpp"
#include "wire/chunk_sections.hpp"

namespace {

struct Base {
    kvo::ChunkMap chunks;
    std::vector<kvo::ChunkKey> keys;  // in cutting order
    std::int32_t i0 = 0, j0 = 0;
};

Base& base() {
    static Base b = [] {
        Base out;
        for (const auto& c : chunkfix::cut_all(chunkfix::fuzz_base_region())) {
            const kvo::ChunkKey key{0, c.i, c.j};
            out.keys.push_back(key);
            // Stored as they are, so a run spends its time on the records.
            out.chunks[key] = chunkfix::stored_as_is(c, false);
        }
        out.i0 = out.keys.front().i;
        out.j0 = out.keys.front().j;
        return out;
    }();
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Base& b = base();
    kvo::wp::WorldChunk chunk;
    if (!kvo::try_read_chunk(std::span<const std::uint8_t>(data + 1, size - 1), chunk)) return 0;
    try {
        if (const auto lines = kvo::section_bytes(chunk, kvo::wp::chunk_tag("LINE"))) {
            kvo::SectionReader in(*lines);
            std::vector<kvo::RoadLine> list(in.read_count(12));
            for (auto& l : list) l = kvo::read_line(in);
            const std::size_t n = list.size();
            std::erase_if(list, [](const kvo::RoadLine& l) {
                return !std::isfinite(l.width) ||
                       std::any_of(l.points.begin(), l.points.end(), [](float v) { return !std::isfinite(v); });
            });
            // The same list from two chunks comes out once, in order.
            const auto merged = kvo::merge_lines({list, list});
            if (merged.size() != list.size() || n < list.size() ||
                !std::is_sorted(merged.begin(), merged.end(), kvo::line_less))
                std::abort();
        }
    } catch (const std::runtime_error&) {
    }
    std::erase_if(chunk.sections, [](const auto& s) { return s.id == kvo::wp::chunk_tag("LINE"); });
    const kvo::ChunkKey key = b.keys[data[0] % 64];
    std::swap(b.chunks.at(key), chunk);
    const std::size_t count = b.chunks.size();
    std::string error;
    const auto region = kvo::assemble_chunks(b.chunks, b.i0, b.j0, error);
    if (!region && error.empty()) std::abort();
    if (region && (region->size != 513 || region->down.size() != 513u * 513u)) std::abort();
    if (b.chunks.size() != count) std::abort();
    std::swap(b.chunks.at(key), chunk);
    return 0;
}
