/*
 * Decides, for one cell of the tree grid, whether a tree stands there and with what kind, height,
 * position, turn and variant. tree_at_cell fills a Cell with hashed draws and with what the patch
 * and its road map report at the jittered place, then hands it to the rule function of the cell's
 * Koppen zone. That function answers with a Pick, where kind 0 means no tree, and a tree too near
 * a road is dropped afterwards. The code keeps no state between calls and does not look at
 * neighbouring trees.
 */
#include "nature/tree_placement.hpp"

#include <algorithm>

#include "map/road_map.hpp"
#include "model/climate_map.hpp"
#include "model/cover_class.hpp"
#include "util/noise.hpp"
#include "model/world_patch.hpp"
#include "nature/cell_hash.hpp"

namespace kvo {

namespace {

// Answer of a zone rule: a kind from 1 to 14, numbered as in TreeModel, with its height in metres,
// or kind 0 for no tree.
struct Pick {
    std::int32_t kind = 0;
    double height = 0.0;
};

constexpr Pick kNone{};

// What the zone rules read of one cell.
struct Cell {
    // Kept beside the position because the orchard rule in zone5 needs the parity of the indices.
    std::int32_t i = 0, j = 0;
    // Jittered place of the tree. The noise and patch lookups all use it, and zone5 may overwrite
    // it.
    double x = 0, z = 0;
    int c = 0;           // cover class at the tree's place
    bool e = false;      // at a forest edge
    bool T = false;      // tree cover or mangroves
    bool F = false;      // grass, cropland or wetland
    bool s = false;      // roadside place in built-up land
    // Stays 0 unless the cover is grass, wetland or built-up, so a rule for another cover must not
    // scale its limit by it.
    double r = 0;        // openness of the surroundings
    // l decides whether a tree stands at all, o which kind it is, g how tall it grows. They are
    // fixed per cell, so raising a limit on l adds trees without changing those already there.
    double l = 0, o = 0, g = 0;  // density, kind and size draws
    int K = 0;           // Koppen class

