#pragma once
// Everything engine-facing that the viewer uses, in one header. The viewer
// includes the engine only through this file, so that it is the one place
// to change for a build against another engine binding (ZW_ENGINE).
#include "engine/binding.hpp"
#include "engine/class_db.hpp"
#include "engine/gdextension.hpp"
#include "engine/json.hpp"
#include "engine/math.hpp"
#include "engine/object.hpp"
#include "engine/string.hpp"
#include "engine/utility_functions.hpp"
#include "engine/variant.hpp"
