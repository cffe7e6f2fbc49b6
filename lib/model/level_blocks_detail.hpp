#pragma once
// Internals of the map-block decoders, shared by their source files only.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "geometry_generated.h"
#include "model/cell_cache.hpp"
#include "model/level_blocks.hpp"
#include "util/parallel.hpp"

namespace kvo::level_blocks::detail {

// The bytes of one cell, copied to an 8-byte boundary when they do not start
// on one, so that verified fields can be read in place.
class AlignedCell {
public:
    explicit AlignedCell(ByteView bytes);

    // The verified root table, or null: shorter than 12 bytes (root offset,
    // identifier and the smallest table), another identifier, or any fault the
    // FlatBuffers verifier finds with its default limits.
    template <class Root>
    const Root* root(const char* identifier) const {
        if (size_ < 12 || size_ >= FLATBUFFERS_MAX_BUFFER_SIZE) return nullptr;
        flatbuffers::Verifier verifier(data_, size_);
        if (!verifier.VerifyBuffer<Root>(identifier)) return nullptr;
        return flatbuffers::GetRoot<Root>(data_);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::vector<std::uint64_t> copy_;
};

// The decoded geometry, or none when it does not decode.
std::optional<world_format::Geometry> geometry_of(const fb::Geometry* table);

// Decodes the n features of a verified cell on up to `threads` threads, each
// row writing only its own slot; the filled slots come back in feature order.
template <class Record, class Fn>
std::vector<Record> decode_rows(std::size_t n, int threads, Fn&& decode_one) {
    // Neighbouring rows belong to different threads: one cache line per slot
    // keeps them from fighting over it.
    struct alignas(64) Slot {
        std::optional<Record> value;
    };
    std::vector<Slot> slots(n);
    parallel_rows(static_cast<int>(n), threads,
                  [&](int k) { slots[static_cast<std::size_t>(k)].value = decode_one(k); });
    std::vector<Record> out;
    out.reserve(n);
    for (auto& s : slots)
        if (s.value) out.push_back(std::move(*s.value));
    return out;
}

// Fetches the decoded records of one cell through a reader cache (the rule of
// kvo::detail::cached_cell). A missing or damaged cell is stored as an empty
// vector so that it is not read again.
template <class Record, class Decode>
std::shared_ptr<const std::vector<Record>> cached_cell(
    Mutex& mutex, std::map<LevelData::CellKey, std::shared_ptr<const std::vector<Record>>>& cache,
    std::size_t limit, const LevelData::CellKey& key, Decode&& decode) {
    return kvo::detail::cached_cell(mutex, cache, limit, key,
                                    [&] { return std::make_shared<const std::vector<Record>>(decode()); });
}

}  // namespace kvo::level_blocks::detail
