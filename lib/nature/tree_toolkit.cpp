/*
 * Turns a seed into repeatable random numbers and uses them to lay out branch polylines with radii
 * and square-sized cards for a tree model. The trunk, root and dome builders share one generator
 * and append to the same branch and card lists, so the order and number of draws are part of the
 * result: one extra draw changes whatever is grown after it. The trunk has to go in first, because
 * the roots name branch 0 as their parent.
 */
#include "nature/tree_toolkit.hpp"

#include <algorithm>
#include <cmath>

#include "util/noise.hpp"
#include "nature/tree_kinds.hpp"

namespace kvo {

// Word n is computed straight from x + n times the constant, with unsigned wrap-around, so x
// itself is not stepped. The mixing is one-to-one and its four inputs differ, so at most one word
// can be zero; xoshiro would stay stuck on an all-zero state.
void TreeRng::seed(std::uint64_t x) {
    std::uint64_t* words[4] = {&s0, &s1, &s2, &s3};
    for (std::uint64_t n = 1; n <= 4; ++n) {
        std::uint64_t z = x + n * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        *words[n - 1] = z ^ (z >> 31);
    }
}

std::int32_t TreeRng::uniform_int(std::int32_t a, std::int32_t b) {
    // n wraps like 32-bit integer arithmetic; the sum is formed in 64 bits so
    // that no range, however wide or inverted, overflows.
    const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a) + 1u);
    const double u = unit();
    // For a = 2, b = 5 and a draw of 0.6, n is 4 and the result 2 + 2 = 4. With a just above b, n
    // is zero or negative, v stays above b and the minimum returns b.
    const auto v = static_cast<std::int64_t>(a) + static_cast<std::int64_t>(u * static_cast<double>(n));
    return static_cast<std::int32_t>(std::min<std::int64_t>(v, b));
}

TreeVec TreeRng::in_square(double h) {
    const double x = (2 * unit() - 1) * h;
    const double z = (2 * unit() - 1) * h;
    return {x, 0, z};
}

TreeVec TreeRng::on_sphere() {
    // Equal slices of height cut equal areas from a sphere, so a uniform height and a uniform
    // angle spread the directions evenly, without crowding at the poles.
    const double y = 2 * unit() - 1;
    const double t = 1 - y * y;
    const double r = t > 0 ? std::sqrt(t) : 0.0;
    const double phi = tree_kinds::kTwoPi * unit();
    return {r * std::cos(phi), y, r * std::sin(phi)};
}

TreeVec normalize_or_zero(const TreeVec& v) {
    const double L = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // A NaN length fails this test too and gives the zero vector.
    if (L > 1e-12) return {v.x / L, v.y / L, v.z / L};
    return {0, 0, 0};
}

void grow_bounds(TreeVec& lo, TreeVec& hi, const TreeVec& centre, double radius) {
    lo.x = std::min(lo.x, centre.x - radius);
    lo.y = std::min(lo.y, centre.y - radius);
    lo.z = std::min(lo.z, centre.z - radius);
    hi.x = std::max(hi.x, centre.x + radius);
    hi.y = std::max(hi.y, centre.y + radius);
    hi.z = std::max(hi.z, centre.z + radius);
}

std::int32_t TreeBuilder::add_branch(const std::vector<TreeVec>& points, double r_base, double r_tip,
                                     std::int32_t parent) {
    TreeBranch br;
    br.points = points;
    br.radii.reserve(points.size());
    // Three points from 1.0 to 0.2 get radii 1.0, 0.6 and 0.2; a single point divides by 1 instead
    // of 0 and gets r_base.
    const double div = points.size() > 1 ? static_cast<double>(points.size() - 1) : 1.0;
    for (std::size_t i = 0; i < points.size(); ++i)
        br.radii.push_back(r_base + static_cast<double>(i) / div * (r_tip - r_base));
    br.fine = 0;
    br.parent = parent;
    branches.push_back(std::move(br));
    return static_cast<std::int32_t>(branches.size()) - 1;
}

void TreeBuilder::add_fine_branch(const std::vector<TreeVec>& points, double r_base, double r_tip,
                                  std::int32_t parent) {
    add_branch(points, r_base, r_tip, parent);
    branches.back().fine = 1;
}

