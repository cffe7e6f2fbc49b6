#pragma once
// The vector-tile writer under the names the tests use.
#include "model/vector_tile_writer.hpp"

namespace zwtest {

using kvo::mvt::cmd;
using kvo::mvt::GeomWriter;
using kvo::mvt::LayerWriter;
using kvo::mvt::Pb;
using kvo::mvt::tile_of;
using kvo::mvt::vbool;
using kvo::mvt::vdouble;
using kvo::mvt::vfloat;
using kvo::mvt::vint;
using kvo::mvt::vsint;
using kvo::mvt::vstr;
using kvo::mvt::vuint;
using kvo::mvt::zz;

}  // namespace zwtest
