#pragma once
// A far ground whose every value follows a formula (so that an outside reader
// can check it), its 144 far chunks, and the far-chunk fuzzer's input: the
// number of the chunk to replace, then a chunk frame.
#include <cmath>
#include <cstdint>
#include <vector>

#include "wire/chunk_sections.hpp"
#include "wire/far_chunks.hpp"

namespace farfix {

inline constexpr int N = 769;
inline constexpr std::int32_t I0 = -6, J0 = -6;

inline std::size_t at(int r, int c) { return static_cast<std::size_t>(r) * N + c; }

// The first far-building byte is set only below row 256, so the chunks of
// rows 0..3 from the south carry "FARB" and the others do not. Boxes lie in
// four chunks, one on a chunk edge, two in no chunk.
inline kvo::FarGround make_far() {
    kvo::FarGround f;
    f.i0 = I0;
    f.j0 = J0;
    f.size = N;
    f.valid = true;
    f.heights.resize(static_cast<std::size_t>(N) * N);
    f.cover.resize(f.heights.size());
    for (auto& g : f.built) g.resize(f.heights.size());
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) {
            f.heights[at(r, c)] = static_cast<float>(0.25 * r - 0.5 * c + ((r * 7 + c * 13) % 1000) / 1000.0);
            f.cover[at(r, c)] = static_cast<std::uint8_t>((r + 3 * c) % 251);
            f.built[0][at(r, c)] = r < 256 ? static_cast<std::uint8_t>((r + c) % 5) : 0;
            f.built[1][at(r, c)] = static_cast<std::uint8_t>(1 + (r * c) % 200);
            f.built[2][at(r, c)] = static_cast<std::uint8_t>((r ^ c) & 0xFF);
        }
    for (int r = 0; r < 49; ++r)
        for (int c = 0; c < 49; ++c) f.climate.push_back(static_cast<std::uint8_t>((r * 7 + c * 3) % 256));
    const auto box = [](float n, float e, std::uint16_t k) {
        return kvo::FarGround::Box{n, e, 0.5f * k, k, static_cast<std::uint16_t>(k + 1),
                                   static_cast<std::uint16_t>(k + 2), static_cast<std::uint8_t>(k * 3),
                                   static_cast<std::uint8_t>(k * 5)};
    };
    f.boxes = {box(100, 100, 1),  box(-23035, -23035, 2), box(3840, 0, 3),     box(3839.9f, 0, 4),
               box(NAN, 0, 5),    box(30000, 0, 6),       box(-100, 23039, 7), box(-23040, -23040, 8),
               box(100, 100, 9)};
    return f;
}

inline kvo::ChunkMap write_all(const kvo::FarGround& f, std::uint64_t seed = 77) {
    kvo::ChunkMap m;
    for (std::int32_t i = f.i0; i < f.i0 + 12; ++i)
        for (std::int32_t j = f.j0; j < f.j0 + 12; ++j) {
            auto c = kvo::write_far_chunk(f, i, j, seed);
            if (c) m[kvo::ChunkKey{1, i, j}] = std::move(*c);
        }
    return m;
}

// The chunk with every section stored as it is (flags 0).
inline kvo::wp::WorldChunk stored_as_is(kvo::wp::WorldChunk c) {
    for (auto& s : c.sections) {
        s.bytes = *kvo::section_bytes(c, s.id);
        s.flags = 0;
    }
    return c;
}

inline std::vector<std::uint8_t> fuzz_input(int k, const kvo::wp::WorldChunk& c) {
    std::vector<std::uint8_t> in{static_cast<std::uint8_t>(k)};
    const auto frame = kvo::wp::write_chunk(c);
    in.insert(in.end(), frame.begin(), frame.end());
    return in;
}

}  // namespace farfix
