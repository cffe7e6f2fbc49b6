// Kind 12, a broad domed crown on a short, very thick trunk, and kind 5, a
// clump of stems without a trunk whose three variants are three clumps.
#include <algorithm>
#include <cmath>

#include "nature/tree_kinds.hpp"

namespace kvo {

using namespace tree_kinds;

// A trunk with up to two extra stems, limbs that branch from the stem tops, and a crown of card
// puffs. Trunk and extra stems go in first, because the limbs start from the points gathered in
// tops.
void TreeBuilder::grow_kind12(int variant) {
    const bool v2 = variant == 2;
    const double H = v2 ? 4.2 : 5.5;
    const int extra = v2 ? 2 : (variant == 1 ? 1 : 0);
    const double Yc = v2 ? 12 : 13;
    const double R = v2 ? 9.2 : 7.8;
    const double Hc = v2 ? 5.6 : 5.8;
    const int G = v2 ? 24 : 21;

    add_trunk(H, 1.05, 0.75, 1.6, 5);
    std::vector<TreeVec> tops{trunk_top(*this)};
    for (int e = 0; e < extra; ++e) {
        const double phi = kTwoPi * rng.unit();
        const double fh = 0.9 + (1.1 - 0.9) * rng.unit();
        const double r = 1.6 + rng.unit();
        const TreeVec q = rng.on_sphere();
        const double cp = std::cos(phi), sp = std::sin(phi);
        const TreeVec P{r * cp, H * fh, r * sp};
        const TreeVec M{0.9 * cp + 0.4 * q.x, 0.5 * H + 0.4 * q.y, 0.9 * sp + 0.4 * q.z};
        add_branch({{0, 0.4, 0}, M, P}, 0.8, 0.55, 0);
        tops.push_back(P);
    }
    const int L = rng.uniform_int(5, 7);
    // The limbs cycle through the stem tops: trunk, then each extra stem.
    const int ntops = std::max(1, std::min(variant + 1, static_cast<int>(tops.size())));
    for (int i = 0; i < L; ++i) {
        // With variant 2 and its three tops, limbs 0 to 4 start from tops 0, 1, 2, 0, 1. The min
        // against tops.size() above keeps the index in range.
        const TreeVec O = tops[static_cast<std::size_t>(i % ntops)];
        const double theta = 0.7 * rng.unit() - 0.35 + i * kTwoPi / L;
        const double ct = std::cos(theta), st = std::sin(theta);
        const double l1 = 2.5 + rng.unit();
        const TreeVec q1 = rng.on_sphere();
        const TreeVec P1 = O + l1 * normalize_or_zero(0.4 * q1 + TreeVec{0.8 * ct, 1, 0.8 * st});
        const double l2 = 2.5 + rng.unit();
        const TreeVec q2 = rng.on_sphere();
        const TreeVec P2 = P1 + l2 * normalize_or_zero(0.5 * q2 + TreeVec{1.1 * ct, 0.6, 1.1 * st});
        const double l3 = 1.5 + rng.unit();
        const TreeVec q3 = rng.on_sphere();
        const TreeVec P3 = P2 + l3 * normalize_or_zero(0.5 * q3 + TreeVec{ct, 0.3, st});
        const std::int32_t limb = add_branch({O, P1, P2, P3}, 0.45, 0.1, 0);
        for (int t = 0; t < 3; ++t) {
            const double s = 0.3 + 0.7 * rng.unit();
            const TreeVec q = rng.on_sphere();
            add_fine_branch({P1 + s * (P3 - P1), P3 + 2.2 * q + TreeVec{0, 0.6, 0}}, 0.08, 0.02, limb);
        }
    }
    for (int j = 0; j < G; ++j) {
        // l is the puff's height on a unit sphere, going down in even steps: for G = 21 from about
        // 0.96 to -0.66. It stays above -0.7, so the crown is left open underneath and the value
        // under the next square root is positive.
        const double l = 1 - ((0.5 + j) / G) * 1.7;
        const double a = std::sqrt(1 - l * l);
        const double psi = 0.8 * rng.unit() - 0.4 + j * kSpiral;
        const double fx = 0.6 + (0.9 - 0.6) * rng.unit();
        const double fz = 0.6 + (0.9 - 0.6) * rng.unit();
        const TreeVec Cj{fx * R * a * std::cos(psi), l * Hc * 0.75 + Yc, fz * R * a * std::sin(psi)};
        for (int c = 0; c < 18; ++c) {
            const TreeVec q = rng.on_sphere();
            const double s = 0.6 + 1.4 * rng.unit();
            const TreeVec p = Cj + s * TreeVec{q.x, 0.7 * q.y, q.z};
            const TreeVec rel = p - TreeVec{0, Yc, 0};
            const double rl = length(rel);
            // The direction runs from the crown's centre, not the puff's, so cards on the inner
            // side of a puff still point out of the crown. A card right at the centre would divide
            // by zero and gets an upward vector instead.
            const TreeVec dir = rl > 1e-12 ? rel / rl : TreeVec{0, 0.3, 0};
            const TreeVec out_dir = normalize_or_zero(dir + TreeVec{0, 0.3, 0});
            const double size = 2.2 + (2.8 - 2.2) * rng.unit();
            const TreeVec q2 = rng.on_sphere();
            const TreeVec q3 = rng.on_sphere();
            add_card(p, normalize_or_zero(q3 + TreeVec{0, 1, 0}), normalize_or_zero(out_dir + 0.6 * q2), out_dir,
                     size);
        }
    }
}

namespace {

// Variant 0: eleven two-segment stems fanning out like a vase.
void kind5_vase(TreeBuilder& tb) {
    // A reference, so the draws here advance the builder's own generator; a copy would leave it
    // unmoved for whatever draws next.
    TreeRng& rng = tb.rng;
    for (int n = 0; n < 11; ++n) {
        const double alpha = 0.6 * rng.unit() - 0.3 + n * kTwoPi / 11;
        // Stem 0 stands nearly upright: 4 degrees below, 6 above, no draw
        // (the sines and cosines of 4 and 6 degrees in doubles).
        double s1 = 0.0697564737441253, c1 = 0.9975640502598242;
        double s2 = 0.10452846326765347, c2 = 0.9945218953682733;
        if (n > 0) {
            // Lean of 10 to 30 degrees; the upper segment leans 1.5 times as far, 15 to 45
            // degrees. Stem 0 keeps the same ratio with its 4 and 6.
            const double tau = (20 * rng.unit() + 10) * kRadiansPerDegree;
            s1 = std::sin(tau);
            c1 = std::cos(tau);
            s2 = std::sin(1.5 * tau);
            c2 = std::cos(1.5 * tau);
        }
        const double g = (4 * rng.unit() + 14.5) * 0.5;
        const double b = 1.3 * rng.unit() + 0.3;
        const double ca = std::cos(alpha), sa = std::sin(alpha);
        const TreeVec p0{b * ca, 0, b * sa};
        const TreeVec p1 = p0 + g * TreeVec{s1 * ca, c1, s1 * sa};
        const TreeVec p2 = p1 + g * TreeVec{s2 * ca, c2, s2 * sa};
        const TreeVec P[3] = {p0, p1, p2};
        tb.add_branch({p0, p1, p2}, 0.22, 0.06, -1);
        for (int i = 0; i < 14; ++i) {
            // Spreads the cards over fourteen equal slices of the stem, one in each, from 0.16 up
            // to 2; the whole part picks the segment and the rest the place on it. For i = 7 and a
            // draw of 0, F = (0.46 + 0.08) * 2 = 1.08, so k = 1 and e = 0.08.
            const double F = ((rng.unit() + i) / 14 * 0.92 + 0.08) * 2;
            // The square root pushes cards outwards: on average half of them land beyond 2.05 of
            // the possible 2.9.
            const double h = 2.9 * std::sqrt(rng.unit());
            const TreeVec q1 = rng.on_sphere();
            const TreeVec q2 = rng.on_sphere();
            const double size = (0.85 + (1.15 - 0.85) * rng.unit()) * 4.3;
            const TreeVec q3 = rng.on_sphere();
            const TreeVec q4 = rng.on_sphere();
            // F stays below 2 in exact arithmetic; rounding of u + 13 can reach
            // 2, so the segment index is held on the last segment.
            const int k = std::min(1, static_cast<int>(F));
            const double e = F - k;
            TreeVec c = P[k] + e * (P[k + 1] - P[k]) + h * q1;
            c.y = std::min(20.0, std::max(2.365, c.y));
            const TreeVec out_dir = normalize_or_zero(0.2 * q2 + TreeVec{c.x, c.y - 6, c.z});
            tb.add_card(c, normalize_or_zero(0.7 * q4 + TreeVec{0, 1, 0}), normalize_or_zero(0.7 * q3 + out_dir),
                        out_dir, size);
        }
    }
}

// Variant 1: eight straight stems with two twigs each and a lobed shell.
void kind5_shell(TreeBuilder& tb) {
    TreeRng& rng = tb.rng;
    for (int i = 0; i < 8; ++i) {
        const double alpha = 0.6 * rng.unit() - 0.3 + i * kTwoPi * 0.125;
        TreeVec dir{0, 1, 0};
        // Stem 0 stays vertical and skips the tilt draw; the others lean 20 to 50 degrees. dir has
        // unit length either way, so K is the distance of the stem's end from the origin.
        if (i > 0) {
            const double tau = (30 * rng.unit() + 20) * kRadiansPerDegree;
            dir = {std::sin(tau) * std::cos(alpha), std::cos(tau), std::sin(tau) * std::sin(alpha)};
        }
        const double K = 5 + 2 * rng.unit();
        const std::int32_t stem = tb.add_branch({0.2 * dir, K * dir}, 0.26, 0.14, -1);
        for (int t = 0; t < 2; ++t) {
            const double D = 4 + 2 * rng.unit();
            const TreeVec q = rng.on_sphere();
            const TreeVec d = normalize_or_zero(0.7 * q + dir + TreeVec{0, 0.4, 0});
            tb.add_fine_branch({K * dir, K * dir + D * d}, 0.12, 0.04, stem);
        }
    }
    int added = 0;
    // Samples until 150 cards are placed. Points below 1.6 are rejected without being counted, so
    // the limit of 2000 attempts is what bounds the loop.
    for (int attempt = 0; attempt < 2000 && added < 150; ++attempt) {
        const TreeVec q = rng.on_sphere();
        // The sine makes three lobes around the axis, turned with height by 4 * q.y, and scales
        // the radius by 0.76 to 1. The random factor fills the outer shell, so r lies between
        // about 0.52 and 1.
        const double r = (0.12 * std::sin(3 * std::atan2(q.z, q.x) + 4 * q.y) + 0.88) * (0.68 + (1 - 0.68) * rng.unit());
        const TreeVec p{8.4 * r * q.x, 8.8 * r * q.y + 8.8, 8.4 * r * q.z};
        if (p.y < 1.6) continue;
        const TreeVec out_dir = normalize_or_zero(q + TreeVec{0, 0.2, 0});
        const double size = 3.6 + (4.6 - 3.6) * rng.unit();
        const TreeVec q2 = rng.on_sphere();
        const TreeVec q3 = rng.on_sphere();
        tb.add_card(p, normalize_or_zero(q3 + TreeVec{0, 1, 0}), normalize_or_zero(0.5 * q2 + out_dir), out_dir, size);
        ++added;
    }
}

// Variant 2: thirteen arching stems of seven points.
void kind5_arches(TreeBuilder& tb) {
    TreeRng& rng = tb.rng;
    for (int n = 0; n < 13; ++n) {
        const double psi = 0.5 * rng.unit() - 0.25 + n * kTwoPi / 13;
        const double W = (3.5 * rng.unit() + 5.5) - 0.6;
        const double X = 12 + 5.5 * rng.unit();
        const double sx = (3 * rng.unit() - 1.5) * (-std::sin(psi));
        const double sz = (3 * rng.unit() - 1.5) * std::cos(psi);
        std::vector<TreeVec> P;
        for (int i = 0; i <= 6; ++i) {
            const double t = i / 6.0;
            const double c = std::pow(t, 1.15) * W + 0.6;
            // Parabola of the arch: d is -1 at the foot (height 0), 0 at t = 0.58 (full height X),
            // and about 0.72 at the tip, where 1 - d * d leaves 0.48 of X. For X = 12 the tip
            // hangs at about 5.7.
            const double d = (t - 0.58) / 0.58;
            P.push_back({std::cos(psi) * c + sx * t, (1 - d * d) * X, std::sin(psi) * c + sz * t});
        }
        tb.add_branch(P, 0.13, 0.04, -1);
        for (int j = 0; j < 15; ++j) {
            const double F = ((rng.unit() + j) / 15 * 0.94 + 0.06) * 6;
            const double h = 1.7 * std::sqrt(rng.unit());
            const TreeVec q1 = rng.on_sphere();
            const TreeVec q2 = rng.on_sphere();
            const double size = (0.85 + (1.15 - 0.85) * rng.unit()) * 4;
            const TreeVec q3 = rng.on_sphere();
            const TreeVec q4 = rng.on_sphere();
            // P has seven points and so six segments; F can round up to 6, and holding k at 5
            // keeps P[k + 1] on the last point. With j = 7 and a draw of 0.5, F = 3.18, so k = 3
            // and e = 0.18.
            const int k = std::min(5, static_cast<int>(F));
            const double e = F - k;
            TreeVec c = P[static_cast<std::size_t>(k)] + e * (P[static_cast<std::size_t>(k) + 1] - P[static_cast<std::size_t>(k)]) + h * q1;
            c.y = std::max(2.2, c.y);
            const TreeVec out_dir = normalize_or_zero(0.2 * q2 + TreeVec{c.x, 0.6 * (c.y - 6), c.z});
            tb.add_card(c, normalize_or_zero(0.7 * q4 + TreeVec{0, 1, 0}), normalize_or_zero(0.7 * q3 + out_dir),
                        out_dir, size);
        }
    }
}

}  // namespace

// A variant other than 1 or 2 gets the vase. The three shapes add their stems with parent -1, as
// this kind has no trunk to hang them on.
void TreeBuilder::grow_kind5(int variant) {
    if (variant == 1)
        kind5_shell(*this);
    else if (variant == 2)
        kind5_arches(*this);
    else
        kind5_vase(*this);
}

}  // namespace kvo
