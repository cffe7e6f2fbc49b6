// Kinds standing on one tall single trunk: the spindles 11 and 14, whorls of
// short rising twigs, and kind 3, a clean trunk with a compact high crown.
#include <cmath>

#include "nature/tree_kinds.hpp"

namespace kvo {

using namespace tree_kinds;

// Walks up the trunk line setting whorls of three rising twigs with three cards each, then closes
// the tip with four cards. Variant 1 is wider; variant 2 leans more and varies more from whorl to
// whorl.
void TreeBuilder::grow_kind11(int variant) {
    const double lean = variant == 2 ? 0.6 : 0.12;
    const double S = variant == 1 ? 2.2 : 1.75;
    add_trunk(19.7, 0.24, 0.04, lean, 10);
    const TreeVec T = trunk_top(*this);
    double A = kTwoPi * rng.unit();
    double h = 1;
    while (h < 19.6) {
        // t stays between about 0.016 and 0.98 for the heights the loop allows, so the sine is
        // positive and its fractional power is defined. The profile peaks where pow(t, 0.62) is
        // 0.5, at t = 0.33 or h = 7, roughly.
        const double t = (h - 0.7) / 19.3;
        const double P = std::pow(std::sin(kPi * std::pow(t, 0.62)), 0.7);
        A += kSpiral;
        const double u = rng.unit();
        // One draw serves both cases, so the choice of range does not shift the draws that follow.
        const double f = variant == 2 ? 0.75 + (1.15 - 0.75) * u : 0.9 + (1.05 - 0.9) * u;
        const double o = f * (P * S + 0.15);
        for (int j = 0; j < 3; ++j) {
            const double theta = (0.6 * rng.unit() - 0.3) + (j * kTwoPi / 3 + A);
            const double ct = std::cos(theta), st = std::sin(theta);
            const TreeVec B = on_trunk_line(T, h, 20);
            const TreeVec E = B + TreeVec{o * ct, 1.4 * o, o * st};
            add_fine_branch({B, E}, 0.035, 0.01, 0);
            for (int i = 0; i < 3; ++i) {
                // The cards sit near 0.35, 0.65 and 0.95 of the twig, give or take 0.08, so the
                // last may reach just past the end.
                const double s = (0.16 * rng.unit() - 0.08) + (0.3 * i + 0.35);
                const TreeVec q1 = rng.on_sphere();
                const TreeVec q2 = rng.on_sphere();
                const TreeVec q3 = rng.on_sphere();
                add_card(B + s * (E - B) + 0.15 * q1, normalize_or_zero(TreeVec{0, 1, 0} + 0.25 * q3),
                         normalize_or_zero(TreeVec{ct, 0, st} + 0.35 * q2), normalize_or_zero({ct, 0.3, st}),
                         0.45 * o / S + 0.75);
            }
        }
        h += 0.42 + (0.58 - 0.42) * rng.unit();
    }
    for (int i = 0; i < 4; ++i)
        add_card({T.x, T.y - 0.3 - 0.25 * i, T.z}, {0, 1, 0}, {std::cos(0.8 * i), 0, std::sin(0.8 * i)}, {0, 1, 0},
                 0.55);
}

// Built like kind 11, but the whorls start higher, at 2.2, stand further apart and carry larger
// cards.
void TreeBuilder::grow_kind14(int variant) {
    const double S = variant == 1 ? 2.4 : 2.0;
    add_trunk(19.4, 0.3, 0.05, 0.2, 10);
    const TreeVec T = trunk_top(*this);
    double A = kTwoPi * rng.unit();
    double h = 2.2;
    while (h < 19.5) {
        const double t = (h - 1.8) / 18.2;
        // Widest where pow(t, 0.85) is 0.5, at about t = 0.44 or h = 9.9, so this spindle bulges
        // higher up than kind 11.
        const double P = std::pow(std::sin(kPi * std::pow(t, 0.85)), 0.55);
        double o = (0.85 + (1.1 - 0.85) * rng.unit()) * (P * S + 0.2);
        // The && means that only variant 2 spends this extra draw. About 15% of its whorls come
        // out 1.6 times as long, with the three twigs stretched together because o is set once per
        // whorl.
        if (variant == 2 && rng.unit() < 0.15) o = 1.6 * o;
        A += kSpiral;
        for (int j = 0; j < 3; ++j) {
            const double theta = (0.6 * rng.unit() - 0.3) + (j * kTwoPi / 3 + A);
            const double ct = std::cos(theta), st = std::sin(theta);
            const TreeVec B = on_trunk_line(T, h, 20);
            const TreeVec E = B + TreeVec{o * ct, 1.6 * o, o * st};
            add_fine_branch({B, E}, 0.045, 0.012, 0);
            for (int i = 0; i < 3; ++i) {
                const TreeVec q1 = rng.on_sphere();
                const double s = (0.16 * rng.unit() - 0.08) + (0.28 * i + 0.4);
                const TreeVec q2 = rng.on_sphere();
                const TreeVec q3 = rng.on_sphere();
                add_card(B + s * (E - B) + 0.25 * q1, normalize_or_zero(TreeVec{0, 1, 0} + 0.4 * q3),
                         normalize_or_zero(TreeVec{ct, 0, st} + 0.5 * q2), normalize_or_zero({ct, 0.3, st}),
                         0.5 * o / S + 1);
            }
        }
        h += 0.55 + (0.75 - 0.55) * rng.unit();
    }
    for (int i = 0; i < 6; ++i) {
        const TreeVec q = rng.on_sphere();
        const double x = T.x + 0.8 * rng.unit() - 0.4;
        const double z = T.z + 0.8 * rng.unit() - 0.4;
        add_card({x, T.y - 0.3 - 0.3 * i, z}, {0, 1, 0}, q, {0, 1, 0}, 0.9);
    }
}

// A trunk bare up to 11, then limbs in a rising spiral with 24 cards each, and 18 loose cards
// scattered around the trunk top.
void TreeBuilder::grow_kind3() {
    add_trunk(19, 0.3, 0.07, 0.9, 9);
    const TreeVec T = trunk_top(*this);
    const int n = rng.uniform_int(12, 15);
    for (int b = 0; b < n; ++b) {
        // Divides 11 to 18.4 into n slices and keeps each limb 0.1 of a slice away from the edges,
        // so the limbs rise in order and no two share a height. For n = 12 the first lies between
        // about 11.06 and 11.56.
        const double c = 11 + ((0.8 * rng.unit() + 0.1 + b) / n) * (18.4 - 11);
        const double psi = 0.8 * rng.unit() - 0.4 + kSpiral * b;
        // Limbs above 16 m shorten linearly towards 0.55 of their length at 18.4 m.
        const double k = c > 16 ? 1 - (1 - 0.55) * (c - 16) / 2.4 : 1.0;
        const double L = (2.6 + (3.5 - 2.6) * rng.unit()) * k;
        const double cp = std::cos(psi), sp = std::sin(psi);
        const TreeVec B = on_trunk_line(T, c, 19);
        const TreeVec d1 = normalize_or_zero({cp, 0.15, sp});
        const TreeVec P1 = B + 0.6 * L * d1;
        const TreeVec d2 = normalize_or_zero({cp, 0.35, sp});
        const TreeVec P2 = P1 + 0.4 * L * d2;
        add_branch({B, P1, P2}, 0.07, 0.022, 0);
        for (int i = 0; i < 24; ++i) {
            const TreeVec q1 = rng.on_sphere();
            const double k1 = 0.3 + 0.7 * rng.unit();
            const double f = 0.2 + 0.8 * rng.unit();
            const TreeVec q2 = rng.on_sphere();
            const TreeVec q3 = rng.on_sphere();
            const TreeVec center = P1 + f * (P2 - P1) + k1 * TreeVec{1.8 * q1.x, 1.2 * q1.y + 0.1, 1.8 * q1.z};
            const TreeVec out_dir = normalize_or_zero(q1 + TreeVec{0, 0.5, 0});
            // cross(q1, q2) is at right angles to q1; adding half of q1 turns the card partly
            // outwards and still leaves a direction when q1 and q2 are parallel and the cross
            // product vanishes.
            const TreeVec normal_dir = normalize_or_zero(cross(q1, q2) + 0.5 * q1);
            const TreeVec hint = normalize_or_zero(q1 + TreeVec{0, 0.5, 0} + 0.4 * q3);
            add_card(center, hint, normal_dir, out_dir, 1.4);
        }
    }
    for (int i = 0; i < 18; ++i) {
        const double x = T.x + 2 * rng.unit() - 1;
        const double y = T.y + 1.2 * rng.unit() - 0.6;
        const double z = T.z + 2 * rng.unit() - 1;
        const TreeVec q1 = rng.on_sphere();
        const TreeVec q2 = rng.on_sphere();
        add_card({x, y, z}, normalize_or_zero(TreeVec{0, 1, 0} + 0.6 * q2), q1, {0, 1, 0}, 1.45);
    }
}

}  // namespace kvo
