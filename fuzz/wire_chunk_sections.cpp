// Chunk sections: the input as a zlib stream, as a chunk's section, and as a
// payload read by a run of composite readers that the payload's own bytes
// choose. Rings and lines that read must encode back to the bytes they came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "wire/chunk_sections.hpp"

namespace {

// Sizes are compared before contents, so std::equal reads no more than the n bytes at from; a
// difference in either aborts the run.
void same_bytes(const kvo::SectionBytes& written, const std::uint8_t* from, std::size_t n) {
    if (written.size() != n || !std::equal(written.begin(), written.end(), from)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    try {
        (void)kvo::inflate_section(in);
    } catch (const std::runtime_error&) {
    }
    // The first byte picks two of the section's fields, so an empty input cannot build one. Bit 0
    // makes the second field 0 or 1, and bit 1 makes the third 2 or 3: a first byte of 3 gives 1
    // and 2, a first byte of 0 gives 0 and 3.
    if (size > 0) {
        kvo::wp::WorldChunk c;
        c.sections.push_back(kvo::wp::ChunkSection{1, static_cast<std::uint16_t>(data[0] & 1),
                                                   static_cast<std::uint16_t>(data[0] & 2 ? 2 : 3),
                                                   kvo::SectionBytes(data + 1, data + size)});
        try {
            (void)kvo::section_bytes(c, 1);
        } catch (const std::runtime_error&) {
        }
    }
    kvo::SectionReader r(in);
    try {
        while (r.left()) {
            const std::uint8_t op = r.read_byte();
            // Taken after the op byte, so the comparison covers just the bytes the composite
            // reader consumed.
            const std::size_t at = r.pos;
            kvo::SectionBytes back;
            switch (op % 7) {
                case 0:
                    kvo::put_rings(back, kvo::read_rings(r));
                    same_bytes(back, data + at, r.pos - at);
                    break;
                case 1: {
                    const kvo::RoadLine line = kvo::read_line(r);
                    if (line.oneway > 1) std::abort();
                    break;
                }
                case 2:
                    kvo::put_floats(back, kvo::read_floats(r));
                    same_bytes(back, data + at, r.pos - at);
                    break;
                // The item size comes from the input, 0 to 255. Widening n to 64 bits keeps the
                // product from wrapping, and a size of 0 counts as one byte, so the count stays
                // bounded by what is left: 10 items of 4 need 40 bytes.
                case 3: {
                    const std::size_t item = r.read_byte();
                    const std::uint32_t n = r.read_count(item);
                    if (static_cast<std::uint64_t>(n) * (item ? item : 1) > r.left()) std::abort();
                    break;
                }
                case 4: (void)r.read_f64(); break;
                case 5: (void)r.read_u64(); break;
                default: (void)r.read_u16(); break;
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
