// The world raycast against a brute-force reference: dense samples along
// each segment, tested for being inside the region's solids (every hull,
// pylon member, footprint prism and trunk the sources derive around the
// centre) and under the ground; the first sample inside decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nature/houses.hpp"
#include "nature/prop_solids.hpp"
#include "nature/rock_solids.hpp"
#include "nature/tree_placement.hpp"
#include "service/world_raycast.hpp"
#include "service/world_raycast_fixture.hpp"
#include "structures/building_solids.hpp"
#include "structures/power_solids.hpp"
#include "structures/structure_solids.hpp"

namespace {

using kvo::vec3;
using kvo::Vec3;

// In the order the raycast breaks ties.
const char* const kKinds[] = {"ground", "building", "prop", "structure", "rock", "pylon", "house", "tree"};
constexpr int kGround = 0, kTree = 7, kKindCount = 8;

struct Solid {
    int kind;
    kvo::SolidObject s;
};

struct Trunk {
    double north, east, radius, top, bottom;
};

// Distance in the north-east plane from (n, e) to the segment.
double plane_distance(const Vec3& a, const Vec3& b, double n, double e) {
    const double dn = b.x - a.x, de = b.y - a.y, dd = dn * dn + de * de;
    const double u = dd > 0 ? std::clamp(((n - a.x) * dn + (e - a.y) * de) / dd, 0.0, 1.0) : 0.0;
    return std::hypot(n - (a.x + u * dn), e - (a.y + u * de));
}

bool inside(const kvo::SolidObject& s, const Vec3& p) {
    for (const auto& hull : s.convexes) {
        bool in = true;
        for (const kvo::HullPlane& pl : hull) in = in && pl.nx * p.x + pl.ny * p.y + pl.nz * p.z <= pl.d;
        if (in) return true;
    }
    for (const kvo::SolidCapsule& c : s.capsules) {
        // The region's members are round segments of one radius.
        EXPECT_EQ(c.ra, c.rb);
        const Vec3 ab = c.b - c.a;
        const double u = std::clamp(kvo::dot(p - c.a, ab) / kvo::dot(ab, ab), 0.0, 1.0);
        if (kvo::length(p - (c.a + ab * u)) <= c.ra) return true;
    }
    return s.shape && p.z >= s.top && p.z <= s.base && s.shape->contains(p.x, p.y);
}

// Every solid and trunk of the region within reach of its centre.
struct World {
    std::shared_ptr<kvo::WorldPatch> patch = zwfeed::mixed_region();
    kvo::Terrain terrain = zwnature::terrain_of(*patch);
    std::vector<Solid> solids;
    std::vector<Trunk> trunks;

    template <class Source, class Data>
    void take(int kind, std::shared_ptr<const Data> data, double radius) {
        Source src;
        src.set_data(std::move(data));
        src.update(vec3(0, 0, 0), terrain, radius);
        for (const auto& s : src.solids()) solids.push_back({kind, s});
    }

