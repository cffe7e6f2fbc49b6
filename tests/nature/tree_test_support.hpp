#pragma once
// Helpers shared by the tree tests.
#include "nature/tree_toolkit.hpp"

namespace tree_test {

// Number of next() calls that take `from` to `to`, or -1 within the cap.
inline long draws_between(kvo::TreeRng from, const kvo::TreeRng& to, long cap = 200000) {
    for (long n = 0; n <= cap; ++n) {
        if (from == to) return n;
        from.next();
    }
    return -1;
}

}  // namespace tree_test
