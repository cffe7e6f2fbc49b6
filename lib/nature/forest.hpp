#pragma once
// The solid source of the trees: around a centre, the tree of every 5 m cell
// in reach, its model of the current detail level scaled to the tree's height,
// turned by its yaw and stood on the terrain, as capsules and branches.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "model/world_patch.hpp"
#include "nature/tree_model.hpp"
#include "structures/solid_source.hpp"

namespace kvo {

// One placed tree.
struct TreeInstance {
    std::int32_t i = 0;  // tree grid cell
    std::int32_t j = 0;
    std::int32_t kind = 0;              // 1..14
    const TreeModel* model = nullptr;  // inside the Forest's library
    double north = 0;    // foot of the tree
    double east = 0;
    double base = 0;     // down coordinate of the model origin (below the ground)
    double cos_yaw = 1;
    double sin_yaw = 0;
    double vscale = 1;   // tree height / model unit height
    double hscale = 1;   // vscale, widened 1.3 times for bushes
    double radius = 0;   // model radius * hscale
    double top = 0;      // model height * vscale

    // Model point (x east, y up, z south) to region point (north, east, down).
    Vec3 to_world(const TreeVec& m) const;
    // The inverse.
    TreeVec to_model(const Vec3& p) const;
};

// Horizontal widening of bushes (kind 5) relative to their height scale.
inline constexpr double kBushWiden = 1.3;

class Forest : public SolidSourceBase<WorldPatch> {
public:
    std::int32_t level = 1;          // 0 none, 1 simple, 2 detailed models
    std::vector<TreeModel> library;  // the models of `level`
    std::uint8_t library_built = 0;  // 1 once `library` belongs to `level`
    std::vector<TreeInstance> trees; // one per solid

    // Selects the detail level: a new level rebuilds the library, empties the
    // solids, raises the generation and makes the next update rebuild.
    void set_detail(std::int32_t new_level);

    // Builds the library at the first call; rebuilds when first asked, when
    // the centre moved 2 m or more, or when the radius grew (the generation
    // rises at every rebuild).
    void update(const Vec3& centre, const Terrain& terrain, double radius) override;
    void invalidate() override { valid_ = 0; }
    // Capsules of the model's part cell at the point; empty outside the part grid.
    std::span<const std::uint32_t> parts_at(std::uint64_t index, const Vec3& point) const override;
    // (density, twigs) of the kind where the model's foliage voxel is leafy, else (0, 0).
    std::pair<double, double> foliage_at(std::uint64_t index, const Vec3& point) const override;
};

// The id of the tree in cell (i, j): (i mod 2^32) * 2^32 + (j mod 2^32).
constexpr std::uint64_t tree_solid_id(std::int32_t i, std::int32_t j) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(i)) << 32) | static_cast<std::uint32_t>(j);
}

}  // namespace kvo
