/*
 * Reads one spawn item by branching on the key "template": a copy order yields two names and an
 * optional pose, while read_entity handles the rest.
 */
#include "wire/entity_spawn.hpp"

namespace kvo::wp {

SpawnItem read_spawn_item(const nlohmann::json& value, const Limits& limits) {
    if (!value.is_object()) fail(ErrorCode::bad_message, "a spawn item is an object");
    SpawnItem item;
    if (value.contains("template")) {
        item.template_name = need_string(value, "template");
        item.name = need_string(value, "name");
        if (item.template_name.empty() || item.name.empty())
            fail(ErrorCode::bad_message, "template copy needs template and name");
        // A null pose counts as absent and leaves item.pose unset.
        if (const auto& pose = member(value, "pose"); !pose.is_null()) item.pose = read_pose(pose);
    } else {
        item.entity = read_entity(value, limits);
    }
    return item;
}

}  // namespace kvo::wp
