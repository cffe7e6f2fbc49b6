#pragma once
// The context of the detailed tree generators: a seeded random source and the
// branch and card lists of the model being grown. Everything a generator makes
// is a pure function of the seed, so the server and every viewer grow the same
// trees without exchanging them.
#include <cstdint>
#include <vector>

#include "util/xoshiro.hpp"
#include "nature/tree_model.hpp"

namespace kvo {

// xoshiro256** seeded through splitmix64; four words of state, nothing else.
struct TreeRng : Xoshiro256 {
    void seed(std::uint64_t x);
    // An integer in [a, b] from one draw.
    std::int32_t uniform_int(std::int32_t a, std::int32_t b);
    // (x, 0, z) in the square of half-side h; x drawn first.
    TreeVec in_square(double h);
    // A unit vector: the height first, then the angle.
    TreeVec on_sphere();

    bool operator==(const TreeRng&) const = default;
};

// v / |v|, or the zero vector when |v| is not above 1e-12.
TreeVec normalize_or_zero(const TreeVec& v);

// Grows the box [lo, hi] per component by the sphere (centre, radius).
void grow_bounds(TreeVec& lo, TreeVec& hi, const TreeVec& centre, double radius);

struct TreeBuilder {
    TreeRng rng;
    std::vector<TreeBranch> branches;
    std::vector<TreeCard> cards;

    // Appends a branch whose radii run linearly from r_base to r_tip; returns its index.
    std::int32_t add_branch(const std::vector<TreeVec>& points, double r_base, double r_tip,
                            std::int32_t parent);
    // As add_branch, marked as a twig.
    void add_fine_branch(const std::vector<TreeVec>& points, double r_base, double r_tip,
                         std::int32_t parent);
    void add_card(const TreeVec& center, const TreeVec& hint, const TreeVec& normal_dir,
                  const TreeVec& out_dir, double size);
    // Five surface roots around the trunk foot (x: the trunk's base radius).
    void add_roots(double x);
    // The trunk (branch 0) with its flared foot and N leaning segments, then its roots.
    void add_trunk(double H, double r_base, double r_tip, double lean, int N);
    // A noisy disc of cards of radius b, a + 1.4 high at the centre, a at the rim.
    void dome_cards(double a, double b, int count, int s);

    // Kind generators; each starts on a freshly seeded builder with empty lists.
    void grow_kind1();
    void grow_kind2_4(int flag, int variant);  // flag 0: kind 2, 1: kind 4
    void grow_kind3();
    void grow_kind5(int variant);
    void grow_kind6(int variant);
    void grow_kind7(int variant);
    void grow_kind8(int variant);  // defined with the tree model library
    void grow_kind9(int variant);
    void grow_kind10(int variant);
    void grow_kind11(int variant);
    void grow_kind12(int variant);
    void grow_kind13(int variant);
    void grow_kind14(int variant);
    // The generator of a kind 1..14 (defined with the tree model library);
    // false, with nothing grown, for any other kind.
    bool grow_kind(std::int32_t kind, int variant);
};

}  // namespace kvo
