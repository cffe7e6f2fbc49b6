/*
 * Converts between one large far ground and the grid of chunks it is sent as. write_far_chunk
 * copies one chunk's window of nodes, climate codes and boxes into sections and seals the result;
 * read_far_chunk looks up each chunk of the square and lets read_one copy its sections back to the
 * same window. Both directions share the layout constants and the row and column arithmetic, so a
 * change to one must be made in the other. Neighbouring windows overlap by one row or column.
 * Faults inside the reader are thrown as exceptions and turned into an error text at its outer
 * edge.
 */
#include "wire/far_chunks.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "util/bytes.hpp"
#include "wire/chunk_sections.hpp"

namespace kvo {

namespace {

using wp::chunk_tag;

constexpr int kChunkNodes = far_chunk_intervals + 1;  // 65
// 65 * 65 = 4225 nodes in a chunk; the whole grid has 769 * 769 = 591361.
constexpr std::size_t kChunkCount = static_cast<std::size_t>(kChunkNodes) * kChunkNodes;
constexpr std::size_t kGrid = static_cast<std::size_t>(far_nodes) * far_nodes;
constexpr int kCodesPerChunk = far_chunk_intervals / far_climate_every;  // 4
constexpr int kCodeSide = kCodesPerChunk + 1;                            // 5
// Three f32, three u16 and two single bytes: 12 + 6 + 2. It must follow put_box, as read_one
// checks section sizes with it.
constexpr std::size_t kBoxBytes = 20;

constexpr std::uint32_t kHeights = chunk_tag("HGT ");
constexpr std::uint32_t kCover = chunk_tag("CLS ");
constexpr std::uint32_t kClimate = chunk_tag("KOPP");
constexpr std::uint32_t kBuilt = chunk_tag("FARB");
constexpr std::uint32_t kBoxes = chunk_tag("FBOX");

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

bool in_chunk(double v, std::int64_t index) {
    return far_chunk_size * static_cast<double>(index) <= v && v < far_chunk_size * static_cast<double>(index + 1);
}

// The field order is the record format; read_one reads the fields back in the same order.
void put_box(SectionBytes& out, const FarGround::Box& b) {
    le::put_f32(out, b.north);
    le::put_f32(out, b.east);
    le::put_f32(out, b.ground);
    le::put_u16(out, b.size_a);
    le::put_u16(out, b.size_b);
    le::put_u16(out, b.size_c);
    out.push_back(b.angle);
    out.push_back(b.style);
}

// The unpacked payload of a section of format 2; nothing when the chunk has
// no such section or it is of another format.
std::optional<SectionBytes> payload(const wp::WorldChunk& chunk, std::uint32_t id) {
    const wp::ChunkSection* s = chunk.find(id);
    // Another format counts as absence: read_one then fails for heights or cover and skips the
    // section for the optional ones.
    if (!s || s->format != section_format) return std::nullopt;
    return section_bytes(chunk, id);
}

// The u16 node count of a grid section; the cursor stands after it.
void expect_nodes(SectionReader& in) {
    if (in.read_u16() != kChunkNodes) fail("far chunk: wrong node count");
}

// Reads far chunk (i, j), at chunk offset (di, dj) from the south-west one, into the far ground.
void read_one(FarGround& far, const wp::WorldChunk& chunk, std::int64_t di, std::int64_t dj) {
    const auto heights = payload(chunk, kHeights);
    const auto cover = payload(chunk, kCover);
    // Only these two sections are required; buildings, boxes and climate may each be missing.
    if (!heights || !cover) fail("far chunk: no section");
    SectionReader h(*heights), k(*cover);
    expect_nodes(h);
    expect_nodes(k);
    // The second header word is stepped over without a check, so that left() below counts grid
    // bytes alone.
    h.read_u16();
    k.read_u16();
    // Every value of both grids must be present before any is stored.
    if (h.left() < 4 * kChunkCount || k.left() < kChunkCount) fail("chunk section ends early");
    // The grids start after the two u16 of the header. These raw pointers have no bounds checks of
    // their own and rely on the size test above: 16900 bytes of heights and 4225 of cover.
    const std::uint8_t* hv = heights->data() + 4;
    const std::uint8_t* kv = cover->data() + 4;
    // Chunk 1 starts at row 64, which is also the last row of chunk 0. Shared edge nodes are thus
    // written more than once, and the chunk read last decides their value.
    const std::size_t row0 = static_cast<std::size_t>(di * far_chunk_intervals);
    const std::size_t col0 = static_cast<std::size_t>(dj * far_chunk_intervals);
    for (int r = 0; r < kChunkNodes; ++r) {
        // For di = 2, dj = 3 and r = 1 this is (128 + 1) * 769 + 192 = 99393.
        const std::size_t at = (row0 + r) * far_nodes + col0;
        for (int c = 0; c < kChunkNodes; ++c) {
            const std::size_t n = static_cast<std::size_t>(r) * kChunkNodes + c;
            far.heights[at + c] = le::get_f32(hv + 4 * n);
            far.cover[at + c] = kv[n];
        }
    }

    if (const auto built = payload(chunk, kBuilt)) {
        SectionReader in(*built);
        const std::uint16_t nodes = in.read_u16();
        const std::uint16_t planes = in.read_u16();
        if (nodes != kChunkNodes || planes != 3 || in.left() != 3 * kChunkCount)
            fail("far chunk: buildings of a wrong size");
        // The three grids are made when the first chunk with buildings turns up. They stay empty
        // if none has any, and nodes of chunks without the section stay 0.
        if (far.built[0].empty())
            for (auto& g : far.built) g.assign(kGrid, 0);
        const std::uint8_t* p = built->data() + 4;
        for (int r = 0; r < kChunkNodes; ++r) {
            const std::size_t at = (row0 + r) * far_nodes + col0;
            for (int c = 0; c < kChunkNodes; ++c, p += 3) {
                // The section holds three bytes node by node, while the far ground keeps three
                // separate grids.
                far.built[0][at + c] = p[0];
                far.built[1][at + c] = p[1];
                far.built[2][at + c] = p[2];
            }
        }
    }

    if (const auto boxes = payload(chunk, kBoxes)) {
        SectionReader in(*boxes);
        // Held in 64 bits so that the product below cannot wrap: 20 * 1073741824 would be 0 in 32
        // bits and would pass for an empty section.
        const std::uint64_t n = in.read_u32();
        // The count must account for every byte, checked before anything grows.
        if (in.left() != kBoxBytes * n) fail("far chunk: boxes of a wrong size");
        for (std::uint64_t b = 0; b < n; ++b) {
            FarGround::Box box;
            box.north = in.read_f32();
            box.east = in.read_f32();
            box.ground = in.read_f32();
            box.size_a = in.read_u16();
            box.size_b = in.read_u16();
            box.size_c = in.read_u16();
            box.angle = in.read_byte();
            box.style = in.read_byte();
            // A box that is not a place is damaged input: left out.
            if (!std::isfinite(box.north) || !std::isfinite(box.east) || !std::isfinite(box.ground)) continue;
            far.boxes.push_back(box);
        }
    }

    if (const auto climate = payload(chunk, kClimate)) {
        SectionReader in(*climate);
        const std::uint16_t side = in.read_u16();
        const std::uint16_t every = in.read_u16();
        if (side != kCodeSide || every != far_climate_every || in.left() != kCodeSide * kCodeSide)
            fail("far chunk: climate of a wrong size");
        const std::size_t R = static_cast<std::size_t>(far_climate_side);
        // Made on first need like the building grids, so a far ground whose chunks carry no
        // climate keeps an empty one.
        if (far.climate.empty()) far.climate.assign(R * R, 0);
        const std::uint8_t* p = climate->data() + 4;
        // Chunks step by 4 codes but hold 5, so code row 4 is both the last of chunk 0 and the
        // first of chunk 1.
        const std::size_t cr0 = static_cast<std::size_t>(di * kCodesPerChunk);
        const std::size_t cc0 = static_cast<std::size_t>(dj * kCodesPerChunk);
        for (int r = 0; r < kCodeSide; ++r)
            for (int c = 0; c < kCodeSide; ++c) far.climate[(cr0 + r) * R + cc0 + c] = p[r * kCodeSide + c];
    }
}

std::string missing_text(std::int64_t i, std::int64_t j) {
    return "far chunk " + std::to_string(i) + "," + std::to_string(j) + " is missing";
}

}  // namespace

// Checks the grid sizes and the chunk's place before touching any data, since the copies below
// index without bounds checks. Sections are appended in a fixed order, the optional ones only when
// there is something to send.
std::optional<wp::WorldChunk> write_far_chunk(const FarGround& far, std::int32_t i, std::int32_t j,
                                              std::uint64_t world_seed) {
    if (!far.valid || far.size != far_nodes || far.heights.size() != kGrid || far.cover.size() != kGrid)
        return std::nullopt;
    // Subtracted in 64 bits, because two distant 32-bit indices can differ by more than 32 bits
    // hold.
    const std::int64_t di = static_cast<std::int64_t>(i) - far.i0;
    const std::int64_t dj = static_cast<std::int64_t>(j) - far.j0;
    if (di < 0 || di >= far_chunks_per_side || dj < 0 || dj >= far_chunks_per_side) return std::nullopt;
    const std::size_t row0 = static_cast<std::size_t>(di * far_chunk_intervals);
    const std::size_t col0 = static_cast<std::size_t>(dj * far_chunk_intervals);

    wp::WorldChunk chunk;
    chunk.level = 1;
    chunk.i = i;
    chunk.j = j;
    chunk.world_seed = world_seed;

    SectionBytes heights, cover;
    heights.reserve(4 + 4 * kChunkCount);
    cover.reserve(4 + kChunkCount);
    le::put_u16(heights, kChunkNodes);
    le::put_u16(heights, 0);
    le::put_u16(cover, kChunkNodes);
    le::put_u16(cover, 1);
    for (int r = 0; r < kChunkNodes; ++r) {
        const std::size_t at = (row0 + r) * far_nodes + col0;
        for (int c = 0; c < kChunkNodes; ++c) le::put_f32(heights, far.heights[at + c]);
        // Cover is one byte per node, so a row is copied whole; heights go through put_f32 one at
        // a time to get their byte order.
        cover.insert(cover.end(), far.cover.begin() + static_cast<std::ptrdiff_t>(at),
                     far.cover.begin() + static_cast<std::ptrdiff_t>(at + kChunkNodes));
    }
    chunk.sections.push_back(chunk_section(kHeights, heights));
    chunk.sections.push_back(chunk_section(kCover, cover));

    const std::size_t R = static_cast<std::size_t>(far_climate_side);
    // A climate grid of another size is left out and does not fail the chunk.
    if (far.climate.size() == R * R) {
        SectionBytes codes;
        le::put_u16(codes, kCodeSide);
        le::put_u16(codes, far_climate_every);
        const std::size_t cr0 = static_cast<std::size_t>(di * kCodesPerChunk);
        const std::size_t cc0 = static_cast<std::size_t>(dj * kCodesPerChunk);
        for (int r = 0; r < kCodeSide; ++r) {
            const auto* row = far.climate.data() + (cr0 + r) * R + cc0;
            codes.insert(codes.end(), row, row + kCodeSide);
        }
        chunk.sections.push_back(chunk_section(kClimate, codes));
    }

    const auto& b = far.built;
    // All three grids must be full size, as the loop reads them at the same index.
    if (!b[0].empty() && b[0].size() == kGrid && b[1].size() == kGrid && b[2].size() == kGrid) {
        SectionBytes built;
        built.reserve(4 + 3 * kChunkCount);
        le::put_u16(built, kChunkNodes);
        le::put_u16(built, 3);
        bool any = false;
        for (int r = 0; r < kChunkNodes; ++r) {
            const std::size_t at = (row0 + r) * far_nodes + col0;
            for (int c = 0; c < kChunkNodes; ++c) {
                const std::uint8_t first = b[0][at + c];
                // Only the first byte of a node decides: if it is 0 at all 4225 nodes the section
                // is dropped, whatever the other two bytes hold.
                any = any || first != 0;
                built.push_back(first);
                built.push_back(b[1][at + c]);
                built.push_back(b[2][at + c]);
            }
        }
        if (any) chunk.sections.push_back(chunk_section(kBuilt, built));
    }

    // Records are gathered apart because their count goes in front of them and is known only after
    // the scan.
    SectionBytes records;
    std::uint32_t count = 0;
    for (const FarGround::Box& box : far.boxes)
        if (in_chunk(box.north, i) && in_chunk(box.east, j)) {  // false for NaN
            put_box(records, box);
            ++count;
        }
    if (count > 0) {
        SectionBytes boxes;
        put_counted(boxes, count, records);
        chunk.sections.push_back(chunk_section(kBoxes, boxes));
    }

    // Sealing comes last, once the sections are complete.
    seal_chunk(chunk);
    return chunk;
}

// Goes through the square row by row from the south-west and stops at the first missing or damaged
// chunk. Boxes come out grouped by chunk, so their order can differ from that of the far ground
// that was written.
std::optional<FarGround> read_far_chunk(const ChunkMap& chunks, std::int32_t i0, std::int32_t j0,
                                        std::string& error) {
    try {
        // Built in a local, so a fault halfway returns nothing of what was already read.
        FarGround far;
        far.i0 = i0;
        far.j0 = j0;
        far.size = far_nodes;
        far.heights.assign(kGrid, 0.0f);
        far.cover.assign(kGrid, 0);
        for (std::int64_t di = 0; di < far_chunks_per_side; ++di)
            for (std::int64_t dj = 0; dj < far_chunks_per_side; ++dj) {
                // The sum is made in 64 bits: with i0 at INT32_MAX, the next row is out of range
                // instead of wrapping to a negative index.
                const std::int64_t i = i0 + di, j = j0 + dj;
                // An index past the 32-bit range names no chunk.
                const bool addressable = i <= INT32_MAX && j <= INT32_MAX;
                const auto it = addressable ? chunks.find(ChunkKey{1, static_cast<std::int32_t>(i),
                                                                   static_cast<std::int32_t>(j)})
                                            : chunks.end();
                if (it == chunks.end()) {
                    error = missing_text(i, j);
                    return std::nullopt;
                }
                read_one(far, it->second, di, dj);
            }
        // Set only after every chunk has been read; write_far_chunk refuses a far ground without
        // it.
        far.valid = true;
        return far;
    } catch (const std::exception& e) {
        // Damaged sections and exhausted memory alike leave no far ground.
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace kvo
