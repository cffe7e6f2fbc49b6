/*
 * Checks a model's JSON and turns it into a Model, then writes it back in the same form. The key
 * that is present selects the kind, and write_model goes by that kind alone, so fields of the
 * other kinds never reach the output.
 */
#include "wire/entity_model.hpp"

namespace kvo::wp {

using nlohmann::json;

// The noexcept moves let a vector that grows move its elements instead of copying their JSON
// lists.
Model::Model() = default;
Model::Model(const Model&) = default;
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(const Model&) = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Model read_model(const json& value, const std::string& name) {
    if (!value.is_object()) fail(ErrorCode::bad_message, name + " is an object");
    // A member counts when its key is there, null included.
    const auto gltf = value.find("gltf");
    const auto primitive = value.find("primitive");
    const auto parts = value.find("parts");
    // Keys are counted, not values: {"gltf": null, "parts": []} gives 2 and is refused, as is an
    // object with none of the three.
    const int given = int(gltf != value.end()) + int(primitive != value.end()) + int(parts != value.end());
    if (given != 1) fail(ErrorCode::bad_message, name + " needs exactly one of gltf, primitive, parts");

    Model m;
    if (gltf != value.end()) {
        m.kind = ModelKind::gltf;
        m.gltf = need_string(value, "gltf");
        if (m.gltf.empty()) fail(ErrorCode::bad_message, name + ".gltf is empty");
    } else if (primitive != value.end()) {
        m.kind = ModelKind::primitive;
        const json& p = *primitive;
        m.shape = need_string(p, "shape");
        if (m.shape != "box" && m.shape != "sphere" && m.shape != "cylinder" && m.shape != "capsule")
            fail(ErrorCode::bad_message, "primitive shape is box, sphere, cylinder or capsule");
        m.size = vec3_or(p, "size", m.size);
        // Each side must be above 0 on its own; a size of (1, 0, 1) fails, and so does a NaN.
        if (!(m.size.x > 0.0 && m.size.y > 0.0 && m.size.z > 0.0))
            fail(ErrorCode::bad_message, "primitive size must be positive");
        m.color = string_or(p, "color", m.color);
    } else {
        m.kind = ModelKind::parts;
        if (!parts->is_array()) fail(ErrorCode::bad_message, name + ".parts is a list");
        // A copy of the list as received; its elements are not looked at.
        m.parts = *parts;
        // A library may be left out but not given as null: a null is present and is not an object,
        // so it is a fault. The missing one stays null in the model, which write_model uses to
        // leave it out.
        if (const auto library = value.find("library"); library != value.end()) {
            if (!library->is_object()) fail(ErrorCode::bad_message, name + ".library is {local_path, url}");
            m.library = *library;
        }
    }
    return m;
}

json write_model(const Model& m) {
    switch (m.kind) {
    case ModelKind::gltf: return {{"gltf", m.gltf}};
    case ModelKind::primitive:
        return {{"primitive", {{"shape", m.shape}, {"size", vec3_json(m.size)}, {"color", m.color}}}};
    case ModelKind::parts: {
        json out = {{"parts", m.parts}};
        if (!m.library.is_null()) out["library"] = m.library;
        return out;
    }
    case ModelKind::none: break;
    }
    // Reached for kind none. node_json and write_entity test the kind first, so they do not write
    // a null model.
    return nullptr;
}

}  // namespace kvo::wp
