#pragma once
// The bytes the test program holds through operator new, and their peak, so
// a test can bound what one call costs in memory. Counts every thread.
#include <cstdint>

namespace hostfix::alloc {

// Bytes held now.
std::int64_t held();
// The most held since the last reset_peak (or the start).
std::int64_t peak();
// Starts a new peak at what is held now.
void reset_peak();

}  // namespace hostfix::alloc
