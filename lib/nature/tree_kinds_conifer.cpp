// Kind 1 (a conifer), kind 7 (a palm) and kind 9 (a flat-topped canopy tree).
#include <algorithm>
#include <cmath>

#include "nature/tree_kinds.hpp"

namespace kvo {

using namespace tree_kinds;

// Climbs the vertical axis from 1.8 to 19.2 and sets a whorl of six drooping branches at each
// stop, with foliage cards along them. The draws come from one generator in sequence, so adding,
// dropping or reordering one reshapes what follows it.
void TreeBuilder::grow_kind1() {
    add_trunk(20, 0.32, 0.03, 0.25, 10);
    double A = kTwoPi * rng.unit();
    double h = 1.8;
    do {
        // Runs from 0 at h = 1.8 to below 0.957 at the last whorl, so the base 1 - l in the next
        // line stays positive and pow gets no negative number.
        const double l = (h - 1.8) / 18.2;
        const double m = 0.12 + 3.9 * std::pow(1 - l, 0.9);
        const double r0 = 0.02 + 0.03 * m / 3.6;
        A = A + 0.5;
        // Degrees below the horizontal, from 32 at the bottom to about 9 at the top; the minus
        // sign on the sine in P1 turns the angle downwards.
        const double droop0 = (l * (-24) + 32) * kPi / 180;
        for (int i = 0; i < 6; ++i) {
            const double a = (0.4 * rng.unit() - 0.2) + (i * kTwoPi / 6 + A);
            const double droop = (0.16 * rng.unit() - 0.08) + droop0;
            const double ca = std::cos(a), sa = std::sin(a);
            // The whorls sit on the vertical axis, not on the leaning trunk.
            const TreeVec P0{0, h, 0};
            const TreeVec P1 = P0 + 0.55 * m * TreeVec{std::cos(droop) * ca, -std::sin(droop), std::cos(droop) * sa};
            // The outer 45% of the reach turns almost level with a slight rise, so a branch sags
            // first and then lifts towards the tip.
            const TreeVec P2 = P1 + 0.45 * m * normalize_or_zero({0.95 * ca, 0.05, 0.95 * sa});
            add_fine_branch({P0, P1, P2}, r0, 0.008, 0);
            const int c = std::max(1, static_cast<int>(std::ceil(m / 0.8)));
            for (int j = 0; j < c; ++j) {
                const double s = (j + 0.6) / c;
                // s measures the branch in halves, below 0.5 on P0 to P1 and from there on P1 to
                // P2. With c = 1, s is 0.6 and the card sits 0.2 of the way along the outer
                // segment.
                TreeVec centre = s < 0.5 ? P0 + 2 * s * (P1 - P0) : P1 + (2 * s - 1) * (P2 - P1);
                centre.y -= 0.12;
                const TreeVec v = rng.on_sphere();
                const TreeVec w = 0.3 * v;
                add_card(centre, {0.75 * ca + 0.3 * w.x, 0.3 * w.y - 0.65, 0.75 * sa + 0.3 * w.z},
                         {0.62 * ca + w.x, 0.62 + w.y, 0.62 * sa + w.z}, {0.8 * ca, 0.6, 0.8 * sa}, 1.15 * m / 3.9 + 0.5);
            }
        }
        h = (0.5 + (0.7 - 0.5) * rng.unit()) + h;
    } while (h < 19.2);
    // Two vertical cards at right angles on the leader.
    add_card({0, 19.65, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, 0.45);
    // 6.123233995736766e-17 is cos(π/2) in doubles, kept as the model was made with it.
    add_card({0, 19.65, 0}, {0, 1, 0}, {6.123233995736766e-17, 0, 1}, {0, 1, 0}, 0.45);
}

// A trunk carrying a spiral of arching fronds that start from its top. Variants 0 and 1 hang a
// card on each frond segment; variant 2 puts two large cards at the frond's end instead, and its
// leaf size of 0 is not read.
void TreeBuilder::grow_kind7(int variant) {
    struct Params {
        double H, r_base, r_tip, lean;
        int n;
        double F_lo, F_span, droop, leaf;
    };
    static const Params kParams[3] = {
        {17, 0.36, 0.306, 1.6, 22, 5.5, 7.0 - 5.5, 0.22, 1.6},
        {18.8, 0.26, 0.221, 0.5, 18, 3.6, 4.6 - 3.6, 0.22, 1.25},
        {17.5, 0.17, 0.14450000000000002, 1.6, 16, 2.6, 3.4 - 2.6, 0.08, 0},  // 0.85 · 0.17 in doubles
    };
    const bool tips = variant == 2;
    const Params& P = kParams[variant >= 0 && variant <= 2 ? variant : 0];
    add_trunk(P.H, P.r_base, P.r_tip, P.lean, 8);
    const TreeVec T = trunk_top(*this);
    for (int i = 0; i < P.n; ++i) {
        const double phi = (0.4 * rng.unit() - 0.2) + kSpiral * i;
        // Early fronds rise and later ones hang: without the jitter, slope falls from 0.9 at i = 0
        // to 0.9 - 1.4 * 21 / 22, about -0.44, for the last of 22.
        const double slope = (0.3 * rng.unit() - 0.15) + ((static_cast<double>(i) / P.n) * (-1.4) + 0.9);
        const double F = P.F_lo + P.F_span * rng.unit();
        const double cp = std::cos(phi), sp = std::sin(phi);
        TreeVec d = normalize_or_zero({cp, slope, sp});
        std::vector<TreeVec> p{T};
        for (int k = 1; k <= 5; ++k) {
            p.push_back(p.back() + (F / 5) * d);
            // Tilting after the point is stored leaves the first segment at the starting slope;
            // renormalising keeps each segment F / 5 long while the bend builds up.
            d.y = d.y - P.droop;
            d = normalize_or_zero(d);
        }
        add_fine_branch(p, 0.07, 0.015, 0);
        const TreeVec side = normalize_or_zero({-sp, 0, cp});
        if (!tips) {
            for (int k = 1; k <= 5; ++k) {
                const TreeVec centre = (p[k - 1] + p[k]) * 0.5;
                const TreeVec t = normalize_or_zero(p[k] - p[k - 1]);
                // This is side x t plus 0.25 upwards. For a level frond along +x, side is (0, 0,
                // 1) and t is (1, 0, 0), giving (0, 1.25, 0), a normal that points straight up.
                const TreeVec c{side.y * t.z - side.z * t.y, 0.25 - (side.x * t.z - side.z * t.x),
                                side.x * t.y - side.y * t.x};
                const double cl = length(c);
                TreeVec nd{0, 0, 0};
                if (cl > 1e-12) {
                    nd = c / cl;
                    if (nd.y < 0) nd = -nd;  // leaflets face up
                }
                add_card(centre, t, nd, {0.4 * cp, 1, 0.4 * sp}, k == 5 ? 0.75 * P.leaf : P.leaf);
            }
        } else {
            const TreeVec t = normalize_or_zero(p[5] - p[4]);
            const double z = 0.6 * rng.unit() - 0.3;
            const TreeVec q = normalize_or_zero(z * side - 0.3 * t + TreeVec{0, 0.7, 0});
            const TreeVec o = q + TreeVec{0, 0.3, 0};
            add_card(p[5] + 0.7 * t, t, q, o, 2.6);
            add_card(p[5] + 0.4 * t + 0.3 * side, t, q + 0.5 * side, o, 2.1);
        }
    }
}

// Variants 0 and 1 fork from a trunk, while variant 2 sends five stems up from the ground around a
// trunk only 1.0 tall. The ternaries skip the height and limb-count draws for variant 2, so its
// random sequence runs differently.
void TreeBuilder::grow_kind9(int variant) {
    const bool stems = variant == 2;
    const double Hc = stems ? 15 : 17.5;
    const double Rc = stems ? 11 : 15;
    const double Ht = stems ? 1.0 : 3 * rng.unit() + 5;
    add_trunk(Ht, 0.4, 0.3, 0.8, 4);
    const TreeVec T = trunk_top(*this);
    const int L = stems ? 5 : rng.uniform_int(2, 4);
    std::vector<TreeVec> tip_list;
    for (int i = 0; i < L; ++i) {
        const double a = (0.8 * rng.unit() - 0.4) + i * kTwoPi / L;
        const double ca = std::cos(a), sa = std::sin(a);
        // Variant 2's stems rise from a ground ring as roots of their own.
        const TreeVec P0 = stems ? TreeVec{0.3 * ca, 0, 0.3 * sa} : TreeVec{T.x, T.y - 0.2, T.z};
        const double w = stems ? Hc : Hc - (T.y - 0.2);
        const double c = 0.7 + (1.0 - 0.7) * rng.unit();
        const TreeVec P1 = P0 + 0.75 * w * normalize_or_zero({c * ca, 1, c * sa});
        const double s = 3 + 2 * rng.unit();
        const TreeVec P2 = P1 + s * normalize_or_zero({1.4 * ca, 0.5, 1.4 * sa});
        // K is the limb's index, handed to its six twigs as their parent; -1 marks a stem that has
        // no parent.
        const std::int32_t K = add_branch({P0, P1, P2}, stems ? 0.18 : 0.26, 0.09, stems ? -1 : 0);
        for (int j = 0; j < 6; ++j) {
            const double b = (2.8 * rng.unit() - 1.4) + a;
            const double q = rng.unit();
            const double g = 0.4 + 0.4 * rng.unit();
            const TreeVec V = P1 + q * (P2 - P1);
            const double M = Rc - std::sqrt(V.x * V.x + V.z * V.z);  // left to the canopy rim
            const TreeVec tip = V + g * M * normalize_or_zero({std::cos(b), 0.12, std::sin(b)});
            add_fine_branch({V, tip}, 0.08, 0.02, K);
            tip_list.push_back(tip);
        }
    }
    dome_cards(Hc, Rc, stems ? 240 : 380, variant);
    if (variant == 1) dome_cards(Hc - 4.5, 0.6 * Rc, 90, 1);
    for (const TreeVec& tip : tip_list) add_card(tip + TreeVec{0, 0.6, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}, 2.8);
}

}  // namespace kvo
