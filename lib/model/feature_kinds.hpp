#pragma once
// Feature kinds of the map blocks: a kind id is group << 16 | index, index 0
// being the group's general kind ("road") and the others its sub-kinds
// ("road.primary"). Ten groups, 95 kinds, every index of a group present.
#include <cstdint>
#include <span>
#include <string_view>

namespace kvo::world_format {

struct FeatureKind {
    std::uint32_t id = 0;
    std::string_view name;
    bool withdrawn = false;  // no current kind is withdrawn
};

// All kinds in id order.
std::span<const FeatureKind> feature_kinds();
// True when the id is in the table and not withdrawn.
bool known_kind(std::uint32_t id);
// The id when known, else its group's id when that is known, else 0.
std::uint32_t normalize_kind(std::uint32_t id);
// The dotted name, or empty for an id not in the table.
std::string_view kind_name(std::uint32_t id);

}  // namespace kvo::world_format
