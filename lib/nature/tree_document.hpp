#pragma once
// The tree models document "zembrat/trees": both tree model libraries as one
// compact JSON text (sorted keys, no spaces) for the viewer's scripts, with the
// constants the drawing shares with the world.
#include <string>

namespace kvo {

// Builds both libraries anew and writes the document. Pure: the same bytes on
// every call, thread and process.
std::string tree_models_json();

namespace tree_document {

// round(v * 10000) / 10000, halves away from zero.
double round4(double v);

// Appends v in the shortest text that reads back as the same double, laid out
// as Python writes floats: fixed notation with ".0" for whole numbers, and
// exponent notation below 1e-4 or from 1e16 on. Independent of the locale.
void append_number(std::string& out, double v);

}  // namespace tree_document

}  // namespace kvo
