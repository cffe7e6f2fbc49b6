/*
 * Builds little-endian TIFF directories in memory. Three helpers turn typed values into entries
 * whose count is the number of values, not of bytes. write_tiff then works in two passes: the
 * first only adds up sizes to fix where each directory starts, the second writes bytes that must
 * land exactly there, so both must apply the same four-byte limit for values kept inside an entry.
 */
#include "model/geotiff_writer.hpp"

#include "util/bytes.hpp"

namespace kvo {

TiffEntry tiff_shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values) {
    TiffEntry e{tag, 3, static_cast<std::uint32_t>(values.size()), {}};
    for (const std::uint16_t v : values) le::put_u16(e.value, v);
    return e;
}

TiffEntry tiff_longs(std::uint16_t tag, const std::vector<std::uint32_t>& values) {
    TiffEntry e{tag, 4, static_cast<std::uint32_t>(values.size()), {}};
    for (const std::uint32_t v : values) le::put_u32(e.value, v);
    return e;
}

TiffEntry tiff_doubles(std::uint16_t tag, const std::vector<double>& values) {
    TiffEntry e{tag, 12, static_cast<std::uint32_t>(values.size()), {}};
    for (const double v : values) le::put_f64(e.value, v);
    return e;
}

std::vector<std::uint8_t> write_tiff(const std::vector<std::vector<TiffEntry>>& directories,
                                     std::uint32_t last_next) {
    // Where each directory starts, known before any is written so each can
    // point at the next.
    std::vector<std::uint32_t> starts;
    std::uint32_t at = 8;
    for (const auto& entries : directories) {
        starts.push_back(at);
        // Entry count, 12 bytes per entry, next offset: two entries, one of them holding 24 bytes
        // of doubles, put the next directory at 8 + 2 + 24 + 4 + 24 = 62.
        at += 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
        for (const TiffEntry& e : entries)
            if (e.value.size() > 4) at += static_cast<std::uint32_t>(e.value.size());
    }
    std::vector<std::uint8_t> out = {'I', 'I'};
    out.reserve(at);
    le::put_u16(out, 42);
    le::put_u32(out, starts.empty() ? 0 : starts[0]);
    for (std::size_t d = 0; d < directories.size(); ++d) {
        const auto& entries = directories[d];
        le::put_u16(out, static_cast<std::uint16_t>(entries.size()));
        std::uint32_t value_at = starts[d] + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
        for (const TiffEntry& e : entries) {
            le::put_u16(out, e.tag);
            le::put_u16(out, e.type);
            le::put_u32(out, e.count);
            if (e.value.size() > 4) {
                le::put_u32(out, value_at);
                value_at += static_cast<std::uint32_t>(e.value.size());
            } else {
                out.insert(out.end(), e.value.begin(), e.value.end());
                // One SHORT gets two zero bytes here, which keeps the entry at 12 bytes.
                out.resize(out.size() + 4 - e.value.size(), 0);
            }
        }
        le::put_u32(out, d + 1 < directories.size() ? starts[d + 1] : last_next);
        // Must follow the entry order in which value_at was advanced, or the offsets already
        // written would point at other entries' values.
        for (const TiffEntry& e : entries)
            if (e.value.size() > 4) out.insert(out.end(), e.value.begin(), e.value.end());
    }
    return out;
}

}  // namespace kvo
