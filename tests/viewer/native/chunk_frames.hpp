#pragma once
// Real chunk frames of a synthetic region for the remote join: its 64 near
// chunks and a few far chunks, written with the project's chunk writers, the
// "chunks" announcement naming them, and a folder holding each frame as
// "<key>.zmwc" beside "chunks.json" (the announcement), from which a fake host
// can serve them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/test_support.hpp"
#include "wire/chunk_frame.hpp"
#include "wire/chunk_messages.hpp"
#include "testing/chunk_region_fixture.hpp"
#include "wire/far_chunks.hpp"
#include "testing/far_chunks_fixture.hpp"

namespace joinfix {

struct Frame {
    kvo::wp::ChunkIndexItem item;
    std::string key;    // hash text
    std::string bytes;  // the frame
};

struct Frames {
    std::int32_t i0 = 0, j0 = 0;  // south-west near chunk
    std::vector<Frame> near;      // 64, row by row from the south-west
    std::vector<Frame> far;       // level 1, from the far ground's south-west corner
};

inline Frame frame_of(const kvo::wp::WorldChunk& c) {
    const auto bytes = kvo::wp::write_chunk(c);
    Frame f;
    f.item = {c.level, c.i, c.j, c.hash, static_cast<std::uint32_t>(bytes.size())};
    f.key = kvo::wp::hash_hex(c.hash);
    f.bytes.assign(bytes.begin(), bytes.end());
    return f;
}

// The region's chunks of one world seed (the region itself is built once).
inline Frames make_frames(std::uint64_t seed, int far_chunks = 4) {
    static const kvo::WorldPatch region = chunkfix::make_region();
    static const kvo::FarGround far = farfix::make_far();
    Frames out;
    const auto block = kvo::ChunkBlock::of(region);
    out.i0 = block->first_i + 1;
    out.j0 = block->first_j + 1;
    for (const auto& c : chunkfix::cut_all(region, seed)) out.near.push_back(frame_of(c));
    for (int k = 0; k < far_chunks; ++k)
        out.far.push_back(frame_of(*kvo::write_far_chunk(far, far.i0 + k / 12, far.j0 + k % 12, seed)));
    return out;
}

// A "chunks" message as a host sends it, naming the given chunks.
inline std::string announcement(const Frames& f, const std::vector<Frame>& named, std::uint64_t rev,
                                int count = 8) {
    std::vector<kvo::wp::ChunkIndexItem> items;
    for (const auto& c : named) items.push_back(c.item);
    nlohmann::json m = kvo::wp::write_chunk_index(items);
    m["region"] = {{"i0", f.i0}, {"j0", f.j0}, {"count", count}, {"n", 960.0 * (f.i0 + 4)},
                   {"e", 960.0 * (f.j0 + 4)}, {"size_m", 960.0}, {"rev", rev}};
    if (!f.far.empty())
        m["far"] = {{"i0", farfix::I0}, {"j0", farfix::J0}, {"count", 12}, {"size_m", 3840.0}};
    return m.dump();
}

inline std::vector<Frame> all_of(const Frames& f) {
    std::vector<Frame> v = f.near;
    v.insert(v.end(), f.far.begin(), f.far.end());
    return v;
}

inline std::string announcement(const Frames& f, std::uint64_t rev) { return announcement(f, all_of(f), rev); }

// The frames as files "<key>.zmwc" and the announcement as "chunks.json".
inline void write_folder(const Frames& f, const std::filesystem::path& folder, std::uint64_t rev = 1) {
    std::filesystem::create_directories(folder);
    for (const auto& c : all_of(f)) zwtest::write_file(folder / (c.key + ".zmwc"), c.bytes);
    zwtest::write_file(folder / "chunks.json", announcement(f, rev));
}

}  // namespace joinfix
