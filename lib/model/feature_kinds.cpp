/*
 * Holds the fixed table of map feature kinds and answers questions about an id. The lookups go
 * through one binary search, which relies on the table's ascending order, checked at compile time.
 * normalize_kind maps an id that is not in use to its group's general kind, so callers can handle
 * ids they do not know.
 */
#include "model/feature_kinds.hpp"

#include <algorithm>
#include <array>

namespace kvo::world_format {

namespace {

// A new kind goes in at its place by id, and the array length grows with it. With the length too
// large, the entries left over would have id 0 and fail the order check below; with it too small,
// the table does not compile.
constexpr std::array<FeatureKind, 95> kKinds{{
    {0x00010000u, "water", false},
    {0x00010001u, "water.coast", false},
    {0x00010002u, "water.lake", false},
    {0x00010003u, "water.river_area", false},
    {0x00010004u, "water.river", false},
    {0x00010005u, "water.stream", false},
    {0x00010006u, "water.canal", false},
    {0x00010007u, "water.reservoir", false},
    {0x00010008u, "water.pond", false},
    {0x00010009u, "water.ditch", false},
    {0x0001000Au, "water.sea", false},
    {0x00020000u, "road", false},
    {0x00020001u, "road.motorway", false},
    {0x00020002u, "road.trunk", false},
    {0x00020003u, "road.primary", false},
    {0x00020004u, "road.secondary", false},
    {0x00020005u, "road.tertiary", false},
    {0x00020006u, "road.residential", false},
    {0x00020007u, "road.service", false},
    {0x00020008u, "road.track", false},
    {0x00020009u, "road.unclassified", false},
    {0x0002000Au, "road.living_street", false},
    {0x00030000u, "rail", false},
    {0x00030001u, "rail.tram", false},
    {0x00030002u, "rail.subway", false},
    {0x00030003u, "rail.light_rail", false},
    {0x00030004u, "rail.narrow_gauge", false},
    {0x00040000u, "path", false},
    {0x00040001u, "path.footway", false},
    {0x00040002u, "path.cycleway", false},
    {0x00040003u, "path.steps", false},
    {0x00040004u, "path.bridleway", false},
    {0x00050000u, "paved_area", false},
    {0x00050001u, "paved_area.parking", false},
    {0x00050002u, "paved_area.square", false},
    {0x00050003u, "paved_area.runway", false},
    {0x00050004u, "paved_area.taxiway", false},
    {0x00050005u, "paved_area.apron", false},
    {0x00050006u, "paved_area.helipad", false},
    {0x00060000u, "area", false},
    {0x00060001u, "area.park", false},
    {0x00060002u, "area.forest", false},
    {0x00060003u, "area.farmland", false},
    {0x00060004u, "area.meadow", false},
    {0x00060005u, "area.orchard", false},
    {0x00060006u, "area.vineyard", false},
    {0x00060007u, "area.residential", false},
    {0x00060008u, "area.industrial", false},
    {0x00060009u, "area.commercial", false},
    {0x0006000Au, "area.cemetery", false},
    {0x0006000Bu, "area.sports", false},
    {0x0006000Cu, "area.beach", false},
    {0x0006000Du, "area.sand", false},
    {0x0006000Eu, "area.wetland", false},
    {0x0006000Fu, "area.quarry", false},
    {0x00060010u, "area.scrub", false},
    {0x00060011u, "area.rock", false},
    {0x00060012u, "area.glacier", false},
    {0x00060013u, "area.pitch", false},
    {0x00060014u, "area.pool", false},
    {0x00070000u, "building", false},
    {0x00070001u, "building.house", false},
    {0x00070002u, "building.apartments", false},
    {0x00070003u, "building.garage", false},
    {0x00070004u, "building.shed", false},
    {0x00070005u, "building.barn", false},
    {0x00070006u, "building.industrial", false},
    {0x00070007u, "building.commercial", false},
    {0x00070008u, "building.church", false},
    {0x00070009u, "building.hangar", false},
    {0x0007000Au, "building.greenhouse", false},
    {0x0007000Bu, "building.roof", false},
    {0x0007000Cu, "building.public", false},
    {0x0007000Du, "building.station", false},
    {0x0007000Eu, "building.temple", false},
    {0x00080000u, "power", false},
    {0x00080001u, "power.line", false},
    {0x00080002u, "power.minor_line", false},
    {0x00080003u, "power.tower", false},
    {0x00080004u, "power.pole", false},
    {0x00090000u, "structure", false},
    {0x00090001u, "structure.bridge", false},
    {0x00090002u, "structure.chimney", false},
    {0x00090003u, "structure.cooling_tower", false},
    {0x00090004u, "structure.tower", false},
    {0x00090005u, "structure.mast", false},
    {0x00090006u, "structure.water_tower", false},
    {0x00090007u, "structure.wind_turbine", false},
    {0x00090008u, "structure.tank", false},
    {0x00090009u, "structure.silo", false},
    {0x0009000Au, "structure.church", false},
    {0x000A0000u, "barrier", false},
    {0x000A0001u, "barrier.fence", false},
    {0x000A0002u, "barrier.wall", false},
    {0x000A0003u, "barrier.hedge", false},
}};

// Strictly less, so a repeated id fails as well as a misplaced one.
constexpr bool ascending_ids() {
    for (std::size_t i = 1; i < kKinds.size(); ++i)
        if (!(kKinds[i - 1].id < kKinds[i].id)) return false;
    return true;
}
// Without this order lower_bound could miss ids that are in the table, and nothing would show it
// at run time.
static_assert(ascending_ids(), "the kind table is kept in ascending id order, each id once");

// Every map feature asks for its kind: a binary search over the sorted table.
const FeatureKind* find(std::uint32_t id) {
    // Finds the first entry whose id is not below the one asked for, in at most 7 comparisons for
    // 95 entries.
    const auto it = std::lower_bound(kKinds.begin(), kKinds.end(), id,
                                     [](const FeatureKind& k, std::uint32_t v) { return k.id < v; });
    // That entry may be a later kind or the end of the table, so the id is compared again. Id 0
    // lands on 0x00010000 and gives null.
    return it != kKinds.end() && it->id == id ? &*it : nullptr;
}

}  // namespace

// The span views a constant with static lifetime, so it stays valid for the whole program.
std::span<const FeatureKind> feature_kinds() { return kKinds; }

// A withdrawn entry would count as unknown here while kind_name still gave its name; withdrawing a
// kind thus means setting its flag, not deleting its row.
bool known_kind(std::uint32_t id) {
    const FeatureKind* k = find(id);
    return k && !k->withdrawn;
}

// For example 0x00020063 is not in the table and becomes 0x00020000, \"road\"; 0x000B0001 has no
// known group and becomes 0. No kind has the id 0, so that result cannot be mistaken for one.
std::uint32_t normalize_kind(std::uint32_t id) {
    if (known_kind(id)) return id;
    // Clearing the low 16 bits leaves index 0 of the same group.
    const std::uint32_t group = id & 0xffff0000u;
    return known_kind(group) ? group : 0;
}

// The names are string literals, so the returned view does not expire.
std::string_view kind_name(std::uint32_t id) {
    const FeatureKind* k = find(id);
    return k ? k->name : std::string_view{};
}

}  // namespace kvo::world_format
