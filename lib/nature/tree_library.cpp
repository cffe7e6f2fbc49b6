/*
 * Builds the tree models at two levels of detail. Level 1 gives one model of unit height per kind,
 * put together from a table of frustums and ellipsoids; level 2 gives three models 20 high per
 * kind, grown by a freshly seeded TreeBuilder whose branches and cards are then moved into the
 * model. Either way build_geometry runs last, once the model's parts are filled in. The list is
 * ordered by kind and then by variant, and tree_model_index computes positions from that same
 * order, so the two must change together.
 */
#include "nature/tree_library.hpp"

#include <algorithm>
#include <cmath>

#include "nature/tree_kinds.hpp"
#include "nature/tree_toolkit.hpp"

namespace kvo {

namespace {

using tree_kinds::kPi;
using tree_kinds::kTwoPi;

struct PrimRow {
    std::int32_t kind;
    TreePrim prim;
};

TreePrim frustum(double y0, double y1, double r0, double r1, int sides, double crown, bool foliage, bool capped,
                 double trunk) {
    TreePrim p;
    p.shape = 0;
    p.y0 = y0;
    p.r0 = r0;
    p.y1 = y1;
    p.r1 = r1;
    p.sides = sides;
    p.rings = 0;
    p.crown_param = crown;
    p.foliage = foliage ? 1 : 0;
    p.capped = capped ? 1 : 0;
    p.trunk_param = trunk;
    return p;
}

TreePrim trunk(double y1, double r0, double r1, int sides, double trunk_param) {
    return frustum(0, y1, r0, r1, sides, 0, false, false, trunk_param);
}

TreePrim cone(double y0, double y1, double r0, double r1, int sides, bool capped) {
    return frustum(y0, y1, r0, r1, sides, 0, true, capped, 0);
}

// y0 holds the centre height and r1 the half height, with y1 left at 0, so the top is y0 + r1:
// 0.62 + 0.38 = 1.0 for kind 2. Code that wants the top must check shape first, as simple_model
// does.
TreePrim ellipsoid(double c, double r, double h, int sides, int rings, double crown) {
    TreePrim p;
    p.shape = 1;
    p.y0 = c;
    p.r0 = r;
    p.y1 = 0;
    p.r1 = h;
    p.sides = sides;
    p.rings = rings;
    p.crown_param = crown;
    p.foliage = 1;
    p.capped = 0;
    p.trunk_param = 0;
    return p;
}

// The primitives of the simple models, in drawing order per kind.
const std::vector<PrimRow>& simple_prims() {
    static const std::vector<PrimRow> rows = {
        {1, trunk(0.3, 0.018, 0.012, 6, 0)},
        {1, cone(0.1, 0.45, 0.2, 0, 9, true)},
        {1, cone(0.3, 0.65, 0.16, 0, 9, true)},
        {1, cone(0.5, 0.84, 0.12, 0, 8, true)},
        {1, cone(0.7, 1.0, 0.07, 0, 7, true)},
        {2, trunk(0.5, 0.025, 0.015, 6, 0)},
        {2, ellipsoid(0.62, 0.3, 0.38, 7, 10, 0)},
        {3, trunk(0.85, 0.022, 0.012, 6, 0.5)},
        {3, ellipsoid(0.82, 0.17, 0.11, 5, 9, 1.3)},
        {3, ellipsoid(0.93, 0.11, 0.07, 4, 8, 2.1)},
        {4, trunk(0.55, 0.016, 0.01, 6, 1.0)},
        {4, ellipsoid(0.66, 0.15, 0.34, 7, 9, 0.7)},
        {5, trunk(0.5, 0.03, 0.015, 5, 0)},
        {5, ellipsoid(0.42, 0.46, 0.42, 6, 10, 0.4)},
        {5, ellipsoid(0.7, 0.3, 0.28, 5, 9, 2.4)},
        {6, trunk(0.3, 0.03, 0.022, 6, 0)},
        {6, ellipsoid(0.58, 0.42, 0.32, 7, 11, 0.9)},
        {6, ellipsoid(0.8, 0.28, 0.18, 5, 9, 2.7)},
        {7, trunk(0.88, 0.018, 0.015, 6, 0.3)},
        {7, ellipsoid(0.86, 0.3, 0.1, 4, 12, 1.7)},
        {8, trunk(0.4, 0.02, 0.012, 5, 0.6)},
        {8, ellipsoid(0.55, 0.2, 0.45, 8, 9, 3.1)},
        {9, trunk(0.62, 0.025, 0.015, 6, 0)},
        {9, ellipsoid(0.8, 0.62, 0.13, 4, 14, 0.6)},
        {10, trunk(0.72, 0.03, 0.018, 7, 0.8)},
        {10, ellipsoid(0.8, 0.3, 0.17, 6, 12, 1.9)},
        {10, ellipsoid(0.9, 0.2, 0.1, 5, 10, 0.4)},
        {11, trunk(0.06, 0.012, 0.01, 5, 0)},
        {11, cone(0.03, 0.35, 0.05, 0.1, 8, false)},
        {11, cone(0.35, 1.0, 0.1, 0, 8, true)},
        {12, trunk(0.3, 0.055, 0.04, 6, 0)},
        {12, ellipsoid(0.62, 0.42, 0.26, 6, 11, 1.1)},
        {12, ellipsoid(0.78, 0.28, 0.15, 5, 9, 2.2)},
        {13, trunk(0.84, 0.02, 0.014, 6, 0.5)},
        {13, ellipsoid(0.87, 0.4, 0.1, 4, 14, 0.9)},
        {14, trunk(0.12, 0.015, 0.012, 5, 0)},
        {14, ellipsoid(0.56, 0.11, 0.44, 8, 8, 1.4)},
    };
    return rows;
}

TreeModel simple_model(std::int32_t kind) {
    TreeModel m;
    m.kind = kind;
    m.variant = 0;
    m.unit_height = 1.0;
    for (const PrimRow& row : simple_prims())
        if (row.kind == kind) m.prims.push_back(row.prim);
    double top = 0;
    for (const TreePrim& p : m.prims)
        if (p.foliage) top = std::max(top, p.shape == 1 ? p.y0 + p.r1 : p.y1);
    // The trunk runs on into the crown, so that solids and drawings meet it there.
    const double f = kind == 1 ? 0.85 : 0.75;
    for (const TreePrim& p : m.prims) {
        if (p.foliage || p.shape != 0) continue;
        TreeBranch br;
        br.points = {{0, p.y0, 0}, {0, p.y1, 0}};
        br.radii = {p.r0, p.r1};
        // For kind 1 the crown top is 1.0 and f is 0.85, so the trunk that ends at 0.3 gains a
        // point at 0.85 with radius 0.012 / 3 = 0.004. The trunk of kind 13 ends at 0.84, already
        // above 0.75 * 0.97 = 0.7275, and gains none.
        if (f * top > p.y1) {
            br.points.push_back({0, f * top, 0});
            br.radii.push_back(p.r1 / 3);
        }
        br.fine = 0;
        br.parent = -1;
        m.branches.push_back(std::move(br));
    }
    m.build_geometry();
    return m;
}

TreeModel detailed_model(std::int32_t kind, int variant) {
    TreeBuilder b;
    // Seeding from kind and variant alone makes the draws repeat on each build; kind 9, variant 2
    // gives 9000 + 34 + 3 = 9037. The variant adds at most 34, so no two models in the library
    // share a seed.
    b.rng.seed(1000ull * static_cast<std::uint64_t>(kind) + 17ull * static_cast<std::uint64_t>(variant) + 3);
    b.grow_kind(kind, variant);
    TreeModel m;
    m.kind = kind;
    m.variant = variant;
    m.unit_height = 20.0;
    m.branches = std::move(b.branches);
    m.cards = std::move(b.cards);
    m.build_geometry();
    return m;
}

// A unit vector on the sphere from the two draws already taken.
TreeVec sphere_dir(double m, double angle) {
    const double w = std::sqrt(std::max(0.0, 1 - m * m));
    return {w * std::cos(angle), m, w * std::sin(angle)};
}

}  // namespace

// Returns false for a kind outside 1 to 14 and leaves the builder as it was. Kinds 1 and 3 take no
// variant, so their three models differ through the seed alone.
bool TreeBuilder::grow_kind(std::int32_t kind, int variant) {
    switch (kind) {
        case 1: grow_kind1(); return true;
        case 2: grow_kind2_4(0, variant); return true;
        case 3: grow_kind3(); return true;
        case 4: grow_kind2_4(1, variant); return true;
        case 5: grow_kind5(variant); return true;
        case 6: grow_kind6(variant); return true;
        case 7: grow_kind7(variant); return true;
        case 8: grow_kind8(variant); return true;
        case 9: grow_kind9(variant); return true;
        case 10: grow_kind10(variant); return true;
        case 11: grow_kind11(variant); return true;
        case 12: grow_kind12(variant); return true;
        case 13: grow_kind13(variant); return true;
        case 14: grow_kind14(variant); return true;
        default: return false;
    }
}

// A clump of separate leaning stems with 18 cards each, filled in here directly instead of through
// add_card. A variant outside 0 to 2 uses the first entry of both tables.
void TreeBuilder::grow_kind8(int variant) {
    static const double kClumpRadius[3] = {1.4, 1.4, 2.2};
    static const int kStems[3] = {28, 36, 24};
    const int v = variant >= 0 && variant <= 2 ? variant : 0;
    const double R = kClumpRadius[v];
    for (int s = 0; s < kStems[v]; ++s) {
        const double a = kTwoPi * rng.unit();
        // The square root spreads the stem feet evenly over the disc; without it they would crowd
        // towards the middle.
        const double r = R * std::sqrt(rng.unit());
        const double tilt_deg = 6 + 10 * rng.unit();
        const double tilt_add = 0.06 * rng.unit();
        const double t = tilt_deg * (r / R) * kPi / 180 + tilt_add;
        const double L = 15.5 + 4.5 * rng.unit();
        const double ca = std::cos(a), sa = std::sin(a);
        TreeVec d = normalize_or_zero({ca * std::sin(t), std::cos(t), sa * std::sin(t)});
        TreeVec p{r * ca, -0.3, r * sa};
        std::vector<TreeVec> stem;
        stem.reserve(7);
        // Each step bends the stem a little further outward.
        for (int k = 0; k <= 6; ++k) {
            stem.push_back(p);
            // The bend grows from 0.03 at k = 0 to 0.15 at k = 4, the last one that moves a stored
            // point. The product starts from a double and runs left to right, so k * k / 6 is not
            // an integer division.
            const double c = 0.03 + 0.045 * k * k / 6;
            const TreeVec next = normalize_or_zero(d + c * TreeVec{ca, 0, sa});
            p = p + (L / 6) * d;
            d = next;
        }
        add_branch(stem, 0.09, 0.03, -1);

        for (int l = 0; l < 18; ++l) {
            // Runs from 1.5 to 6 along the seven-point stem, so the lowest quarter stays bare, and
            // the square root crowds cards towards the top. For l = 9 and a draw of 0, sv is about
            // 4.68, so i = 4 and f = 0.68.
            const double sv = 6 * (0.75 * std::sqrt((rng.unit() + l) / 18) + 0.25);
            const int i = std::min(static_cast<int>(sv), 5);
            const double f = sv - i;
            const TreeVec q = stem[i] + f * (stem[i + 1] - stem[i]);

            // The two draws are named one at a time because C++ leaves the evaluation order of
            // function arguments open; inside the sphere_dir call they could swap between
            // compilers.
            const double m1 = 2 * rng.unit() - 1;
            const double phi = kTwoPi * rng.unit();
            const TreeVec c = q + 0.9 * sphere_dir(m1, phi);

            const double m2 = 2 * rng.unit() - 1;
            const double psi = kTwoPi * rng.unit();
            const double w2 = std::sqrt(std::max(0.0, 1 - m2 * m2));
            // Outward from the clump axis with a random turn.
            const TreeVec o = normalize_or_zero({0.6 * w2 * std::cos(psi) + c.x, 0.6 * m2, 0.6 * w2 * std::sin(psi) + c.z});

            const double size = 2.2 + (3.0 - 2.2) * rng.unit();

            const double m3 = 2 * rng.unit() - 1;
            const double chi = kTwoPi * rng.unit();
            const TreeVec s3 = sphere_dir(m3, chi);

            TreeCard card;
            card.normal = normalize_or_zero(o + TreeVec{0, 0.4, 0} + 0.3 * s3);
            const TreeVec hint = normalize_or_zero(0.5 * o + TreeVec{0, -0.85, 0});
            // Takes away the part of hint that runs along the normal, so the axis lies in the
            // card's plane. If the two are parallel nothing is left, and the length test below
            // catches that.
            card.axis = normalize_or_zero(hint - dot(hint, card.normal) * card.normal);
            // Same fallback as add_card: normal x (1, 0, 0).
            if (length(card.axis) < 0.5) card.axis = normalize_or_zero({0, card.normal.z, -card.normal.y});
            card.out = normalize_or_zero(o + TreeVec{0, 0.5, 0});
            card.center = c;
            card.size = size;
            cards.push_back(card);
        }
    }
}

// A level other than 1 or 2 gives an empty list.
std::vector<TreeModel> build_tree_library(std::int32_t level) {
    std::vector<TreeModel> lib;
    if (level == 1) {
        lib.reserve(14);
        for (std::int32_t kind = 1; kind <= 14; ++kind) lib.push_back(simple_model(kind));
    } else if (level == 2) {
        lib.reserve(42);
        for (std::int32_t kind = 1; kind <= 14; ++kind)
            for (int variant = 0; variant <= 2; ++variant) lib.push_back(detailed_model(kind, variant));
    }
    return lib;
}

// At level 2, kind 3 with variant 2 gives 9 + 2 - 3 = 8, and kind 14 with variant 2 gives 41, the
// last of 42. The unsigned sums wrap on odd input where signed ones could overflow; a usable index
// needs a kind from 1 to 14 and, at level 2, a variant from 0 to 2.
std::int32_t tree_model_index(std::int32_t level, std::int32_t kind, std::int32_t variant) {
    const auto k = static_cast<std::uint32_t>(kind);
    const auto v = static_cast<std::uint32_t>(variant);
    const std::uint32_t i = level == 2 ? k * 3u + v - 3u : k - 1u;
    return static_cast<std::int32_t>(i);
}

std::pair<double, double> foliage_of_kind(std::int32_t kind) {
    switch (kind) {
        case 1: return {1.2, 200};
        case 2: return {0.6, 80};
        case 3: return {0.8, 100};
        case 4: return {0.4, 50};
        case 5: return {1.0, 180};
        case 6: return {0.9, 110};
        case 7: return {0.3, 30};
        case 8: return {0.7, 140};
        case 9: return {0.35, 160};
        case 10: return {0.8, 90};
        case 11: return {1.3, 200};
        case 12: return {0.45, 90};
        case 13: return {0.8, 100};
        case 14: return {0.6, 70};
        default: return {0, 0};
    }
}

}  // namespace kvo
