#include "service/world_raycast.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "model/building.hpp"
#include "model/footprint.hpp"
#include "nature/houses.hpp"
#include "nature/prop_solids.hpp"
#include "nature/rock_solids.hpp"
#include "nature/solid_sources.hpp"
#include "nature/tree_placement.hpp"
#include "structures/building_solids.hpp"
#include "structures/hull_clip.hpp"
#include "structures/power_solids.hpp"
#include "structures/structure_solids.hpp"

namespace kvo {

namespace {

// The segment being searched (already cut to the 2000 m reach).
struct Ray {
    Vec3 from;
    Vec3 d;  // to - from
    double len = 0.0;

    Vec3 at(double t) const { return from + d * t; }
};

// A hit before its kind is known.
struct Hit {
    double t = 0.0;
    Vec3 point;
    Vec3 normal;
};

// Equal fractions keep the earlier hit, so the visiting order breaks ties.
template <class H>
void keep_nearer(std::optional<H>& best, H candidate) {
    if (!best || candidate.t < best->t) best = std::move(candidate);
}

void keep_nearer(std::optional<RayHit>& best, const Hit& h, const char* kind) {
    if (best && !(h.t < best->fraction)) return;
    best = RayHit{h.t, h.point, h.normal, kind};
}

// Non-owning: the temporary sources of one call read the caller's region,
// which outlives the call, without touching its reference counts.
template <class T>
std::shared_ptr<const T> borrow(const T* p) {
    return std::shared_ptr<const T>(std::shared_ptr<const T>(), p);
}

Vec3 unit_or(const Vec3& v, const Vec3& fallback) {
    const double l = length(v);
    return l > 0 ? v * (1.0 / l) : fallback;
}

// ---- Terrain ----

std::optional<Hit> terrain_hit(const Terrain& terrain, const Ray& ray) {
    // A point above the highest node is above the ground everywhere; the
    // margin covers the rounding of the bilinear weights, so skipping the
    // sample never changes the answer.
    const double above = terrain.min - 1e-6;
    const auto below_ground = [&](const Vec3& p) {
        if (p.z < above) return false;
        return p.z >= terrain.sample(p.x, p.y).height;
    };
    const auto hit_at = [&](double t) {
        const Vec3 p = ray.at(t);
        const TerrainSample s = terrain.sample(p.x, p.y);
        return Hit{t, p, vec3(s.normal_n, s.normal_e, s.normal_d)};
    };
    if (below_ground(ray.from)) {
        const TerrainSample s = terrain.sample(ray.from.x, ray.from.y);
        return Hit{0.0, ray.from, vec3(s.normal_n, s.normal_e, s.normal_d)};
    }
    // About one sample per 0.5 m, then halving down to 1 cm.
    const double samples = std::floor(2.0 * ray.len);
    const int n = static_cast<int>(std::clamp(samples, 1.0, 4000.0));
    for (int i = 1; i <= n; ++i) {
        double t = static_cast<double>(i) / n;
        if (!below_ground(ray.at(t))) continue;
        double t_prev = static_cast<double>(i - 1) / n;
        for (int halvings = 0; halvings < 30 && (t - t_prev) * ray.len > 0.01; ++halvings) {
            const double mid = (t_prev + t) / 2;
            if (below_ground(ray.at(mid)))
                t = mid;
            else
                t_prev = mid;
        }
        return hit_at(t);
    }
    return std::nullopt;
}

// ---- One solid: convex hulls, round segments, then the footprint prism ----

std::optional<Hit> hull_hit(const std::vector<HullPlane>& hull, const Ray& ray) {
    const std::optional<HullEntry> e = enter_hull(hull, ray.from, ray.d);
    if (!e) return std::nullopt;
    return Hit{e->t, ray.at(e->t), unit_or(e->normal, vec3(0, 0, -1))};
}

// Narrows [ta, tb] to the fractions at which the segment's north-east track
// lies within the footprint's bounds grown by `margin`; false when none do.
bool track_within(const Ray& ray, const Footprint& fp, double margin, double* ta, double* tb) {
    const auto clip = [&](double o, double v, double mn, double mx) {
        mn -= margin;
        mx += margin;
        if (v == 0.0) return o >= mn && o <= mx;
        double a = (mn - o) / v, b = (mx - o) / v;
        if (a > b) std::swap(a, b);
        *ta = std::max(*ta, a);
        *tb = std::min(*tb, b);
        return *ta <= *tb;
    };
    return clip(ray.from.x, ray.d.x, fp.min_x, fp.max_x) && clip(ray.from.y, ray.d.y, fp.min_y, fp.max_y);
}

// The samples of the prism march that can lie inside the footprint's bounds:
// [lo, hi] in sample numbers. Outside the bounds the footprint contains
// nothing, so skipping those samples keeps the march's answer.
bool bounds_samples(const Footprint& fp, const Ray& ray, double s0, double span, int k, int* lo, int* hi) {
    double ta = s0, tb = s0 + span;
    if (!track_within(ray, fp, 1e-6, &ta, &tb)) return false;
    const double per = span > 0 ? k / span : 0.0;
    *lo = span > 0 ? static_cast<int>(std::max(0.0, std::floor((ta - s0) * per) - 1.0)) : 0;
    *hi = span > 0 ? static_cast<int>(std::min(static_cast<double>(k), std::ceil((tb - s0) * per) + 1.0)) : k;
    return *lo <= *hi;
}

std::optional<Hit> prism_hit(const SolidObject& solid, const Ray& ray) {
    const Footprint& fp = *solid.shape;
    const double top = solid.top, bottom = solid.base;
    const Vec3& from = ray.from;
    const Vec3& d = ray.d;
    const bool level = std::fabs(d.z) < 1e-12;
    double s0 = 0.0, s1 = 1.0;
    if (level) {
        if (!(from.z >= top && from.z <= bottom)) return std::nullopt;
    } else {
        double t1 = (top - from.z) / d.z, t2 = (bottom - from.z) / d.z;
        if (t1 > t2) std::swap(t1, t2);
        s0 = std::max(t1, 0.0);
        s1 = std::min(t2, 1.0);
        if (!(s0 <= s1)) return std::nullopt;
    }
    const double span = s1 - s0;
    // A 0.1 m march.
    const int k = static_cast<int>(std::clamp(std::floor(ray.len * span / 0.1), 1.0, 20000.0));
    int lo = 0, hi = k;
    if (!bounds_samples(fp, ray, s0, span, k, &lo, &hi)) return std::nullopt;
    // A vertical segment stays over one point: one test answers every sample.
    if (d.x == 0.0 && d.y == 0.0) hi = lo;
    for (int i = lo; i <= hi; ++i) {
        const double t = s0 + i * span / k;
        const Vec3 p = ray.at(t);
        if (!fp.contains(p.x, p.y)) continue;
        if (i == 0 && s0 > 0.0 && !level) {
            if (d.z > 0 && std::fabs(p.z - top) < 1e-6) return Hit{t, p, vec3(0, 0, -1)};
            if (d.z < 0 && std::fabs(p.z - bottom) < 1e-6) return Hit{t, p, vec3(0, 0, 1)};
        }
        double en = 0.0, ee = 0.0;
        fp.nearest_edge(p.x, p.y, en, ee);
        if (en * d.x + ee * d.y > 0) {
            en = -en;
            ee = -ee;
        }
        const Vec3 side = vec3(en, ee, 0.0);
        return Hit{t, p, unit_or(side, unit_or(-d, vec3(0, 0, -1)))};
    }
    return std::nullopt;
}

// A round segment: the convex hull of the spheres (a, ra) and (b, rb).
// Its signed distance is convex along any line, so the first point of the
// segment inside it follows from the minimum and one bisection before it.
class RoundCone {
public:
    explicit RoundCone(const SolidCapsule& c) : a_(c.a), b_(c.b), ra_(c.ra), rb_(c.rb) {
        const Vec3 ab = b_ - a_;
        len_ = length(ab);
        // One sphere holding the other (or no axis at all): the larger sphere.
        if (!(len_ > std::fabs(ra_ - rb_)) || !(len_ > 1e-9)) {
            ball_ = true;
            if (rb_ > ra_) {
                a_ = b_;
                ra_ = rb_;
            }
            return;
        }
        w_ = ab * (1.0 / len_);
        sin_ = (ra_ - rb_) / len_;
        cos_ = std::sqrt(std::max(0.0, 1.0 - sin_ * sin_));
    }

