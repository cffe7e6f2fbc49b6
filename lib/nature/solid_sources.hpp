#pragma once
// One consumer's view of the static solids of a region: a copy of its
// terrain, the seven solid sources (trees, houses, region buildings, power
// lines, structures, street props, rocks) and the state of one solid feed,
// that is, what this consumer has already been sent.
//
// A set belongs to one thread at a time and takes no lock; the region data
// its sources point to are immutable and shared.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/terrain.hpp"
#include "model/world_patch.hpp"
#include "nature/forest.hpp"
#include "nature/houses.hpp"
#include "nature/prop_solids.hpp"
#include "nature/rock_solids.hpp"
#include "structures/building_solids.hpp"
#include "structures/power_solids.hpp"
#include "structures/structure_solids.hpp"

namespace kvo {

// A region's terrain and its seven solid sources, in kind order (tree, house,
// building, pylon, structure, prop, rock): what every consumer of the static
// solids holds. The terrain comes first, as every source samples it.
struct SolidSourceSet {
    explicit SolidSourceSet(Terrain region_terrain) : terrain(std::move(region_terrain)) {}

    // Binds every source to the region's data (null: none); switches and
    // detail levels stay as they are.
    void set_data(const std::shared_ptr<const WorldPatch>& patch);
    // Element k - 1 is the source of kvo::SolidKind k.
    std::array<ISolidSource*, 7> sources();
    std::array<const ISolidSource*, 7> sources() const;
    // The sources' generations, in the same order.
    std::array<std::uint64_t, 7> generations() const;

    Terrain terrain;
    Forest forest;
    Houses houses;
    BuildingSolids buildings;
    PowerSolids power;
    StructureSolids structures;
    PropSolids props;
    RockSolids rocks;
};

// One object the receiver holds.
struct FeedEntry {
    std::uint64_t hash = 0;  // hash of the item text as last emitted or confirmed
    double north = 0;        // position, unrounded
    double east = 0;
    double radius = 0;
};

class SolidSources : public SolidSourceSet {
public:
    // A set without a region: empty terrain, trees at detail level 1 (library
    // built at the first use), every switch on, "clear" pending, seq 0.
    SolidSources();

    // Points the set at a region (null: none). The sources rebuild at their
    // next update; what was sent is kept, so unchanged objects of the new
    // region are not sent again. Throws std::invalid_argument (and changes
    // nothing) for an inconsistent height grid.
    void set_patch(std::shared_ptr<const WorldPatch> patch);

    // Tree detail level (0 none, 1 simple, 2 detailed); not clamped. A new
    // level forgets what was sent, as clear() does.
    void set_detail(std::int32_t level);

    // Switches houses, region buildings, structures and street props.
    void set_built(bool on);

    // Forgets what was sent: the next message carries "clear" and every
    // object and shape travels again.
    void clear();

    // Copies of the current solids of houses, buildings, structures, props
    // and rocks, in that order. Updates nothing.
    std::vector<SolidObject> collect() const;

    // Brings every source up to date around (north, east, down) and returns
    // the feed messages, in sending order; empty when nothing changed.
    std::vector<std::string> update(const Vec3& centre, double radius);

    std::uint8_t built = 1;
    std::uint8_t clear_pending = 1;
    std::uint64_t seq = 0;
    std::map<std::string, std::uint8_t> shapes_sent;
    std::map<std::uint64_t, FeedEntry> sent;

private:
    // What the last update that made every item found: the sources' state
    // then, and every object with its entry and the shape keys the items
    // name. While no source has rebuilt since, the items would come out the
    // same again, so an update only compares what was sent and applies the
    // removal rule, without making a single item.
    struct FeedMemo {
        bool valid = false;
        bool usable = false;
        std::array<std::uint64_t, 7> generations{};
        std::int32_t level = 0;
        const void* library = nullptr;
        std::vector<std::pair<std::uint64_t, FeedEntry>> current;  // ascending ids
        std::vector<std::string> keys;
    };

    // The update without making items, or false when the memo does not fit
    // the set's state (then nothing has changed).
    bool update_unchanged(const Vec3& centre, double radius, bool usable, std::vector<std::string>& out);

    // 1 after an update whose centre was unusable: the sources were not
    // asked and count as empty until the next usable centre.
    std::uint8_t off_map_ = 0;
    FeedMemo memo_;
};

// The terrain of a set without a region: centre (0, 0), step 1, no nodes.
Terrain empty_terrain();

// True for a centre the sources can search around: finite north and east
// within 1e8 m of the region origin, and a radius that is not NaN or infinite.
bool solid_centre_usable(const Vec3& centre, double radius);

}  // namespace kvo
