#pragma once
// An entity's solid as the session keeps it: the JSON object received, held
// in a compact form that writes back the very value it was made from.
//
// Each element of the object's "convexes" list that is a list (a convex
// part) keeps its planes -- its elements that are arrays of exactly four
// numbers -- as doubles in one flat array, with each number's JSON kind
// (float, unsigned, signed) so that it is written back in the same form;
// an integer that a double does not hold exactly is kept whole beside it.
// Every other element, and every member but the list, stays a JSON value.
// A plane thus costs 33 bytes where its JSON value costs well over a hundred.
//
// The held form never changes once made, and copies share it: the entity,
// its templates' copies and the index the world questions make all point at
// one. Nothing here throws but the constructor (std::invalid_argument for a
// value that is neither null nor an object, std::bad_alloc). A Solid is a
// value: any thread may read copies of one at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/plane.hpp"

namespace kvo::wp {

class Solid {
public:
    // An element of a part that is no plane, with its place among the part's
    // elements (from 0).
    struct Other {
        std::uint32_t at = 0;
        nlohmann::json value;
    };

    // One element of "convexes". A list has its planes and its other
    // elements; any other element is its one `others` entry.
    struct Part {
        bool list = false;
        std::span<const Plane> planes;  // in order
        std::span<const Other> others;  // by place, ascending
        std::size_t elements() const { return planes.size() + others.size(); }

        // Calls on_plane(plane) or on_other(json) for every element, in order.
        template <class OnPlane, class OnOther>
        void each(OnPlane&& on_plane, OnOther&& on_other) const {
            std::size_t p = 0, o = 0;
            for (std::size_t k = 0; k < elements(); ++k) {
                if (o < others.size() && others[o].at == k) on_other(others[o++].value);
                else on_plane(planes[p++]);
            }
        }
    };

    Solid() = default;  // null: no solid
    // From a value that is null or an object.
    explicit Solid(const nlohmann::json& value);

    bool is_null() const { return data_ == nullptr; }
    bool is_object() const { return data_ != nullptr; }
    // Whether the object has that member ("convexes" included).
    bool contains(std::string_view key) const;
    // A member other than a "convexes" list, as wp::member gives it (null
    // when absent); "convexes" reads as null when it is a list.
    const nlohmann::json& member(std::string_view key) const;

    // Whether "convexes" is a list, and its elements in order.
    bool has_convex_list() const;
    std::size_t part_count() const;
    Part part(std::size_t index) const;
    // Every plane of the list's parts, part after part.
    std::span<const Plane> planes() const;

    // The value it was made from: null, or the object with every number in
    // the kind and value it came in (so its dump is the received value's).
    nlohmann::json to_json() const;

    // Bytes held for it (shared by all its copies).
    std::size_t held_bytes() const;

    // Equal as JSON values: numbers by what they hold, whatever their kind.
    bool operator==(const Solid& other) const;
    friend bool operator==(const Solid& solid, const nlohmann::json& value) { return solid.to_json() == value; }

private:
    struct Data;
    std::shared_ptr<const Data> data_;
};

}  // namespace kvo::wp