    World() {
        // The fixture's structures stand below this slope's ground: one more above it.
        std::vector<kvo::Structure> st = patch->structures->structures;
        st.push_back(zwfeed::box_structure(0, -45));
        patch->structures = std::make_shared<const kvo::StructureSet>(std::move(st), std::vector<kvo::DeckLine>{});
        for (const kvo::Building& b : patch->buildings->buildings)
            solids.push_back({1, kvo::building_solid(b, kvo::building_solid_id(b))});
        take<kvo::PropSolids>(2, patch->props, 300);
        take<kvo::StructureSolids>(3, patch->structures, 300);
        take<kvo::RockSolids>(4, std::shared_ptr<const kvo::WorldPatch>(patch), 160);
        take<kvo::PowerSolids>(5, patch->power, 300);
        take<kvo::Houses>(6, std::shared_ptr<const kvo::WorldPatch>(patch), 300);
        for (int i = -40; i < 40; ++i)
            for (int j = -40; j < 40; ++j) {
                const kvo::TreeCell c = kvo::tree_at_cell(*patch, j, i);
                if (c.kind == 0) continue;
                const double g = terrain.sample(-c.z, c.x).height;
                trunks.push_back({-c.z, c.x, kvo::tree_trunk_radius(c.kind, c.height), g - c.height, g + 0.5});
            }
    }
};

struct Reference {
    std::array<std::optional<double>, kKindCount> first;  // first fraction per kind
    std::array<double, kKindCount> chord{};                // metres inside from there on
};

Reference reference(const World& w, const Vec3& from, const Vec3& to, double step) {
    const Vec3 d = to - from;
    const double len = kvo::length(d);
    const int samples = static_cast<int>(len / step) + 1;
    const auto t_of = [&](int k) { return std::min(1.0, k * step / len); };
    // Only what can lie near the segment.
    std::vector<const Solid*> near;
    for (const Solid& s : w.solids)
        if (plane_distance(from, to, s.s.x, s.s.y) <= s.s.radius + 2) near.push_back(&s);
    Reference ref;
    const auto run = [&](int k, auto&& in) {
        int n = 0;
        while (k + n <= samples && in(from + d * t_of(k + n))) ++n;
        return n * step;
    };
    for (int k = 0; k <= samples; ++k) {
        const double t = t_of(k);
        const Vec3 p = from + d * t;
        if (!ref.first[kGround] && p.z >= w.terrain.sample(p.x, p.y).height) {
            ref.first[kGround] = t;
            ref.chord[kGround] = len;
        }
        for (const Solid* s : near)
            if (!ref.first[s->kind] && inside(s->s, p)) {
                ref.first[s->kind] = t;
                ref.chord[s->kind] = run(k, [&](const Vec3& q) { return inside(s->s, q); });
            }
    }
    // A trunk has no caps: it is met where the segment enters its circle,
    // when the segment is then within its height.
    for (const Trunk& tr : w.trunks) {
        if (plane_distance(from, to, tr.north, tr.east) > tr.radius + 0.5) continue;
        for (int k = 0; k <= samples; ++k) {
            const Vec3 p = from + d * t_of(k);
            if (std::hypot(p.x - tr.north, p.y - tr.east) > tr.radius) continue;
            if (p.z >= tr.top && p.z <= tr.bottom && (!ref.first[kTree] || t_of(k) < *ref.first[kTree])) {
                ref.first[kTree] = t_of(k);
                ref.chord[kTree] = len;
            }
            break;
        }
    }
    return ref;
}

TEST(WorldRaycast, AgreesWithDenseSampling) {
    const World w;
    ASSERT_FALSE(w.trunks.empty());
    std::mt19937_64 rng(4040);
    std::uniform_real_distribution<double> pos(-60, 60), up(0.3, 12), dir(-1, 1), len(4, 40), pick(0, 1);
    constexpr double kStep = 0.01;           // reference samples
    constexpr double kTol = 0.1 + 0.02;      // the prism march plus the reference step, metres
    constexpr double kGraze = 0.15;          // a chord the 0.1 m march may step over
    std::map<std::string, int> kinds;
    int grazes = 0;
    const int count = 300;
    for (int k = 0; k < count; ++k) {
        const double n = pos(rng), e = pos(rng);
        Vec3 from = vec3(n, e, w.terrain.sample(n, e).height - up(rng));
        Vec3 dv = pick(rng) < 0.2 ? vec3(0, 0, 1) : vec3(dir(rng), dir(rng), dir(rng) * 0.5 + 0.1);
        if (k % 2 == 1) {
            // Half the segments aim at a thing of one kind after the other
            // from a few metres away.
            const int kind = 1 + (k / 2) % (kKindCount - 1);
            const auto pick_of = [&](std::size_t n) { return std::min(n - 1, static_cast<std::size_t>(pick(rng) * n)); };
            Vec3 aim;
            if (kind == kTree) {
                const Trunk& t = w.trunks[pick_of(w.trunks.size())];
                aim = vec3(t.north, t.east, t.top + (t.bottom - t.top) * pick(rng));
            } else {
                std::vector<const kvo::SolidObject*> of;
                for (const Solid& s : w.solids)
                    if (s.kind == kind) of.push_back(&s.s);
                ASSERT_FALSE(of.empty()) << kKinds[kind];
                const kvo::SolidObject& s = *of[pick_of(of.size())];
                aim = vec3(s.x, s.y, s.z - s.height * pick(rng));
            }
            from = aim - vec3(dir(rng), dir(rng), dir(rng) * 0.5 + 0.2) * 12.0;
            dv = aim - from;
        }
        dv = dv * (len(rng) / kvo::length(dv));
        const Vec3 to = from + dv;
        const double L = kvo::length(dv);
        SCOPED_TRACE(testing::Message() << "segment " << k << " from " << from.x << "," << from.y << "," << from.z
                                        << " to " << to.x << "," << to.y << "," << to.z);
        const auto hit = kvo::world_raycast(*w.patch, w.terrain, from, to);
        const Reference ref = reference(w, from, to, kStep);
        const double t_hit = hit ? hit->fraction : 2.0;
        kinds[hit ? hit->kind : "none"]++;
        bool grazed = false;
        for (int kind = 0; kind < kKindCount; ++kind) {
            if (hit && hit->kind == kKinds[kind]) {
                ASSERT_TRUE(ref.first[kind]) << "the reference meets no " << kKinds[kind];
                EXPECT_NEAR(*ref.first[kind] * L, t_hit * L, kTol) << kKinds[kind];
                continue;
            }
            // Anything the reference meets clearly before the hit is a fault,
            // unless the segment only grazes it.
            if (!ref.first[kind] || *ref.first[kind] * L >= t_hit * L - kTol) continue;
            if (ref.chord[kind] < kGraze) {
                grazed = true;
                continue;
            }
            ADD_FAILURE() << "the reference meets " << kKinds[kind] << " at " << *ref.first[kind] * L << " m, the ray "
                          << (hit ? hit->kind : "nothing") << " at " << t_hit * L << " m";
        }
        grazes += grazed;
    }
    EXPECT_LE(grazes, count / 20);
    int distinct = 0;
    for (const auto& [kind, n] : kinds) distinct += kind != "none" && n > 0;
    EXPECT_EQ(distinct, kKindCount) << testing::PrintToString(kinds);
}

}  // namespace