    // A sphere around the whole part, for a cheap rejection.
    Vec3 centre() const { return ball_ ? a_ : (a_ + b_) * 0.5; }
    double bound() const { return ball_ ? ra_ : len_ * 0.5 + std::max(ra_, rb_); }

    double distance(const Vec3& p, Vec3* normal = nullptr) const {
        const Vec3 q = p - a_;
        if (ball_) return sphere(q, ra_, normal);
        const double s = dot(q, w_);
        const Vec3 radial = q - w_ * s;
        const double rho = length(radial);
        // Position along the tangent line of the side, in the plane of the axis.
        const double tau = s * cos_ - rho * sin_;
        if (tau < 0) return sphere(q, ra_, normal);
        if (tau > len_ * cos_) return sphere(p - b_, rb_, normal);
        if (normal) *normal = rho > 1e-12 ? w_ * sin_ + radial * (cos_ / rho) : Vec3{};
        return s * sin_ + rho * cos_ - ra_;
    }

private:
    static double sphere(const Vec3& q, double r, Vec3* normal) {
        const double l = length(q);
        if (normal) *normal = l > 0 ? q * (1.0 / l) : Vec3{};
        return l - r;
    }

    Vec3 a_, b_, w_;
    double ra_, rb_, len_ = 0, sin_ = 0, cos_ = 1;
    bool ball_ = false;
};

// Distance from the point to the segment of the ray.
double segment_distance(const Ray& ray, const Vec3& p) {
    const double dd = dot(ray.d, ray.d);
    const double u = dd > 0 ? std::clamp(dot(p - ray.from, ray.d) / dd, 0.0, 1.0) : 0.0;
    return length(p - ray.at(u));
}

std::optional<Hit> capsule_hit(const SolidCapsule& capsule, const Ray& ray) {
    const RoundCone cone(capsule);
    if (!(segment_distance(ray, cone.centre()) <= cone.bound())) return std::nullopt;
    const auto f = [&](double t) { return cone.distance(ray.at(t)); };
    if (f(0.0) <= 0) return Hit{0.0, ray.from, unit_or(-ray.d, vec3(0, 0, -1))};
    // Golden-section search for the nearest approach.
    constexpr double g = 0.6180339887498949;
    double lo = 0.0, hi = 1.0;
    double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
    double f1 = f(x1), f2 = f(x2);
    for (int k = 0; k < 60 && (hi - lo) * ray.len > 1e-6; ++k) {
        if (f1 <= f2) {
            hi = x2;
            x2 = x1;
            f2 = f1;
            x1 = hi - g * (hi - lo);
            f1 = f(x1);
        } else {
            lo = x1;
            x1 = x2;
            f1 = f2;
            x2 = lo + g * (hi - lo);
            f2 = f(x2);
        }
    }
    double inside = f1 <= f2 ? x1 : x2;
    if (f(inside) > 0) {
        inside = 1.0;  // the end may be the nearest approach
        if (f(inside) > 0) return std::nullopt;
    }
    // The distance falls up to the minimum: bisect for the entry.
    double outside = 0.0;
    for (int k = 0; k < 60 && (inside - outside) * ray.len > 1e-7; ++k) {
        const double mid = (outside + inside) / 2;
        if (f(mid) <= 0)
            inside = mid;
        else
            outside = mid;
    }
    const Vec3 p = ray.at(inside);
    Vec3 normal;
    cone.distance(p, &normal);
    return Hit{inside, p, unit_or(normal, unit_or(-ray.d, vec3(0, 0, -1)))};
}

std::optional<Hit> ray_vs_solid(const SolidObject& solid, const Ray& ray) {
    std::optional<Hit> best;
    for (const auto& hull : solid.convexes)
        if (auto h = hull_hit(hull, ray)) keep_nearer(best, *h);
    // Round segments (pylon members) after the hulls.
    for (const SolidCapsule& c : solid.capsules)
        if (auto h = capsule_hit(c, ray)) keep_nearer(best, *h);
    // The prism last: a hull or member hit at the same fraction wins.
    if (solid.shape)
        if (auto h = prism_hit(solid, ray)) keep_nearer(best, *h);
    return best;
}

void cast_solids(const std::vector<SolidObject>& solids, const Ray& ray, const char* kind,
                 std::optional<RayHit>& best) {
    for (const SolidObject& s : solids)
        if (const auto h = ray_vs_solid(s, ray)) keep_nearer(best, *h, kind);
}

template <class Source, class Data>
void cast_source(const Data* data, const Terrain& terrain, const Vec3& mid, double radius, const Ray& ray,
                 const char* kind, std::optional<RayHit>& best) {
    if (!data) return;
    Source source;
    source.set_data(borrow(data));
    source.update(mid, terrain, radius);
    cast_solids(source.solids(), ray, kind, best);
}

// ---- Buildings ----

void cast_buildings(const BuildingSet& set, const Vec3& mid, double radius, const Ray& ray,
                    std::optional<RayHit>& best) {
    const std::vector<std::int32_t> near = set.near(mid.x, mid.y, radius);
    for (const std::int32_t index : near) {
        if (index < 0 || static_cast<std::size_t>(index) >= set.buildings.size()) continue;
        const Building& b = set.buildings[static_cast<std::size_t>(index)];
        // Walls, roof and rooftop boxes all stand inside the outline's bounds:
        // a segment whose track passes them by (with a metre to spare) cannot
        // meet the building, and long segments pass thousands of them.
        double ta = 0.0, tb = 1.0;
        if (!b.outline || !track_within(ray, *b.outline, 1.0, &ta, &tb)) continue;
        const SolidObject solid = building_solid(b, building_solid_id(b));
        if (const auto h = ray_vs_solid(solid, ray)) keep_nearer(best, *h, "building");
    }
}

// ---- Tree trunks: vertical cylinders without caps ----

void cast_trees(const WorldPatch& patch, const Terrain& terrain, const Ray& ray, std::optional<RayHit>& best) {
    constexpr double reach = 8.0;  // trunks stand within 2 m of their cell's centre
    const Vec3& from = ray.from;
    const Vec3 to = ray.at(1.0);
    const double dn = ray.d.x, de = ray.d.y;
    const double a = dn * dn + de * de;
    const auto first = [](double v) { return static_cast<std::int32_t>(std::floor(v / kTreeCell)); };
    const std::int32_t i0 = first(std::min(-from.x, -to.x) - reach), i1 = first(std::max(-from.x, -to.x) + reach);
    const std::int32_t j0 = first(std::min(from.y, to.y) - reach), j1 = first(std::max(from.y, to.y) + reach);
    const Vec3 back = -ray.d * (1.0 / std::max(ray.len, 1e-9));
    for (std::int32_t i = i0; i <= i1; ++i)
        for (std::int32_t j = j0; j <= j1; ++j) {
            const double cn = -(i + 0.5) * kTreeCell, ce = (j + 0.5) * kTreeCell;
            const double u = std::clamp(((cn - from.x) * dn + (ce - from.y) * de) / std::max(a, 1e-9), 0.0, 1.0);
            if (std::hypot(cn - (from.x + u * dn), ce - (from.y + u * de)) > reach) continue;
            const TreeCell tree = tree_at_cell(patch, j, i);
            if (tree.kind == 0) continue;
            const double h = tree.height;
            const double rt = tree_trunk_radius(tree.kind, h);
            if (!(rt > 0)) continue;
            const double gb = terrain.sample(-tree.z, tree.x).height;
            const double top = gb - h, bottom = gb + 0.5;  // half a metre into the ground
            const double qn = from.x + tree.z, qe = from.y - tree.x;
            const double c = qn * qn + qe * qe - rt * rt;
            if (c <= 0) {
                // Starting inside the circle: only a start within the trunk's span hits.
                if (top <= from.z && from.z <= bottom) keep_nearer(best, Hit{0.0, from, back}, "tree");
                continue;
            }
            if (a < 1e-12) continue;
            const double b = 2 * (qn * dn + qe * de);
            const double disc = b * b - 4 * a * c;
            if (disc < 0) continue;
            const double t = (-b - std::sqrt(disc)) / (2 * a);
            if (!(t >= 0 && t <= 1)) continue;
            const Vec3 p = ray.at(t);
            if (!(top <= p.z && p.z <= bottom)) continue;
            keep_nearer(best, Hit{t, p, vec3((p.x + tree.z) / rt, (p.y - tree.x) / rt, 0.0)}, "tree");
        }
}

}  // namespace

double tree_trunk_radius(std::int32_t kind, double height) {
    switch (kind) {
        case 5: return std::min(std::max(0.6 * height, 0.6), 3.0) * 0.5;  // bushes: half their width
        case 8: return std::min(std::max(0.08 * height, 0.4), 1.6);
        case 12: return 0.1 + 0.04 * height;
        default: return 0.08 + 0.012 * height;
    }
}

std::optional<RayHit> world_raycast(const WorldPatch& patch, const Terrain& terrain, const Vec3& from,
                                    const Vec3& to) {
    // Length limit: the search runs over the first 2000 m at most.
    Ray ray{from, to - from, 0.0};
    ray.len = length(ray.d);
    double scale = 1.0;
    if (!(ray.len > 0)) return std::nullopt;  // zero length or not a number
    if (ray.len > kRayReach) {
        scale = kRayReach / ray.len;
        ray.d = (from + ray.d * scale) - from;
        ray.len = length(ray.d);
        if (!(ray.len > 0) || !std::isfinite(ray.len)) return std::nullopt;
    }
    if (!std::isfinite(ray.len)) return std::nullopt;

    std::optional<RayHit> best;
    if (const auto h = terrain_hit(terrain, ray)) keep_nearer(best, *h, "ground");

    const Vec3 mid = from + ray.d * 0.5;
    const double g = std::hypot(ray.d.x, ray.d.y);
    const double radius = g / 2 + 2;
    if (patch.buildings) cast_buildings(*patch.buildings, mid, radius, ray, best);

    // Long horizontal segments meet only the terrain and the buildings; a
    // segment far off every region finds no solids (and its cells would not
    // fit the tree lattice's indices).
    if (g < kRayShortLimit && solid_centre_usable(mid, radius)) {
        const bool covered = !patch.cover.empty();
        cast_source<PropSolids>(patch.props.get(), terrain, mid, radius, ray, "prop", best);
        cast_source<StructureSolids>(patch.structures.get(), terrain, mid, radius, ray, "structure", best);
        if (covered) cast_source<RockSolids>(&patch, terrain, mid, radius, ray, "rock", best);
        cast_source<PowerSolids>(patch.power.get(), terrain, mid, radius, ray, "pylon", best);
        if (covered) cast_source<Houses>(&patch, terrain, mid, radius, ray, "house", best);
        if (covered) cast_trees(patch, terrain, ray, best);
    }

    if (best) best->fraction *= scale;
    return best;
}

}  // namespace kvo
