/*
 * Supplies what solid sources share: default answers of no parts and no foliage, the test for a
 * due rebuild, and the packing of ids. Ids come only from a kind and position or a way id and
 * index, so the same input gives the same id after every rebuild.
 */
#include "structures/solid_source.hpp"

#include <cmath>

namespace kvo {

ISolidSource::~ISolidSource() = default;

std::span<const std::uint32_t> ISolidSource::parts_at(std::uint64_t, const Vec3&) const { return {}; }

std::pair<double, double> ISolidSource::foliage_at(std::uint64_t, const Vec3&) const { return {0.0, 0.0}; }

const char* solid_kind_word(int kind) {
    switch (kind) {
        case 1: return "tree";
        case 2: return "house";
        case 3: return "building";
        case 4: return "pylon";
        case 5: return "structure";
        case 6: return "prop";
        case 7: return "rock";
        default: return "";
    }
}

bool solid_rebuild_needed(bool valid, const Vec3& stored, double stored_radius, const Vec3& c,
                          double radius) {
    if (!valid) return true;
    // A grown reach needs the solids of the whole new disc, even at the same point.
    if (radius > stored_radius) return true;
    // Measured from the last rebuild, so small steps add up. Negated so that a NaN distance
    // rebuilds.
    return !(std::hypot(c.x - stored.x, c.y - stored.y) < 2.0);
}

std::int64_t solid_round(double v) {
    const double r = std::round(v);  // halves away from zero
    if (!(r > -9.2e18 && r < 9.2e18)) return 0;
    return static_cast<std::int64_t>(r);
}

std::uint64_t structure_solid_id(std::uint8_t kind, double x, double y) {
    // Rounding to a signed integer first lets negatives wrap: x = -12.3 gives -123, stored as
    // 1048453.
    const auto fx = static_cast<std::uint64_t>(solid_round(10.0 * x)) & 0xFFFFFull;
    const auto fy = static_cast<std::uint64_t>(solid_round(10.0 * y)) & 0xFFFFFull;
    return (kSolidIdStructure << 60) | (static_cast<std::uint64_t>(kind) << 40) | (fx << 20) | fy;
}

namespace {
std::uint64_t way_part_id(std::uint64_t top, std::int64_t way_id, std::uint32_t index) {
    // Way ids equal in their low 34 bits share this field. Way 5 with index 3 gives 5 * 65536 + 3
    // = 327683 below the top bits.
    const auto way = static_cast<std::uint64_t>(way_id) & ((1ull << 34) - 1);
    return (top << 60) | (way << 16) | (index & 0xFFFFull);
}
}  // namespace

std::uint64_t pylon_solid_id(std::int64_t way_id, std::uint32_t point_index) {
    return way_part_id(kSolidIdPylon, way_id, point_index);
}

std::uint64_t cable_span_id(std::int64_t way_id, std::uint32_t span_index) {
    return way_part_id(kSolidIdCableSpan, way_id, span_index);
}

}  // namespace kvo
