// The broadleaf kinds 2, 4, 6, 10 and 13: a trunk, three-point limbs with
// short twigs and a crown of card clusters on a golden-angle spiral.
#include <algorithm>
#include <cmath>

#include "nature/tree_kinds.hpp"

namespace kvo {

using namespace tree_kinds;

namespace {
// Any variant outside 0..2 falls back to row 0, which keeps the three-row tables below from being
// read out of bounds.
inline int variant_index(int variant) { return variant >= 0 && variant <= 2 ? variant : 0; }
}  // namespace

// Grows the trunk, then limbs reaching towards the crown, then clusters of cards. Random values
// are drawn into named constants one statement at a time because C++ leaves the order of calls
// within one expression largely open; reordering draws changes everything grown after them.
void TreeBuilder::grow_kind13(int variant) {
    struct Params {
        double H, lean, dx, dy, R;
        int n;
    };
    // dy is written as 17.6 minus H in each row, so a trunk top at height H puts the crown centre
    // C at 17.6 whichever variant is grown.
    static const Params kParams[3] = {
        {11.5, 0.8, 0, 17.6 - 11.5, 7.6, 24},
        {13.5, 0.8, 0, 17.6 - 13.5, 6, 18},
        {11.5, 2.4, 1.2, 17.6 - 11.5, 7.6, 24},
    };
    const Params& P = kParams[variant_index(variant)];
    // The trunk has to come first: trunk_top reads the last point of branch 0, and the limbs refer
    // to that branch by index.
    add_trunk(P.H, 0.36, 0.26, P.lean, 8);
    const TreeVec T = trunk_top(*this);
    const TreeVec C{T.x + P.dx, T.y + P.dy, T.z};
    const int L = rng.uniform_int(4, 6);
    for (int k = 0; k < L; ++k) {
        // Limbs are spread evenly and shifted by up to 0.3 rad either way. Even with six limbs,
        // 1.047 rad apart, neighbours stay at least 0.447 rad from each other.
        const double theta = (0.6 * rng.unit() - 0.3) + k * kTwoPi / L;
        const double len = 2.5 + (3.2 - 2.5) * rng.unit();
        const double reach = (0.5 + (0.7 - 0.5) * rng.unit()) * P.R;
        const double ct = std::cos(theta), st = std::sin(theta);
        const TreeVec P0{T.x, T.y - 0.3, T.z};
        const TreeVec P1 = T + len * normalize_or_zero({0.7 * ct, 1, 0.7 * st});
        // The tip is placed from the crown centre, not from P1, so the limbs follow the crown when
        // dx shifts it.
        const TreeVec P2{C.x + reach * ct, C.y - 0.6, C.z + reach * st};
        // The limb names branch 0, the trunk, in its last argument; the twigs below pass the
        // limb's own index B instead.
        const std::int32_t B = add_branch({P0, P1, P2}, 0.2, 0.07, 0);
        for (int t = 0; t < 3; ++t) {
            // Twigs leave the outer segment only, from 40 % of the way between P1 and P2 up to the
            // tip.
            const double s = 0.4 + 0.6 * rng.unit();
            const double g = 1.5 + (2.8 - 1.5) * rng.unit();
            const TreeVec v = rng.on_sphere();
            const TreeVec Q = P1 + s * (P2 - P1);
            add_fine_branch({Q, Q + g * normalize_or_zero(v + TreeVec{0, 0.5, 0})}, 0.05, 0.015, B);
        }
    }
    // Clusters cover a disc of radius 0.9 R evenly and rise to a low dome over its middle.
    for (int k = 0; k < P.n; ++k) {
        // The square root gives each cluster an equal share of the disc's area; a linear step
        // would crowd the middle. With n = 24 and R = 7.6, k = 0 gives d = 0.144 and r = 0.99, and
        // k = 23 gives d = 0.99 and r = 6.77.
        const double d = std::sqrt((0.5 + k) / P.n);
        const double e = std::sqrt(std::max(0.0, 1 - d * d));
        const double psi = k * kSpiral + (0.6 * rng.unit() - 0.3);
        const double r = 0.9 * P.R * d;
        // The dome is highest in the middle: for n = 24 the first cluster sits 1.58 above C.y and
        // the last 0.28 below it.
        const TreeVec Q{C.x + r * std::cos(psi), 2.2 * e - 0.6 + C.y, C.z + r * std::sin(psi)};
        for (int c = 0; c < 20; ++c) {
            const TreeVec v = rng.on_sphere();
            const double f = 0.3 + 0.7 * rng.unit();
            // Cards fill a flattened ellipsoid around Q, up to 1.8 sideways and 1.3 up or down; f
            // starts at 0.3, which keeps the very centre free.
            const TreeVec centre = Q + f * TreeVec{1.8 * v.x, 1.3 * v.y, 1.8 * v.z};
            const TreeVec o = normalize_or_zero(centre - C) + TreeVec{0, 0.8, 0};
            const double size = 2.2 + 0.5 * rng.unit();
            const TreeVec p = rng.on_sphere();
            const TreeVec q = rng.on_sphere();
            add_card(centre, q, 0.7 * v + TreeVec{0, 0.45, 0} + 0.4 * p, o, size);
        }
    }
}

// Adds roots to the trunk, then limbs, a shell of clusters and a loose filling of inner cards.
// Sizes of the crown come from R sideways and Hc upward.
void TreeBuilder::grow_kind10(int variant) {
    struct Params {
        double H, lean, R, Hc, ox, oz;
    };
    static const Params kParams[3] = {
        {14.5, 0.4, 6.4, 3, 0, 0},
        {15.5, 0.4, 4.6, 2.9, 0, 0},
        {14.5, 1.2, 6.4, 3, 1.6, 0.4},
    };
    const Params& P = kParams[variant_index(variant)];
    const double R = P.R, Hc = P.Hc;
    add_trunk(P.H, 0.34, 0.22, P.lean, 8);
    const TreeVec T = trunk_top(*this);
    // Ten stilt roots: five directions, each leaving the trunk at 1.6 m and 3 m.
    for (int i = 0; i < 5; ++i) {
        const double theta = (0.6 * rng.unit() - 0.3) + i * kTwoPi / 5;
        // Drawn once per direction, so both roots of a pair scale together.
        const double c = 1.6 + (2.4 - 1.6) * rng.unit();
        const double ct = std::cos(theta), st = std::sin(theta);
        for (double o : {0.6, 2.0}) {
            // The root that starts higher lands closer in: with c = 2, o = 0.6 gives 2.22 and o =
            // 2.0 gives 1.8. Both end at -0.6, below the trunk foot's level, so no root stops
            // short of the ground there.
            const double len = (1.2 - o * 0.3 * 0.5) * c;
            add_branch({{0.1 * ct, o + 1, 0.1 * st}, {len * ct, -0.6, len * st}}, 0.22, 0.05, 0);
        }
    }
    const TreeVec C{T.x, T.y + 2.4, T.z};
    const int L = rng.uniform_int(4, 6);
    for (int j = 0; j < L; ++j) {
        const double theta = (0.6 * rng.unit() - 0.3) + j * kTwoPi / L;
        const double ct = std::cos(theta), st = std::sin(theta);
        const TreeVec P0{T.x, T.y - 0.4, T.z};
        // The two limb segments measure 0.55 R and 0.45 R, together one R. The second direction is
        // flatter, so the limb bends outward.
        const TreeVec P1 = T + 0.55 * R * normalize_or_zero({ct, 1.1, st});
        const TreeVec P2 = P1 + 0.45 * R * normalize_or_zero({1.2 * ct, 0.4, 1.2 * st});
        const std::int32_t B = add_branch({P0, P1, P2}, 0.2, 0.06, 0);
        for (int t = 0; t < 3; ++t) {
            const double s = 0.2 + 0.7 * rng.unit();
            const TreeVec v = rng.on_sphere();
            // The far end is set around the limb's tip, up to 2 from a point 0.8 above P2, so twig
            // length varies with where on the limb it starts.
            add_fine_branch({P1 + s * (P2 - P1), P2 + 2 * v + TreeVec{0, 0.8, 0}}, 0.05, 0.015, B);
        }
    }
    // The clusters may sit off the axis; out directions and inner cards keep the unshifted centre.
    const TreeVec Cs{C.x + P.ox, C.y, C.z + P.oz};
    for (int j = 0; j < 16; ++j) {
        // 0.0625 is 1 / 16 and must change with the loop count. l falls in equal steps from 0.953
        // to -0.453, so clusters cover the top and sides of the crown but leave its underside
        // open.
        const double l = 1 - ((0.5 + j) * 0.0625) * 1.5;
        // Radius of the unit sphere at height l: 0.30 for the first cluster and 0.89 for the last.
        const double a = std::sqrt(std::max(0.0, 1 - l * l));
        const double psi = (0.8 * rng.unit() - 0.4) + j * kSpiral;
        const double f1 = 0.7 + (0.9 - 0.7) * rng.unit();
        const double f2 = 0.7 + (0.9 - 0.7) * rng.unit();
        // f1 scales x and f2 scales z separately, so a cluster can also move off its spiral angle,
        // not just inward.
        const TreeVec Q{f1 * std::cos(psi) * a * R + Cs.x, l * Hc * 0.8 + C.y, f2 * a * R * std::sin(psi) + Cs.z};
        for (int c = 0; c < 18; ++c) {
            const TreeVec v = rng.on_sphere();
            const double e = 1 + (2.2 - 1.0) * rng.unit();
            const TreeVec centre = Q + e * TreeVec{v.x, 0.7 * v.y, v.z};
            const TreeVec o = normalize_or_zero(normalize_or_zero(centre - C) + TreeVec{0, 0.35, 0});
            const double size = 2.2 + (2.9 - 2.2) * rng.unit();
            const TreeVec p = rng.on_sphere();
            const TreeVec q = rng.on_sphere();
            add_card(centre, q + TreeVec{0, 1, 0}, o + 0.5 * p, o, size);
        }
    }
    // The clusters sit at 0.7 to 0.9 of the shell's radius; these cards, at 0.1 to 0.5 of the
    // crown's half-axes, fill the hollow inside.
    for (int i = 0; i < 30; ++i) {
        const double r = 0.1 + 0.4 * rng.unit();
        const TreeVec v = rng.on_sphere();
        const TreeVec p = rng.on_sphere();
        const TreeVec q = rng.on_sphere();
        add_card(C + TreeVec{R * r * v.x, Hc * r * v.y, R * r * v.z}, q + TreeVec{0, 1, 0}, p, {0, 1, 0}, 2.4);
    }
}

// Grows a short trunk that forks into long limbs beneath a crown. The limbs start from the trunk
// top, but clusters and inner cards are centred on the axis x = z = 0 at height Cy, whatever the
// trunk's lean.
void TreeBuilder::grow_kind6(int variant) {
    struct Params {
        double Cy, Hc, Ht, R;
        int n;
        double tilt, drop;
    };
    static const Params kParams[3] = {
        {11.5, 7, 4.2, 7.6, 24, 28, 0},
        {12.8, 7.2, 5.5, 6, 24, 28, 0},
        {10.5, 6.8, 3.2, 9, 30, 45, 0.25},
    };
    const Params& P = kParams[variant_index(variant)];
    const double R = P.R, Hc = P.Hc, Cy = P.Cy;
    add_trunk(P.Ht, 0.42, 0.34, 0.5, 4);
    const TreeVec T = trunk_top(*this);
    const int L = rng.uniform_int(3, 5);
    const TreeVec P0{T.x, T.y - 0.3, T.z};
    for (int k = 0; k < L; ++k) {
        const double theta = (0.7 * rng.unit() - 0.35) + k * kTwoPi / L;
        // Angle from the vertical: 28 to 48 degrees for the first two rows, 45 to 65 for the
        // third. kRadiansPerDegree is not a drop-in here, since it can differ in the last bit and
        // so alter the model.
        const double iota = (20 * rng.unit() + P.tilt) * kPi / 180;
        const double ct = std::cos(theta), st = std::sin(theta);
        const TreeVec d1 = normalize_or_zero({ct * std::sin(iota), std::cos(iota), st * std::sin(iota)});
        // Length of each of the two segments: with R = 7.6 it lies between 2.85 and 3.61.
        const double t = (0.75 + (0.95 - 0.75) * rng.unit()) * R * 0.5;
        const TreeVec P1 = P0 + t * d1;
        // The second segment continues d1 but leans further outward; a drop above zero, as in the
        // third row, also pulls it down.
        const TreeVec P2 = P1 + t * normalize_or_zero(d1 + TreeVec{0.5 * ct, -P.drop, 0.5 * st});
        const std::int32_t B = add_branch({P0, P1, P2}, 0.26, 0.07, 0);
        for (int w = 0; w < 4; ++w) {
            const double a = 0.35 + 0.6 * rng.unit();
            const double g = 2 + (3.8 - 2.0) * rng.unit();
            const TreeVec v = rng.on_sphere();
            const TreeVec Q = P0 + a * (P2 - P0);  // on the chord from the limb's base to its tip
            add_fine_branch({Q, Q + g * normalize_or_zero(0.9 * v + d1 + TreeVec{0, 0.2, 0})}, 0.06, 0.015, B);
        }
    }
    for (int k = 0; k < P.n; ++k) {
        // The factor 1.6 ends the spiral below the equator but short of the bottom: with n = 24, c
        // runs from 0.967 to -0.567.
        const double c = 1 - (k + 0.5) / P.n * 1.6;
        const double a = std::sqrt(std::max(0.0, 1 - c * c));
        const double psi = (0.8 * rng.unit() - 0.4) + k * kSpiral;
        // One factor serves both x and z, so it moves the cluster inward without turning it about
        // the axis.
        const double f = 0.7 + (0.88 - 0.7) * rng.unit();
        const double cr = 1.8 + 0.7 * rng.unit();
        const TreeVec Q{std::cos(psi) * a * R * f, c * Hc * 0.78 + Cy, a * R * std::sin(psi) * f};
        for (int i = 0; i < 22; ++i) {
            const TreeVec v = rng.on_sphere();
            const double dd = (0.5 + 0.5 * rng.unit()) * cr;
            const TreeVec centre{Q.x + dd * v.x, Q.y + 0.75 * v.y * dd, Q.z + dd * v.z};
            if (P.Ht + 1 > centre.y) continue;  // no cluster card hangs into the trunk
            // Dividing by the half-axes treats the crown as a unit sphere, so e points away from
            // its centre without being skewed by a crown that is wider than tall or the reverse.
            const TreeVec e = normalize_or_zero({centre.x / R, (centre.y - Cy) / Hc, centre.z / R});
            const TreeVec o =
                normalize_or_zero({0.5 * v.x + 0.7 * e.x, 0.5 * v.y + 0.7 * e.y + 0.2, 0.5 * v.z + 0.7 * e.z});
            const double size = 1.8 + (2.4 - 1.8) * rng.unit();
            const TreeVec p = rng.on_sphere();
            const TreeVec q = rng.on_sphere();
            add_card(centre, q + TreeVec{0, 1, 0}, o + 0.5 * p, o, size);
        }
    }
    // Inner cards at 0.1 to 0.5 of the half-axes, within the shell of clusters.
    for (int i = 0; i < 34; ++i) {
        const double r = 0.1 + 0.4 * rng.unit();
        const TreeVec v = rng.on_sphere();
        const TreeVec p = rng.on_sphere();
        const TreeVec q = rng.on_sphere();
        add_card({R * r * v.x, Cy + Hc * r * v.y, R * r * v.z}, q + TreeVec{0, 1, 0}, p, r * v + TreeVec{0, 0.2, 0},
                 2.6);
    }
}

// Grows kind 4 for a nonzero flag, where the variant is ignored, and kind 2 otherwise. Both share
// the same steps; the k4 choices set the numbers, and only kind 4 goes on to the hanging twigs at
// the end.
void TreeBuilder::grow_kind2_4(int flag, int variant) {
    struct Crown {
        double Ht, r_base, r_tip, R, Cy, Hc;
        int n;
    };
    static const Crown kKind2[3] = {
        {7, 0.34, 0.22, 6.2, 12.4, 7, 17},
        {8.5, 0.34, 0.22, 5, 13.2, 6.6, 14},
        {4.5, 0.34, 0.22, 6.8, 11, 8.6, 17},
    };
    static const Crown kKind4 = {15, 0.2, 0.08, 3.3, 12, 7.4, 13};
    const bool k4 = flag != 0;
    const Crown& P = k4 ? kKind4 : kKind2[variant_index(variant)];
    const double Ht = P.Ht, R = P.R, Cy = P.Cy, Hc = P.Hc;
    const double tilt = k4 ? 20 : 25;
    const double seg = k4 ? 2.5 : 5.5;
    const int per_cluster = k4 ? 18 : 20;
    const double drop_below = k4 ? 0.4 * Ht : 0.75 * Ht;
    const int inner = k4 ? 14 : 26;
    const double inner_size = k4 ? 1.7 : 2.8;

    add_trunk(Ht, P.r_base, P.r_tip, 0.4, 6);
    const TreeVec T = trunk_top(*this);
    // Kind 4 uses a fixed ten and draws nothing here; an added draw would shift its whole random
    // sequence.
    const int L = k4 ? 10 : rng.uniform_int(4, 5);
    for (int k = 0; k < L; ++k) {
        // Kind 4's limbs leave the trunk at scattered heights, 5.25 to 14.25 for Ht = 15, while
        // kind 2's all start at 0.8 Ht, again without a draw.
        const double h = k4 ? (0.6 * rng.unit() + 0.35) * Ht : 0.8 * Ht;
        const double theta = (0.6 * rng.unit() - 0.3) + k * kTwoPi / L;
        const double iota = (20 * rng.unit() + tilt) * kPi / 180;
        const double ct = std::cos(theta), st = std::sin(theta);
        const TreeVec d1 = normalize_or_zero({ct * std::sin(iota), std::cos(iota), st * std::sin(iota)});
        // Half the limb, for one segment: 2.75 to 3.75 for kind 2 and 1.25 to 2.25 for kind 4.
        const double l = (2 * rng.unit() + seg) * 0.5;
        // The limb base lies on the straight line from the trunk foot to its top.
        const TreeVec P0{T.x * h / Ht, h, T.z * h / Ht};
        const TreeVec P1 = P0 + l * d1;
        const TreeVec P2 = P1 + l * normalize_or_zero(d1 + TreeVec{0.3 * ct, 0, 0.3 * st});
        // Kind 4's limbs are themselves fine branches and carry no twigs; build_geometry files
        // such a three-point branch as one straight capsule.
        if (k4) {
            add_fine_branch({P0, P1, P2}, 0.05, 0.015, 0);
            continue;
        }
        const std::int32_t B = add_branch({P0, P1, P2}, 0.16, 0.05, 0);
        for (int t = 0; t < 3; ++t) {
            const double s = 0.1 + 0.8 * rng.unit();
            const TreeVec v = rng.on_sphere();
            const double g = 2 + 1.5 * rng.unit();
            const TreeVec Q = P1 + s * (P2 - P1);
            add_fine_branch({Q, Q + g * normalize_or_zero(0.8 * v + d1)}, 0.05, 0.015, B);
        }
    }
    for (int k = 0; k < P.n; ++k) {
        // The factor 2 takes the clusters over the whole sphere: with n = 17, c runs from 0.941
        // down to -0.941 in equal steps.
        const double c = 1 - (0.5 + k) / P.n * 2;
        const double a = std::sqrt(std::max(0.0, 1 - c * c));
        const double psi = (0.8 * rng.unit() - 0.4) + k * kSpiral;
        // Makes the crown narrower at the top than at the bottom: for kind 2, c = 0.941 gives 0.70
        // and c = -0.941 gives 1.30.
        const double radial = k4 ? 1 - 0.25 * c : 1 - 0.32 * c;
        const double f = (0.6 + (0.8 - 0.6) * rng.unit()) * radial;
        const double cr = k4 ? 1.3 + (1.9 - 1.3) * rng.unit() : 2 + (2.9 - 2.0) * rng.unit();
        const TreeVec Q{R * a * std::cos(psi) * f, c * Hc * 0.8 + Cy, R * a * std::sin(psi) * f};
        for (int i = 0; i < per_cluster; ++i) {
            const TreeVec v = rng.on_sphere();
            const double dd = (0.55 + (1.0 - 0.55) * rng.unit()) * cr;
            const TreeVec centre{Q.x + dd * v.x, Q.y + 0.85 * v.y * dd, Q.z + dd * v.z};
            // Leaves the trunk's lower part bare, below 5.25 for kind 2 with Ht = 7 and below 6
            // for kind 4. A dropped card skips the draws that follow, so moving this test changes
            // all later cards.
            if (drop_below > centre.y) continue;
            const TreeVec e = normalize_or_zero({centre.x / R, (centre.y - Cy) / Hc, centre.z / R});
            const TreeVec o = normalize_or_zero(0.6 * e + 0.6 * v + TreeVec{0, 0.15, 0});
            const TreeVec p = rng.on_sphere();
            // Kind 4's cards hang: their in-plane axes point downward.
            const TreeVec hint = k4 ? 0.35 * p + TreeVec{0, -1, 0} : p + TreeVec{0, 1, 0};
            const double size = k4 ? 1.4 + (1.8 - 1.4) * rng.unit() : 2 + (2.7 - 2.0) * rng.unit();
            const TreeVec q = rng.on_sphere();
            add_card(centre, hint, 0.6 * q + o, o, size);
        }
    }
    for (int i = 0; i < inner; ++i) {
        // The inner cards reach 0.45 of the half-axes at most.
        const double r = 0.1 + 0.35 * rng.unit();
        const TreeVec v = rng.on_sphere();
        const TreeVec p = rng.on_sphere();
        const TreeVec q = rng.on_sphere();
        add_card({R * r * v.x, Cy + Hc * r * v.y, R * r * v.z}, q + TreeVec{0, 1, 0}, p, r * v + TreeVec{0, 0.2, 0},
                 inner_size);
    }
    if (!k4) return;
    // Twigs hanging from the trunk axis into the foliage, each ending at a card.
    for (int i = 0; i < 24; ++i) {
        // The twigs pick from the cards placed so far, so this loop has to stay after the clusters
        // and inner cards.
        const std::size_t M = cards.size();
        const double u = rng.unit();
        if (M == 0) continue;
        // Scales u to an index, for example 0.37 * 200 = 74; min keeps it at the last card should
        // the product round up to M.
        const std::size_t idx = std::min(M - 1, static_cast<std::size_t>(u * static_cast<double>(M)));
        const TreeVec w = cards[idx].center;
        // The twig starts 1.5 above its card, held between heights 6 and 18. For a card at height
        // 10 it starts at 11.5 and passes its middle point at 11.2, which is 0.6 above the
        // straight line, so it arches before it falls to the card.
        const double y0 = std::min(18.0, std::max(6.0, w.y + 1.5));
        add_fine_branch({{0, y0, 0}, {0.6 * w.x, (w.y - y0) * 0.6 + y0 + 0.6, 0.6 * w.z}, w}, 0.03, 0.008, 0);
    }
}

}  // namespace kvo
