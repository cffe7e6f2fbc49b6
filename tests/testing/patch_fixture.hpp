#pragma once
// Regions and far grounds for the region-store tests and the benchmark: a
// flat region of the loader's shape and a usable far ground.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "model/far_ground.hpp"
#include "util/noise.hpp"
#include "model/world_patch.hpp"

namespace svctest {

// A flat region of the loader's shape (641 nodes 15 m apart) at the lattice
// point nearest to (north, east).
inline kvo::WorldPatch flat_region(double north, double east, double down = -400.0) {
    kvo::WorldPatch r{};
    r.n0 = kvo::snap_to_chunk(north);
    r.e0 = kvo::snap_to_chunk(east);
    r.step = 15.0;
    r.size = 641;
    r.down.assign(641u * 641u, down);
    return r;
}

// A usable far ground from far chunk (i0, j0): heights that vary with the
// node, so that its chunks differ.
inline std::shared_ptr<const kvo::FarGround> far_ground(std::int32_t i0, std::int32_t j0, bool valid = true) {
    auto far = std::make_shared<kvo::FarGround>();
    far->i0 = i0;
    far->j0 = j0;
    far->size = kvo::far_nodes;
    const std::size_t n = static_cast<std::size_t>(kvo::far_nodes) * kvo::far_nodes;
    far->heights.resize(n);
    for (std::size_t k = 0; k < n; ++k) far->heights[k] = -300.0f - static_cast<float>(k % 997) * 0.25f;
    far->cover.assign(n, 10);
    far->valid = valid;
    return far;
}

}  // namespace svctest
