#pragma once
// Street props: parked cars at the kerb, street lights along main roads and
// garden fence panels, placed deterministically along a region's road lines.
// A finished set is immutable and shared as std::shared_ptr<const StreetPropSet>.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kvo {

struct WorldPatch;

// One prop. The record is also the item of a near chunk's "PROP" section:
// 28 bytes little endian, the reserved field the only filler.
struct StreetProp {
    std::uint8_t type = 0;       // 0 parked car, 1 street light, 2 fence panel
    std::uint8_t variant = 0;    // cars 0..3, fence panels 0..2, lights 0
    std::uint16_t reserved = 0;  // always 0
    float north = 0.0f;          // metres, region-local
    float east = 0.0f;
    float down = 0.0f;           // ground height there, metres down
    float yaw = 0.0f;            // long axis (cos yaw, sin yaw) in (north, east)
    float variation = 0.0f;      // look variation in [0, 1) for the viewer
    float size = 0.0f;           // car length factor, light or panel height in metres
};
static_assert(sizeof(StreetProp) == 28, "StreetProp is a 28-byte wire record");
static_assert(offsetof(StreetProp, north) == 4 && offsetof(StreetProp, size) == 24,
              "StreetProp field offsets are fixed by the chunk format");

class StreetPropSet {
public:
    StreetPropSet() = default;
    // Takes the props over, sorts them by (north, east, type, variant, yaw) and
    // indexes them in 50 m cells. Props whose position or yaw is not finite
    // cannot be sorted or indexed and are left out.
    explicit StreetPropSet(std::vector<StreetProp> list);
    // The same, sorting on up to `threads` workers; identical for every count.
    StreetPropSet(std::vector<StreetProp> list, int threads);

    // The props of a region, on up to `threads` workers; identical for every
    // thread count. Empty without a road map or with an inconsistent cover grid.
    // Throws std::invalid_argument from the terrain for an unusable height grid.
    static StreetPropSet build(const WorldPatch& patch, int threads);

    // Positions in `props` of the props within `radius` (inclusive) of the
    // point, cell by cell of the 50 m index and ascending within a cell. Empty
    // for a non-finite point or radius.
    std::vector<std::int32_t> near(double north, double east, double radius) const;

    // Key of the 50 m cell of a position: north cell << 32 | (u32) east cell.
    static std::int64_t cell_key(double north, double east);

    std::vector<StreetProp> props;
    std::vector<std::pair<std::int64_t, std::int32_t>> buckets;  // (cell key, index), sorted
};

}  // namespace kvo
