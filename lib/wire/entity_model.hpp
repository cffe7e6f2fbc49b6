#pragma once
// How the participants draw an entity or one of its nodes: a glTF asset by
// name, a primitive shape, or a list of parts with an optional library
// object. The host only checks a model and passes it on; parts and library
// are carried as received (their depth bounded by the envelope reader).
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/protocol.hpp"

namespace kvo::wp {

enum class ModelKind : std::uint32_t { none = 0, gltf = 1, primitive = 2, parts = 3 };

// Only the fields of the model's kind carry meaning; the others keep their
// defaults.
struct Model {
    ModelKind kind = ModelKind::none;
    std::string gltf;                       // never empty for gltf
    std::string shape;                      // "box", "sphere", "cylinder" or "capsule"
    Vec3 size{1.0, 1.0, 1.0};               // all above 0 for primitive
    std::string color = "#808080";          // taken as given
    nlohmann::json parts = nlohmann::json::array();  // a list for parts
    nlohmann::json library;                 // null or an object for parts

    Model();
    Model(const Model&);
    Model(Model&&) noexcept;
    Model& operator=(const Model&);
    Model& operator=(Model&&) noexcept;
    ~Model();

    bool operator==(const Model&) const = default;
};

// Reads a model object; `name` starts every fault text of its own ("model",
// or "node <name> model"). Faults are "bad_message".
Model read_model(const nlohmann::json& value, const std::string& name);

// The model's JSON: null for kind none; a primitive always with its colour.
nlohmann::json write_model(const Model& model);

}  // namespace kvo::wp
