#pragma once
// Static solids around a point: the solid record every source fills, the
// source interface the physics, the solid feed and the raycast call, the state
// every source keeps with its common update rule, and the solid identifiers.
//
// Frame: region-local metres, x north, y east, z down.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "geometry/plane.hpp"
#include "model/geo.hpp"

namespace kvo {

class Terrain;
struct Footprint;

// One bounding plane of a convex part (a unit normal, pointing out of the
// part) and what its face is. Made from its five numbers in order, as
// {nx, ny, nz, d, joined}.
struct HullPlane : Plane {
    HullPlane() = default;
    HullPlane(double nx, double ny, double nz, double d, std::uint8_t joined) : Plane{nx, ny, nz, d}, joined(joined) {}

    std::uint8_t joined = 0;  // 1: a covered face (where two pieces meet), 0: exposed
};

inline HullPlane hull_plane(double nx, double ny, double nz, double d, std::uint8_t joined) {
    return HullPlane(nx, ny, nz, d, joined);
}

// One tapered capsule (tree branch segment, pylon member) in region coordinates.
struct SolidCapsule {
    Vec3 a{};
    Vec3 b{};
    double ra = 0;             // radius at a
    double rb = 0;             // radius at b
    std::int32_t branch = 0;   // index into SolidObject::branches
    double start = 0;          // distance along the branch from its base to a
};

struct SolidBranch {
    std::int32_t parent = -1;  // -1: no parent
    double length = 0;
    double base_radius = 0;
    double tip_radius = 0;
};

// One static solid. Its kind lies in the top bits of `id`.
struct SolidObject {
    std::uint64_t id = 0;
    double x = 0;       // north of the centre of the horizontal bounds
    double y = 0;       // east of that centre
    double z = 0;       // down coordinate of the lowest point
    double radius = 0;  // horizontal radius around (x, y) enclosing the solid
    double height = 0;  // vertical extent upward from z
    std::vector<SolidCapsule> capsules;
    std::vector<SolidBranch> branches;
    std::vector<std::vector<HullPlane>> convexes;
    std::shared_ptr<const Footprint> shape;  // outline of a vertical prism, may be null
    double base = 0;    // down coordinate of the prism's bottom
    double top = 0;     // down coordinate of the prism's top
    std::uint8_t open_bottom = 0;
    std::uint8_t open_top = 0;
};

// Kinds of solid sources, as the physics names and keys its static bodies.
enum class SolidKind : int {
    tree = 1,
    house = 2,
    building = 3,
    pylon = 4,
    structure = 5,
    prop = 6,
    rock = 7,
};

// "tree", "house", "building", "pylon", "structure", "prop", "rock"; "" for another number.
const char* solid_kind_word(int kind);

// A source of static solids around a point. Belongs to one thread at a time.
class ISolidSource {
public:
    virtual ~ISolidSource();
    // Brings solids() up to date for the disc of `radius` metres around `centre`.
    virtual void update(const Vec3& centre, const Terrain& terrain, double radius) = 0;
    // Forces a rebuild at the next update (sources that cache per centre override it).
    virtual void invalidate() {}
    // The result of the last rebuild; valid until the next update or destruction.
    virtual const std::vector<SolidObject>& solids() const = 0;
    // Rebuild counter.
    virtual std::uint64_t generation() const = 0;
    virtual bool available() const { return true; }
    // Capsule indices of solid `index` of solids() that matter at `point`.
    virtual std::span<const std::uint32_t> parts_at(std::uint64_t index, const Vec3& point) const;
    // Foliage (density, twigs) of solid `index` at `point`.
    virtual std::pair<double, double> foliage_at(std::uint64_t index, const Vec3& point) const;
};

// The common update rule: true when a source whose state is (valid, stored
// centre, stored radius) must rebuild for centre c and radius `radius`: it is
// not valid, the centre moved 2 m or more horizontally, or the radius grew.
bool solid_rebuild_needed(bool valid, const Vec3& stored, double stored_radius, const Vec3& c,
                          double radius);

// The state every source keeps, with the common update rule.
//
// Update rule: a source that is valid, was last built with a reach at least as
// large as the one asked for, and whose centre moved less than 2 m
// horizontally keeps its solids. Otherwise it rebuilds: a caller whose reach
// grew gets solids for the whole reach, even at the same point.
template <class Data>
class SolidSourceBase : public ISolidSource {
public:
    const std::vector<SolidObject>& solids() const override { return solids_; }
    std::uint64_t generation() const override { return generation_; }

