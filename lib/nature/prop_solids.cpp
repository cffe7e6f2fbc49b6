/*
 * Turns street lights, fence panels and parked cars into collision solids made of boxes. Each is
 * assembled in a temporary Structure, whose finished placement and hulls are then handed to the
 * solid. An update collects the props near the centre into a new list and swaps it in, raising the
 * generation unless both lists are empty.
 */
#include "nature/prop_solids.hpp"

#include <algorithm>
#include <cmath>

#include "structures/solid_parts.hpp"

namespace kvo {

namespace {

constexpr std::int32_t kMaterial = 7;
constexpr double kShade = 0.5;

struct CarShape {
    double body_half_length, body_half_width, body_bottom, body_top;
    double cabin_offset, cabin_half_length, cabin_half_width, cabin_top;
};

// Heights above the ground; offsets along the axis, negative towards the rear.
constexpr CarShape kCars[4] = {
    {2.35, 0.9, 0.2, 0.95, -0.25, 1.3, 0.76, 1.45},
    {2.3, 0.93, 0.27, 1.1, -0.6, 1.6, 0.8, 1.68},
    {2.475, 0.95, 0.25, 1.02, -0.26, 2.21, 0.9, 1.95},
    {2.125, 0.895, 0.19, 0.95, -0.55, 1.5, 0.76, 1.45},
};

}  // namespace

// Packs the type from bit 40 and the position in tenths of a metre into 20 bits per axis, north
// above east. A field therefore repeats every 104857.6 m.
std::uint64_t prop_solid_id(const StreetProp& prop) {
    const auto field = [](double v) {
        return static_cast<std::uint64_t>(solid_round(v * 10.0)) & ((std::uint64_t{1} << 20) - 1);
    };
    return (kSolidIdProp << 56) + (static_cast<std::uint64_t>(prop.type) << 40) +
           (field(static_cast<double>(prop.north)) << 20) + field(static_cast<double>(prop.east));
}

SolidObject prop_solid(const StreetProp& prop) {
    SolidObject solid;
    solid.id = prop_solid_id(prop);
    // Such a prop returns with its id alone and no convexes.
    if (!prop_has_solid(prop.type)) return solid;
    Structure st;
    const PlanePoint c{static_cast<double>(prop.north), static_cast<double>(prop.east)};
    const double d = prop.down;
    const PlanePoint a{static_cast<double>(std::cos(prop.yaw)), static_cast<double>(std::sin(prop.yaw))};
    const double s = prop.size;
    const auto along = [&](double k) { return PlanePoint{c[0] + k * a[0], c[1] + k * a[1]}; };
    switch (prop.type) {
        case 1:  // street light: pole and a 1.6 m arm at its top
            // Boxes run from a lower to an upper down coordinate: with d = -20 and s = 8 the pole
            // goes from -19.9, slightly underground, up to -28.
            add_box(st, c, a, 0.07, 0.07, d + 0.1, d - s, kMaterial, kShade);
            // Centred 0.8 m out with a half length of 0.8, the arm starts at the pole's axis.
            add_box(st, along(0.8), a, 0.8, 0.06, d - s + 0.1, d - s, kMaterial, kShade);
            break;
        case 2:  // fence panel
            add_box(st, c, a, 1.25, 0.03, d + 0.2, d - s, kMaterial, kShade);
            break;
        default: {  // parked car: body and cabin
            // Variants above 3 share the last shape, which keeps the index inside the table.
            const CarShape& k = kCars[std::min<int>(prop.variant, 3)];
            // Size stretches a car only lengthwise: at s = 1.1 the first body is 2 * 2.35 * 1.1 =
            // 5.17 m long, its width and heights unchanged.
            add_box(st, c, a, s * k.body_half_length, k.body_half_width, d - k.body_bottom, d - k.body_top,
                    kMaterial, kShade);
            add_box(st, along(s * k.cabin_offset), a, s * k.cabin_half_length, k.cabin_half_width, d - k.body_top,
                    d - k.cabin_top, kMaterial, kShade);
            break;
        }
    }
    finish_solid(st, 0);
    solid.x = st.x;
    solid.y = st.y;
    solid.z = st.z;
    solid.radius = st.radius;
    solid.height = st.height;
    solid.convexes = std::move(st.hulls);
    return solid;
}

// The terrain is not consulted because each prop carries its own down coordinate.
void PropSolids::update(const Vec3& c, const Terrain& /*terrain*/, double radius) {
    if (!begin_rebuild(c, radius)) return;
    std::vector<SolidObject> fresh;
    if (enabled_ && data_) {
        for (std::int32_t idx : data_->near(c.x, c.y, radius + 2 + 3)) {
            const StreetProp& p = data_->props[static_cast<std::size_t>(idx)];
            if (prop_has_solid(p.type)) fresh.push_back(prop_solid(p));  // unknown types give no solid
        }
    }
    // From nothing to nothing is no change.
    if (fresh.empty() && solids_.empty()) return;
    ++generation_;
    solids_ = std::move(fresh);
}

}  // namespace kvo