void TreeBuilder::add_card(const TreeVec& center, const TreeVec& hint, const TreeVec& normal_dir,
                           const TreeVec& out_dir, double size) {
    TreeCard c;
    c.normal = normalize_or_zero(normal_dir);
    const double d = dot(hint, c.normal);
    // Removing the hint's part along the normal leaves the axis in the card's plane. After
    // normalizing, its length is about 1 or exactly 0, which is what the 0.5 test below tells
    // apart.
    c.axis = normalize_or_zero(hint - d * c.normal);
    // A hint parallel to the normal leaves no in-plane direction: take normal x (1, 0, 0).
    if (length(c.axis) < 0.5) c.axis = normalize_or_zero({0, c.normal.z, -c.normal.y});
    c.out = normalize_or_zero(out_dir);
    c.center = center;
    c.size = size;
    cards.push_back(c);
}

void TreeBuilder::add_roots(double x) {
    using tree_kinds::kTwoPi;
    const double phi0 = kTwoPi * rng.unit();
    for (int i = 0; i < 5; ++i) {
        // Roots sit 72 degrees apart and stray by up to 0.35 rad (about 20 degrees) either way, so
        // neighbours keep at least about 0.55 rad between them.
        const double theta = (0.7 * rng.unit() - 0.35) + (i * kTwoPi / 5 + phi0);
        const double L = (0.6 * rng.unit() + 0.9) * x / 0.3;
        const double c = std::cos(theta), s = std::sin(theta);
        const double r1 = 1.2 * x + 0.35 * L, r2 = 1.2 * x + L;
        // Each root starts inside the trunk, drops towards the ground and ends 0.35 m below it, so
        // no open end shows. For x = 0.3 the length L is 0.9 to 1.5 m.
        add_branch({{0.5 * x * c, 0.45, 0.5 * x * s}, {r1 * c, 0.12, r1 * s}, {r2 * c, -0.35, r2 * s}},
                   0.55 * x, 0.12 * x, 0);
    }
}

void TreeBuilder::add_trunk(double H, double r_base, double r_tip, double lean, int N) {
    TreeBranch trunk;
    for (double y : {-1.0, 0.0, 0.25, 0.6}) {
        trunk.points.push_back({0, y, 0});
        // The flare factor is 1.9 at and below the ground and has fallen to about 1.24 at 0.6 m.
        trunk.radii.push_back((0.9 * std::exp(-std::max(y, 0.0) / 0.45) + 1) * r_base);
    }
    const TreeVec l = rng.in_square(lean);
    const double w = 0.15 * lean;
    const double f = 1.0 / N;
    double X = 0, Z = 0;
    for (int k = 1; k <= N; ++k) {
        X += ((2 * rng.unit() - 1) * w + f * l.x);
        Z += ((2 * rng.unit() - 1) * w + f * l.z);
        // The floor of 1.1 m keeps the leaning points above the fixed foot, which ends at 0.6 m:
        // with H = 10 and N = 20 the first two, at 0.5 and 1.0 m, are both raised to 1.1 m.
        const double y = std::max(1.1, (static_cast<double>(k) / N) * H);
        trunk.points.push_back({X, y, Z});
        trunk.radii.push_back(((y / H) * (r_tip - r_base) + r_base) * (0.9 * std::exp(-y / 0.45) + 1));
    }
    trunk.fine = 0;
    trunk.parent = -1;
    branches.push_back(std::move(trunk));
    add_roots(r_base);
}

void TreeBuilder::dome_cards(double a, double b, int count, int s) {
    using tree_kinds::kTwoPi;
    for (int i = 0; i < count; ++i) {
        // The square root spreads the cards evenly over the disc's area; a plain uniform radius
        // would crowd them at the centre.
        const double r = std::sqrt(rng.unit()) * b;
        const double phi = kTwoPi * rng.unit();
        const double cp = std::cos(phi), sp = std::sin(phi);
        const double x = cp * r, z = sp * r;
        // A skipped card leaves a gap and uses no further draws, so count is the number of tries,
        // and s also shifts the random stream for what follows.
        if (value_noise(x / 3 + 9, z / 3, static_cast<std::uint32_t>(s + 77)) < 0.22) continue;
        const double rb = r / b;
        // Halfway out (rb = 0.5) the dome adds 0.75 * 1.4 = 1.05 m to a, then up to 0.9 m of
        // scatter either way.
        const double y = (1.8 * rng.unit() - 0.9) + (a + (1 - rb * rb) * 1.4);
        const TreeVec n = rng.on_sphere();
        const double size = 3.4 + (4.4 - 3.4) * rng.unit();
        const TreeVec m = rng.on_sphere();
        add_card({x, y, z}, normalize_or_zero(0.5 * m + TreeVec{cp, 0, sp}),
                 normalize_or_zero(0.9 * n + TreeVec{0, 0.8, 0}), normalize_or_zero({0.02 * x, 1, 0.02 * z}), size);
    }
}

}  // namespace kvo