    const std::shared_ptr<const Data>& data() const { return data_; }  // null: no data
    std::uint8_t enabled() const { return enabled_; }  // 0: builds nothing
    std::uint8_t valid() const { return valid_; }      // 1 once built for the stored centre
    const Vec3& centre() const { return centre_; }     // centre of the last rebuild
    double reach() const { return reach_; }            // radius of the last rebuild

    // Switching on or off makes the next update rebuild; the same value changes nothing.
    void set_enabled(bool on) {
        if (static_cast<std::uint8_t>(on) == enabled_) return;
        enabled_ = on ? 1 : 0;
        valid_ = 0;
    }

    // New region data: the next update rebuilds.
    void set_data(std::shared_ptr<const Data> d) {
        data_ = std::move(d);
        valid_ = 0;
    }

protected:
    // Applies the 2 m rule. When a rebuild is due it stores the centre and
    // radius, sets `valid_` and returns true; the caller then raises the
    // generation as its own rule says and refills solids_.
    bool begin_rebuild(const Vec3& c, double radius) {
        if (!solid_rebuild_needed(valid_ != 0, centre_, reach_, c, radius)) return false;
        centre_ = c;
        reach_ = radius;
        valid_ = 1;
        return true;
    }

    // Only the source itself changes its state; callers go through update,
    // invalidate, set_enabled and set_data.
    std::shared_ptr<const Data> data_;
    std::uint8_t enabled_ = 1;
    std::uint8_t valid_ = 0;
    std::uint64_t generation_ = 0;
    Vec3 centre_{};
    double reach_ = 0;
    std::vector<SolidObject> solids_;
};

// ---- Solid identifiers: the top bits name the kind, so sources never collide.

inline constexpr std::uint64_t kSolidIdStructure = 5;   // top four bits
inline constexpr std::uint64_t kSolidIdPylon = 6;       // top four bits
inline constexpr std::uint64_t kSolidIdCableSpan = 4;   // top four bits (never a solid)
inline constexpr std::uint64_t kSolidIdHouse = 8;       // top four bits
inline constexpr std::uint64_t kSolidIdBuilding = 12;   // top four bits
inline constexpr std::uint64_t kSolidIdProp = 0x48;     // top eight bits
inline constexpr std::uint64_t kSolidIdRockSmall = 0xA5;  // top eight bits
inline constexpr std::uint64_t kSolidIdRockLarge = 0xA6;  // top eight bits

// 5 * 2^60 + kind * 2^40 + (round(10 x) mod 2^20) * 2^20 + (round(10 y) mod 2^20),
// rounding half away from zero, negative values wrapping within their field.
// Non-finite or huge coordinates give the field 0.
std::uint64_t structure_solid_id(std::uint8_t kind, double x, double y);

// 6 * 2^60 + (way id mod 2^34) * 2^16 + point index (16 bits).
std::uint64_t pylon_solid_id(std::int64_t way_id, std::uint32_t point_index);

// 4 * 2^60 + (way id mod 2^34) * 2^16 + span index (16 bits).
std::uint64_t cable_span_id(std::int64_t way_id, std::uint32_t span_index);

// The top four bits of an id (5 structure, 6 pylon, 4 cable span, 8 house, 12 building).
constexpr std::uint64_t solid_id_top4(std::uint64_t id) { return id >> 60; }
// The top eight bits of an id (0x48 prop, 0xA5 / 0xA6 rock).
constexpr std::uint64_t solid_id_top8(std::uint64_t id) { return id >> 56; }

// round(v) half away from zero as a two's-complement integer; 0 for a value
// that is not finite or outside the 64-bit range, so a damaged coordinate never
// reaches an undefined conversion.
std::int64_t solid_round(double v);

}  // namespace kvo
