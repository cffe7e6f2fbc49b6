// Level containers: both readers, every cell, and the cell decoders on what
// they return.
#include <cstddef>
#include <cstdint>

#include "model/container.hpp"
#include "model/grid_cells.hpp"

using namespace kvo::world_format;

// Feeds the input to parse_container, cut at the end its header gives, and separately to
// load_container as an owned copy. A container that loads is then walked cell by cell through both
// decoders.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView in(data, size);
    if (auto end = read_header(in)) {
        // An end past the input is skipped, because first() requires a count within the view.
        if (*end <= size) (void)parse_container(in.first(static_cast<std::size_t>(*end)));
    }
    ReadError err{};
    auto c = load_container(Bytes(data, data + size), &err);
    if (!c) return 0;
    for (int r = 0; r < c->rows; ++r) {
        for (int col = 0; col < c->cols; ++col) {
            auto cell = read_cell_at(*c, r, col, &err);
            if (!cell) continue;
            try {
                (void)decode_heights(*cell);
            } catch (const FormatError&) {
            }
            // Has its own try, so a cell refused as heights is still decoded as classes.
            try {
                (void)decode_classes(*cell);
            } catch (const FormatError&) {
            }
        }
    }
    (void)height_scale(c->meta);
    (void)height_flag(c->meta);
    (void)c->cell_of(c->south + 0.5, c->west + 0.5);
    return 0;
}
