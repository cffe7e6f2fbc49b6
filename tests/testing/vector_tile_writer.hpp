#pragma once
// The vector-tile writer under the names the tests use.
#include "model/vector_tile_writer.hpp"

namespace zwtest {

using namespace kvo::mvt;

}  // namespace zwtest
