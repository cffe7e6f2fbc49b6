#pragma once
// The rock models document "zembrat/rocks": the twelve rock models as one JSON
// text for the viewer's scripts, written directly (fixed layout, no spaces),
// triangles in the viewer's axes (x east, y up, z south).
#include <string>

namespace kvo {

// The document; builds the rock library first if no one has. The same text
// in every process, independent of the locale.
std::string rock_models_json();

}  // namespace kvo
