// World chunk frames: the reader (whose every accepted frame must encode back
// to the same bytes), the tolerant entry points and the hash text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "wire/chunk_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    kvo::wp::Limits limits;
    limits.max_message_bytes = 1 << 20;
    try {
        const kvo::wp::WorldChunk c = kvo::wp::read_chunk(in, limits);
        const auto again = kvo::wp::write_chunk(c);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
        for (const auto& s : c.sections)
            if (c.find(s.id) != &s) std::abort();  // ids are unique in a frame read
    } catch (const kvo::wp::ProtocolError&) {
    }
    kvo::wp::WorldChunk out;
    (void)kvo::try_read_chunk(in, out);
    if (const auto key = kvo::verify_chunk(in)) {
        if (key->size() != 32) std::abort();
    }
    const std::string text(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 32));
    try {
        const std::string back = kvo::wp::hash_hex(kvo::wp::parse_hash_hex(text));
        for (std::size_t k = 0; k < 32; ++k)
            if (back[k] != (text[k] >= 'A' && text[k] <= 'F' ? text[k] - 'A' + 'a' : text[k])) std::abort();
    } catch (const kvo::wp::ProtocolError&) {
    }
    return 0;
}
