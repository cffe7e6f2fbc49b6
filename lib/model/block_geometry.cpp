/*
 * Converts geometry between lists of grid points and a FlatBuffers table that holds a type, one
 * flat array of coordinates and the point count of each part. Each part opens with an absolute
 * point and continues with differences, so the reader and the builder must keep the same order and
 * the same wrapping arithmetic.
 */
#include "model/block_geometry.hpp"

namespace kvo::world_format {

namespace {
// Vtable offsets: 4 is a table's first field and each further field adds 2. Reader and builder
// share them, so a change makes stored tables unreadable.
constexpr flatbuffers::voffset_t kType = 4;
constexpr flatbuffers::voffset_t kPoints = 6;
constexpr flatbuffers::voffset_t kParts = 8;
}  // namespace

Geometry read_geometry(const flatbuffers::Table* t) {
    Geometry g;
    if (!t) return g;
    g.type = t->GetField<std::uint8_t>(kType, 0);
    const auto* points = t->GetPointer<const flatbuffers::Vector<std::int32_t>*>(kPoints);
    const auto* parts = t->GetPointer<const flatbuffers::Vector<std::uint32_t>*>(kParts);
    // A table lacking either vector yields its type with no parts, not an error.
    if (!points || !parts) return g;
    const std::uint64_t values = points->size();
    std::uint64_t used = 0;
    g.parts.reserve(parts->size());
    for (flatbuffers::uoffset_t k = 0; k < parts->size(); ++k) {
        const std::uint64_t n = parts->Get(k);
        // Checked before reserving, so a false count cannot ask for a huge allocation. Ten values
        // hold five points: parts of 3 and 3 fail at the second, as 12 > 10.
        if ((used + n) * 2 > values) throw FormatError("geometry: parts longer than the points");
        std::vector<GridPoint> part;
        part.reserve(static_cast<std::size_t>(n));
        std::uint32_t x = 0, y = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto at = static_cast<flatbuffers::uoffset_t>((used + i) * 2);
            const auto dx = static_cast<std::uint32_t>(points->Get(at));
            const auto dy = static_cast<std::uint32_t>(points->Get(at + 1));
            // Unsigned sums wrap instead of overflowing. Values 5, 5, 2, -1 give (5, 5) and (7,
            // 4).
            x = i == 0 ? dx : x + dx;
            y = i == 0 ? dy : y + dy;
            part.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
        }
        g.parts.push_back(std::move(part));
        used += n;
    }
    if (used * 2 != values) throw FormatError("geometry: points left over");
    return g;
}

flatbuffers::Offset<flatbuffers::Table> build_geometry(flatbuffers::FlatBufferBuilder& fbb, const Geometry& g) {
    std::vector<std::int32_t> points;
    std::vector<std::uint32_t> parts;
    parts.reserve(g.parts.size());
    for (const auto& part : g.parts) {
        parts.push_back(static_cast<std::uint32_t>(part.size()));
        GridPoint prev{};
        for (std::size_t i = 0; i < part.size(); ++i) {
            const GridPoint p = part[i];
            if (i == 0) {
                points.push_back(p.x);
                points.push_back(p.y);
            } else {
                points.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x) -
                                                           static_cast<std::uint32_t>(prev.x)));
                points.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(p.y) -
                                                           static_cast<std::uint32_t>(prev.y)));
            }
            prev = p;
        }
    }
    // FlatBuffers forbids creating vectors while a table is open, so both come before StartTable.
    const auto pts = fbb.CreateVector(points);
    const auto prt = fbb.CreateVector(parts);
    const auto start = fbb.StartTable();
    fbb.AddOffset(kPoints, pts);
    fbb.AddOffset(kParts, prt);
    fbb.AddElement<std::uint8_t>(kType, g.type, 0);
    return flatbuffers::Offset<flatbuffers::Table>(fbb.EndTable(start));
}

}  // namespace kvo::world_format