    // A height in the range a..b metres.
    double H(double a, double b) const { return a + (b - a) * g; }
    // Computed anew on each call, so the rules ask for it only in tree cover away from an edge.
    double D() const { return forest_density(x, z); }
    // Narrower than F: cropland is left out, so cropland away from an edge stays empty unless the
    // zone has its own cropland rule.
    bool grassy() const { return c == cover_class::grass || c == cover_class::wetland; }
};

// Also the fallback zone. The first matching block returns, so the order matters: edge cells of F
// cover are finished before the grassy rule, which therefore sees only ground away from edges.
Pick zone0(const Cell& k) {
    const double l = k.l, o = k.o;
    if (k.e && k.T) {
        // The comparison is strict, so a limit of 0 refuses even a draw of 0. The o limits that
        // follow are cumulative and must ascend: with evenly spread draws, 0.35, 0.78 and 0.93
        // give 35% kind 5, 43% kind 2, 15% kind 4 and 7% kind 1.
        if (!(l < 0.92)) return kNone;
        if (o < 0.35) return {5, k.H(2.5, 5.5)};
        if (o < 0.78) return {2, k.H(8, 16)};
        if (o < 0.93) return {4, k.H(8, 17)};
        return {1, k.H(8, 17)};
    }
    if (k.e && k.F) {
        if (!(l < 0.6)) return kNone;
        if (o < 0.72) return {5, k.H(1.5, 4.5)};
        if (o < 0.94) return {4, k.H(4, 10)};
        return {1, k.H(4, 10)};
    }
    if (!k.e && k.T) {
        if (!(l < 0.85)) return kNone;
        // Dense and thin forest read the same draw differently: o = 0.6 gives kind 1 above this
        // density and kind 2 otherwise.
        if (k.D() > 0.54) {
            if (o < 0.55) return {3, k.H(16, 32)};
            if (o < 0.87) return {1, k.H(16, 32)};
            return {4, k.H(12, 22)};
        }
        if (o < 0.68) return {2, k.H(14, 28)};
        if (o < 0.97) return {4, k.H(12, 22)};
        return {1, k.H(16, 32)};
    }
    // Must come before the built-up rules: s is set only on built-up cover, and their lower limits
    // would otherwise decide for roadside places too.
    if (k.s) {
        if (!(l < 0.5)) return kNone;
        return {o < 0.8 ? 2 : 4, k.H(6, 13)};
    }
    if (k.c == cover_class::built_up) {
        if (!(l < 0.06 * k.r + 0.006)) return kNone;
        return {o < 0.6 ? 2 : 4, k.H(8, 16)};
    }
    if (k.c == cover_class::built_up_mapped) {
        // Five times the limit of built_up: 0.03 at r = 0, rising to 0.33 at r = 1.
        if (!(l < 0.3 * k.r + 0.03)) return kNone;
        // Squaring g favours low trees. The range is 3 to 9 m, but g = 0.5 gives 4.5 m where a
        // linear draw would give 6 m.
        if (o < 0.55) return {2, 3 + 6 * k.g * k.g};
        if (o < 0.9) return {5, k.H(1.2, 2.6)};
        return {4, k.H(8, 15)};
    }
    if (k.grassy()) {
        // The cube keeps trees rare until the land is very open: r = 0.5 gives a limit of 0.0024,
        // r = 1 gives 0.01815, and r = 0 still leaves 0.00015 for a lone tree.
        if (!(l < 0.018 * (k.r * k.r * k.r) + 0.00015)) return kNone;
        if (o < 0.5) return {5, k.H(1.2, 3.0)};
        return {o < 0.75 ? 2 : 4, k.H(7, 16)};
    }
    if (k.c == cover_class::shrubs) {
        if (!(l < 0.5)) return kNone;
        if (o >= 0.85) return {4, k.H(6, 12)};
        return {5, k.H(1.5, 3.5)};
    }
    return kNone;
}

Pick zone1(const Cell& k) {
    const double l = k.l, o = k.o;
    if (k.e && k.F) {
        if (!(l < 0.6)) return kNone;
        if (o < 0.6) return {5, k.H(1.5, 4.5)};
        if (o < 0.8) return {8, k.H(6, 12)};
        return {6, k.H(5, 11)};
    }
    if (k.e && k.T) {
        if (!(l < 0.92)) return kNone;
        if (o < 0.3) return {5, k.H(2.5, 5.5)};
        if (o < 0.75) return {6, k.H(7, 16)};
        if (o < 0.9) return {8, k.H(8, 14)};
        return {2, k.H(7, 16)};
    }
    if (!k.e && k.T) {
        if (!(l < 0.85)) return kNone;
        if (k.D() > 0.6) {
            if (o < 0.8) return {3, k.H(14, 28)};
            return {6, k.H(10, 22)};
        }
        // Where this noise exceeds 0.72 the thinner forest turns into groves with 90% kind 8.
        // Elsewhere kind 8 gets only the last 5% of the picks.
        const double n = value_noise(k.x / 90, k.z / 90, 124);
        if (n > 0.72) {
            if (o >= 0.9) return {6, k.H(10, 22)};
            return {8, k.H(10, 18)};
        }
        if (o < 0.6) return {6, k.H(10, 22)};
        if (o < 0.85) return {2, k.H(14, 26)};
        if (o < 0.95) return {3, k.H(14, 28)};
        return {8, k.H(10, 18)};
    }
    if (k.s) {
        if (!(l < 0.5)) return kNone;
        return {o < 0.6 ? 6 : o < 0.85 ? 7 : 2, k.H(6, 12)};
    }
    if (k.c == cover_class::shrubs) {
        if (!(l < 0.5)) return kNone;
        if (o < 0.8) return {5, k.H(1.5, 3.5)};
        if (o < 0.92) return {8, k.H(4, 8)};
        return {6, k.H(5, 10)};
    }
    if (k.grassy()) {
        if (!(l < 0.018 * (k.r * k.r * k.r) + 0.00015)) return kNone;
        if (o < 0.45) return {5, k.H(1.2, 3.0)};
        if (o < 0.75) return {6, k.H(6, 14)};
        if (o < 0.9) return {7, k.H(5, 11)};
        return {8, k.H(5, 11)};
    }
    if (k.c == cover_class::built_up) {
        if (!(l < 0.06 * k.r + 0.006)) return kNone;
        if (o < 0.55) return {6, k.H(8, 16)};
        if (o < 0.8) return {7, k.H(6, 14)};
        return {2, k.H(8, 16)};
    }
    if (k.c == cover_class::built_up_mapped) {
        if (!(l < 0.3 * k.r + 0.03)) return kNone;
        if (o < 0.35) return {6, 3 + 6 * k.g * k.g};
        if (o < 0.55) return {7, k.H(3.5, 9)};
        if (o < 0.85) return {5, k.H(1.2, 2.6)};
        return {8, k.H(3.5, 9)};
    }
    return kNone;
}

Pick zone2(const Cell& k) {
    const double l = k.l, o = k.o;
    // BSh is drier: its marked thresholds are scaled down.
    const bool bsh = k.K == 6;
    // For class 6 a limit drops to 0.4 of its value: open edges from 0.4 to 0.16, shrubs from 0.45
    // to 0.18, cropland from 0.0015 to 0.0006. The tree cover, roadside and built-up rules do not
    // pass through it and are the same for both climates.
    const auto dry = [bsh](double v) { return bsh ? v * 0.4 : v; };
    if (k.e && k.F) {
        if (!(l < dry(0.4))) return kNone;
        if (o < 0.6) return {5, k.H(1.5, 4)};
        return {9, k.H(5, 10)};
    }
    if (k.e && k.T) {
        if (!(l < 0.85)) return kNone;
        if (o < 0.4) return {5, k.H(2, 5)};
        if (o < 0.9) return {9, k.H(6, 12)};
        return {7, k.H(6, 12)};
    }
    if (!k.e && k.T) {
        if (!(l < 0.75)) return kNone;
        if (o < 0.45) return {9, k.H(7, 13)};
        if (o < 0.75) return {2, k.H(9, 18)};
        if (o < 0.9) return {6, k.H(9, 18)};
        return {7, k.H(9, 18)};
    }
    if (k.s) {
        if (!(l < 0.5)) return kNone;
        return {o < 0.4 ? 7 : o < 0.7 ? 6 : 9, k.H(6, 12)};
    }
    if (k.c == cover_class::shrubs) {
        if (!(l < dry(0.45))) return kNone;
        if (o >= 0.7) return {9, k.H(3, 7)};
        return {5, k.H(1.2, 3.0)};
    }
    if (k.grassy()) {
        // The whole sum is scaled, not just the part with r: r = 0.5 gives 0.026, or 0.0104 for
        // class 6.
        if (!(l < dry(0.04 * k.r + 0.006))) return kNone;
        if (o < 0.65) return {9, k.H(5, 12)};
        if (o < 0.9) return {5, k.H(1.2, 3.0)};
        return {7, k.H(5, 12)};
    }
    if (k.c == cover_class::cropland) {
        if (!(l < dry(0.0015))) return kNone;
        return {9, k.H(6, 12)};
    }
    if (k.c == cover_class::built_up) {
        if (!(l < 0.06 * k.r + 0.006)) return kNone;
        return {o < 0.4 ? 6 : o < 0.75 ? 7 : 9, k.H(6, 14)};
    }
    if (k.c == cover_class::built_up_mapped) {
        if (!(l < 0.3 * k.r + 0.03)) return kNone;
        if (o < 0.3) return {7, k.H(3.5, 10)};
        if (o < 0.55) return {6, k.H(3.5, 10)};
        if (o < 0.85) return {5, k.H(1.2, 2.6)};
        return {9, k.H(3.5, 10)};
    }
    return kNone;
}

Pick zone3(const Cell& k) {
    const double l = k.l, o = k.o;
    if (k.e && k.F) {
        if (!(l < 0.7)) return kNone;
        if (o < 0.5) return {5, k.H(2, 5)};
        // Reached only with o >= 0.5, so the shares of all picks are 25% kind 7, 15% kind 8 and
        // 10% kind 6.
        return {o < 0.75 ? 7 : o < 0.9 ? 8 : 6, k.H(6, 14)};
    }
    if (k.e && k.T) {
        if (!(l < 0.95)) return kNone;
        if (o < 0.3) return {5, k.H(3, 6)};
        return {o < 0.65 ? 6 : o < 0.85 ? 7 : 8, k.H(8, 18)};
    }
    if (!k.e && k.T) {
        if (!(l < 0.85)) return kNone;
        // The tallest range of all the rules, kept to 14% of the picks. The limits below are
        // cumulative, so changing this one also changes the share of kind 6.
        if (o < 0.14) return {10, k.H(30, 45)};
        if (o < 0.62) return {6, k.H(15, 28)};
        if (o < 0.78) return {7, k.H(8, 18)};
        if (o < 0.84) return {8, k.H(10, 18)};
        return {5, k.H(3, 7)};
    }
    if (k.s) {
        if (!(l < 0.55)) return kNone;
        if (o < 0.5) return {7, k.H(7, 14)};
        if (o < 0.9) return {6, k.H(7, 14)};
        return {10, k.H(15, 25)};
    }
    if (k.c == cover_class::shrubs) {
        if (!(l < 0.6)) return kNone;
        if (o < 0.65) return {5, k.H(1.5, 4)};
        if (o < 0.85) return {7, k.H(4, 10)};
        return {6, k.H(4, 10)};
    }
    if (k.grassy()) {
        // Openness counts linearly here, so half-open land carries far more trees than in zone0: r
        // = 0.5 gives 0.017 against 0.0024.
        if (!(l < 0.03 * k.r + 0.002)) return kNone;
        if (o < 0.4) return {7, k.H(6, 15)};
        if (o < 0.7) return {6, k.H(6, 15)};
        if (o < 0.9) return {5, k.H(1.5, 3.5)};
        return {10, k.H(18, 30)};
    }
    if (k.c == cover_class::built_up) {
        if (!(l < 0.07 * k.r + 0.008)) return kNone;
        if (o < 0.45) return {7, k.H(7, 16)};
        if (o < 0.85) return {6, k.H(7, 16)};
        return {10, k.H(15, 28)};
    }
    if (k.c == cover_class::built_up_mapped) {
        if (!(l < 0.32 * k.r + 0.04)) return kNone;
        if (o < 0.4) return {7, k.H(4, 12)};
        if (o < 0.65) return {6, k.H(4, 12)};
        if (o < 0.92) return {5, k.H(1.2, 3.0)};
        return {8, k.H(4, 12)};
    }
    return kNone;
}

Pick zone4(const Cell& k) {
    const double l = k.l, o = k.o;
    const bool bwk = k.K == 5;  // cold desert; otherwise BWh
    // Ramps from 0 at noise 0.3 to 1 at noise 0.55, which gathers plants in patches with empty
    // ground between. As a lambda it costs a noise lookup only in the grassy and bare rules that
    // call it.
    const auto open_ground = [&k] {
        return std::min(1.0, std::max(0.0, (value_noise(k.x / 260, k.z / 260, 127) - 0.3) * 4));
    };
    if (k.e && k.T) {
        if (!(l < 0.85)) return kNone;
        if (o < 0.4) return {5, k.H(2, 5)};
        if (o < 0.85) return {bwk ? 2 : 7, k.H(6, 14)};
        return {bwk ? 2 : 6, k.H(6, 14)};
    }
    // Takes shrubs and bare ground as well as the F classes, so the later rules for these covers
    // see only cells away from an edge.
    if (k.e && (k.c == cover_class::shrubs || k.c == cover_class::grass || k.c == cover_class::cropland ||
                k.c == cover_class::bare || k.c == cover_class::wetland)) {
        if (!(l < 0.5)) return kNone;
        if (o < 0.7) return {5, k.H(1.5, 4)};
        return {bwk ? 2 : 7, k.H(4, 10)};
    }
    if (!k.e && k.T) {
        if (!(l < 0.8)) return kNone;
        if (bwk) {
            // Kind 5 is cut out of the middle first because its heights differ. The next line then
            // gives kind 2 below 0.7 and kind 3 only from 0.9 up.
            if (o >= 0.7 && o < 0.9) return {5, k.H(2, 5)};
            return {o < 0.7 ? 2 : 3, k.H(7, 18)};
        }
        if (o < 0.7) return {7, k.H(9, 20)};
        return {o < 0.85 ? 6 : 9, k.H(7, 18)};
    }
    if (k.s) {
        if (!(l < 0.5)) return kNone;
        if (bwk) return {o < 0.7 ? 2 : 3, k.H(6, 12)};
        if (o < 0.7) return {7, k.H(7, 15)};
        return {6, k.H(6, 12)};
    }
    if (k.c == cover_class::shrubs) {
        if (!(l < 0.3)) return kNone;
        if (!bwk && o > 0.95) return {9, k.H(3, 6)};
        return {5, k.H(0.8, 2.2)};
    }
    if (k.c == cover_class::built_up) {
        if (!(l < 0.06 * k.r + 0.006)) return kNone;
        if (bwk) return {o < 0.6 ? 2 : 3, k.H(6, 14)};
        if (o < 0.55) return {7, k.H(7, 16)};
        return {6, k.H(6, 14)};
    }
    if (k.c == cover_class::built_up_mapped) {
        if (!(l < 0.3 * k.r + 0.03)) return kNone;
        if (o < 0.4) return {5, k.H(1, 2.4)};
        if (bwk) return {o < 0.8 ? 2 : 3, k.H(4, 11)};
        return {o < 0.75 ? 7 : 6, k.H(4, 11)};
    }
    if (k.grassy()) {
        // With r = 1 and open_ground at 0.5 the limit is 0.18 * 0.5 = 0.09. Where open_ground is 0
        // nothing grows, however large r is.
        if (!(l < (0.1 * k.r + 0.08) * open_ground())) return kNone;
        return {5, k.H(0.6, 1.8)};
    }
    if (k.c == cover_class::bare) {
        if (!(l < 0.05 * open_ground())) return kNone;
        return {5, k.H(0.6, 1.8)};
    }
    if (k.c == cover_class::cropland) {
        if (bwk || !(l < 0.004)) return kNone;
        return {7, k.H(8, 16)};
    }
    return kNone;
}

// Takes the cell by non-const reference because the orchard rule moves the tree. tree_at_cell
// reads x and z back for its road test and its result.
Pick zone5(Cell& k) {
    const double l = k.l, o = k.o;
    if (k.e && k.F) {
        if (!(l < 0.55)) return kNone;
        if (o < 0.75) return {5, k.H(1.5, 4)};
        return {6, k.H(4, 9)};
    }
    if (k.e && k.T) {
        if (!(l < 0.85)) return kNone;
        if (o < 0.4) return {5, k.H(1.5, 4)};
        return {o < 0.8 ? 6 : o < 0.9 ? 13 : 11, k.H(5, 12)};
    }
    if (!k.e && k.T) {
        if (!(l < 0.82)) return kNone;
        if (k.D() > 0.56) {
            // Kind 13 is thinned by a second limit on l: a draw between 0.4 and 0.82 leaves the
            // cell empty instead of passing to another kind, so about half of this slice is kept.
            if (o < 0.5) return l <= 0.4 ? Pick{13, k.H(10, 20)} : kNone;
            if (o < 0.95) return {3, k.H(10, 20)};
            return {6, k.H(8, 16)};
        }
        if (o < 0.65) return {6, k.H(8, 16)};
        if (o < 0.8) return {2, k.H(10, 20)};
        if (o < 0.88) return l <= 0.4 ? Pick{13, k.H(10, 20)} : kNone;
        if (o < 0.93) return {11, k.H(10, 20)};
        return {5, k.H(2, 4.5)};
    }
    if (k.s) {
        if (!(l < 0.5)) return kNone;
        if (o < 0.25) return {13, k.H(10, 18)};
        if (o < 0.45) return {11, k.H(9, 18)};
        return {o < 0.75 ? 6 : o < 0.9 ? 7 : 2, k.H(6, 12)};
    }
    if (k.c == cover_class::shrubs) {
        if (!(l < 0.55)) return kNone;
        if (o < 0.85) return {5, k.H(1, 3)};
        if (o < 0.95) return {6, k.H(3, 8)};
        return {11, k.H(3, 8)};
    }
    if (k.grassy()) {
        if (!(l < 0.02 * (k.r * k.r * k.r) + 0.0006)) return kNone;
        if (o < 0.4) return {6, k.H(7, 15)};
        if (o < 0.65) return {13, k.H(7, 15)};
        if (o < 0.8) return {12, k.H(4, 7)};
        return {5, k.H(1.2, 3.0)};
    }
    if (k.c == cover_class::cropland) {
        // Noise above 0.56 marks whole areas as orchard. Cells that fail the row test there return
        // at once, so the sparse cropland rule below cannot fill the gaps between rows.
        if (value_noise(k.x / 250, k.z / 250, 128) > 0.56) {
            // Orchard rows: every other cell on both axes, at the cell centre.
            if ((k.i & 1) != 0 || (k.j & 1) != 0 || !(l < 0.93)) return kNone;
            // Drops the jitter so that the rows are straight: cells i = 4 and i = 6 put their
            // trees at 4.5 and 6.5 cells, exactly two cells apart.
            k.x = kTreeCell * (k.i + 0.5);
            k.z = kTreeCell * (k.j + 0.5);
            return {12, k.H(4, 6.5)};
        }
        if (!(l < 0.002)) return kNone;
        if (o >= 0.6) return {6, k.H(7, 13)};
        return {12, k.H(4, 7)};
    }
    if (k.c == cover_class::built_up) {
        if (!(l < 0.06 * k.r + 0.006)) return kNone;
        // Reached with o < 0.9, so kind 11 gets the slice from 0.75 to 0.9 and kind 12 the rest
        // above it.
        if (o < 0.9) return {o < 0.35 ? 6 : o < 0.6 ? 13 : o < 0.75 ? 7 : 11, k.H(7, 16)};
        return {12, k.H(4, 7)};
    }
    if (k.c == cover_class::built_up_mapped) {
        if (!(l < 0.3 * k.r + 0.03)) return kNone;
        if (o < 0.25) return {12, k.H(3, 6)};
        if (o < 0.4) return {11, k.H(4, 11)};
        if (o < 0.6) return {6, k.H(4, 11)};
        if (o < 0.7) return {7, k.H(4, 11)};
        return {5, k.H(1, 2.5)};
    }
    return kNone;
}

Pick zone6(const Cell& k) {
    const double l = k.l, o = k.o;
    if (k.e && k.F) {
        if (!(l < 0.5)) return kNone;
        if (o < 0.6) return {5, k.H(1, 3)};
        if (o < 0.85) return {2, k.H(6, 12)};
        return {14, k.H(14, 24)};
    }
    if (k.e && k.T) {
        if (!(l < 0.85)) return kNone;
        if (o < 0.35) return {5, k.H(1.5, 4)};
        if (o < 0.75) return {2, k.H(7, 15)};
        return {14, k.H(15, 26)};
    }
    if (!k.e && k.T) {
        if (!(l < 0.75)) return kNone;
        if (k.D() > 0.6) {
            if (o < 0.75) return {3, k.H(8, 18)};
            return {5, k.H(2, 4.5)};
        }
        if (o < 0.15) return {14, k.H(16, 28)};
        if (o < 0.8) return {2, k.H(8, 18)};
        return {5, k.H(2, 4.5)};
    }
    if (k.s) {
        if (!(l < 0.6)) return kNone;
        if (o < 0.3) return {14, k.H(14, 24)};
        return {o < 0.92 ? 2 : 3, k.H(6, 12)};
    }
    if (k.c == cover_class::shrubs) {
        if (!(l < 0.35)) return kNone;
        if (o >= 0.93) return {3, k.H(3, 6)};
        return {5, k.H(0.5, 1.8)};
    }
    if (k.grassy()) {
        // The square is gentler than the cube of zone0: r = 0.5 gives 0.0165 and r = 1 gives
        // 0.054. Of these picks 94% are kind 5, at most 1.4 m high.
        if (!(l < 0.05 * (k.r * k.r) + 0.004)) return kNone;
        if (o < 0.94) return {5, k.H(0.4, 1.4)};
        if (o < 0.98) return {2, k.H(5, 10)};
        return {14, k.H(12, 20)};
    }
    if (k.c == cover_class::cropland) {
        if (!(l < 0.0008)) return kNone;
        if (o >= 0.6) return {2, k.H(6, 12)};
        return {14, k.H(14, 24)};
    }
    if (k.c == cover_class::built_up) {
        if (!(l < 0.06 * k.r + 0.006)) return kNone;
        // The middle slice goes first because kind 14 is much taller. After it, the ternary gives
        // kind 2 below 0.75 and kind 3 from 0.9 up.
        if (o >= 0.75 && o < 0.9) return {14, k.H(14, 24)};
        return {o < 0.75 ? 2 : 3, k.H(7, 14)};
    }
    if (k.c == cover_class::built_up_mapped) {
        if (!(l < 0.3 * k.r + 0.03)) return kNone;
        // Skewed towards low trees like the squared draw in zone0, but over 3 to 8 m: g = 0.5
        // gives 4.25 m.
        if (o < 0.45) return {2, 3 + 5 * k.g * k.g};
        if (o < 0.55) return {14, k.H(12, 22)};
        return {5, k.H(1, 2.5)};
    }
    return kNone;
}

// Has no roadside or open-edge rule and does not use r. Cropland matches no block and stays empty.
Pick zone7(const Cell& k) {
    const double l = k.l, o = k.o;
    const auto open_ground = [&k] {
        // Ramps from 0 at noise 0.35 to 1 at noise 0.65. It varies over shorter distances than the
        // ramp in zone4, so the patches are smaller.
        return std::min(1.0, std::max(0.0, (value_noise(k.x / 120, k.z / 120, 127) - 0.35) / 0.3));
    };
    if (k.T) {
        // An edge thins the trees here, while in zone0 it raises the limit from 0.85 to 0.92.
        if (!(l < (k.e ? 0.25 : 0.4))) return kNone;
        if (o < 0.5) return {1, k.H(4, 10)};
        if (o < 0.8) return {4, k.H(3, 7)};
        return {5, k.H(0.8, 2.0)};
    }
    if (k.c == cover_class::shrubs) {
        if (!(l < 0.45 * open_ground())) return kNone;
        return {5, k.H(0.3, 1.0)};
    }
    if (k.c == cover_class::grass || k.c == cover_class::wetland || k.c == cover_class::moss) {
        if (!(l < 0.12 * open_ground())) return kNone;
        return {5, k.H(0.3, 1.0)};
    }
    if (k.c == cover_class::bare) {
        if (!(l < 0.02 * open_ground())) return kNone;
        return {5, k.H(0.3, 1.0)};
    }
    if (cover_class::built(k.c)) {
        if (!(l < 0.01)) return kNone;
        if (o < 0.6) return {4, k.H(3, 6)};
        return {5, k.H(0.8, 1.8)};
    }
    return kNone;
}

}  // namespace

// The same patch and indices give the same tree. The order of steps matters: the position must be
// known before the cover lookup, and the cover before the openness and roadside tests, which
// depend on it.
TreeCell tree_at_cell(const WorldPatch& patch, std::int32_t i, std::int32_t j) {
    Cell k;
    k.i = i;
    k.j = j;
    // The cell centre, moved by up to 2 m along each axis.
    k.x = kTreeCell * ((hash01(i, j, 1) - 0.5) * 0.8 + (i + 0.5));
    // Each draw has its own last argument to hash01, from 1 to 8. Sharing one would tie two
    // properties together, such as kind and height.
    k.z = kTreeCell * ((hash01(i, j, 2) - 0.5) * 0.8 + (j + 0.5));
    k.l = hash01(i, j, 3);
    k.o = hash01(i, j, 4);
    k.g = hash01(i, j, 5);

    // Starts at 0, so the cell counts as an edge only if cover_at writes a nonzero value.
    std::uint8_t edge = 0;
    k.c = patch.cover_at(k.x, k.z, &edge);
    k.e = edge != 0;
    k.T = cover_class::tree_cover(k.c);
    k.F = k.c == cover_class::grass || k.c == cover_class::cropland || k.c == cover_class::wetland;

    // Openness: 0 in dense surroundings, up to 1 in open land.
    if (k.c == cover_class::grass || cover_class::built(k.c) || k.c == cover_class::wetland) {
        // A smoothstep over noise 0.52 to 0.70, flat at both ends: noise 0.565 gives t = 0.25 and
        // r of about 0.16, noise 0.61 gives 0.5 for both.
        const double t = std::clamp((value_noise(k.x / 24, k.z / 24, 120) - 0.52) / 0.18, 0.0, 1.0);
        k.r = t * t * (3 - 2 * t);
        // Grass and wetland are also scaled by a broader noise, 0 at 0.48 and 1 at 0.63, so whole
        // stretches keep r = 0. Built-up land skips this.
        if (k.c == cover_class::grass || k.c == cover_class::wetland)
            k.r *= std::min(1.0, std::max(0.0, (value_noise(k.x / 190, k.z / 190, 123) - 0.48) / 0.15));
    }
    // May be null. Then s stays false and the road test after the zone rules is skipped.
    const RoadMap* roads = patch.roads.get();
    if (cover_class::built(k.c) && roads) {
        // The road map is asked with -z first and x second, unlike the patch lookups, which take x
        // and z.
        const int byte = roads->distance_at(-k.z, k.x);
        const int cls = roads->class_at(-k.z, k.x);
        // The band starts at 100, above the limit of 89 used for dropping trees below, so a
        // roadside place is not removed again. The noise leaves gaps along the road.
        k.s = byte >= 100 && byte <= 164 && road_class::paved_road(static_cast<std::uint8_t>(cls)) &&
              value_noise(k.x / 60, k.z / 60, 121) > 0.42;
    }

    // Only the low five bits are the class; zone2 and zone4 compare it with 6 and 5.
    k.K = patch.zone_at(k.x, k.z) & 31;
    Pick pick;
    // Zone 0 and any value not listed here use the rules of zone0.
    switch (tree_zone_of_koppen(k.K)) {
        case 1: pick = zone1(k); break;
        case 2: pick = zone2(k); break;
        case 3: pick = zone3(k); break;
        case 4: pick = zone4(k); break;
        case 5: pick = zone5(k); break;
        case 6: pick = zone6(k); break;
        case 7: pick = zone7(k); break;
        default: pick = zone0(k); break;
    }
    // No tree on the road or within about 0.95 m of its edge.
    if (pick.kind != 0 && roads && roads->distance_at(-k.z, k.x) <= 89) pick = kNone;

    // Position, yaw, extra and variant are filled even when there is no tree, so a caller must
    // test kind first.
    TreeCell out;
    out.kind = pick.kind;
    out.height = pick.kind != 0 ? pick.height : 0.0;
    out.x = k.x;
    out.z = k.z;
    out.yaw = kTwoPi * hash01(i, j, 6);
    out.extra = hash01(i, j, 7);
    // Truncation maps the draw to 0, 1 or 2: 0.5 gives 1.5 and so 1. The remainder turns a draw of
    // exactly 1 into 0 instead of the invalid variant 3.
    out.variant = static_cast<std::int32_t>(3 * hash01(i, j, 8)) % 3;
    return out;
}

}  // namespace kvo
