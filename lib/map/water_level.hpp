#pragma once
// Water levelling of a built region: `kvo::WorldPatch::level_water` (declared
// with the region record) makes every water body of the cover grid lie level
// (the sea at sea level, small still water flat, rivers and large lakes on a
// fitted surface) and shapes the banks around it. Include this header to
// call it with a vector map.
#include "map/vector_map.hpp"
#include "model/world_patch.hpp"
