#pragma once
// One item of a spawn message: either a whole entity description or a copy
// order (a template of the sender's, the new entity's name and, optionally,
// its pose). Raises ProtocolError; a failed read keeps nothing.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/entity.hpp"

namespace kvo::wp {

struct SpawnItem {
    std::optional<Entity> entity;  // set for a whole description
    std::string template_name;     // "template" of a copy order, never empty there
    std::string name;              // the copy's name, never empty there
    std::optional<Pose> pose;      // only a copy order sets it

    bool operator==(const SpawnItem&) const = default;
};

// An object with the key "template" (whatever its value) is a copy order and
// nothing else of it is read; any other object is read by read_entity.
SpawnItem read_spawn_item(const nlohmann::json& value, const Limits& limits);

}  // namespace kvo::wp
