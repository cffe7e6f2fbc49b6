/*
 * Turns landmark items into solid shapes. add_landmark_structures filters the list, samples the
 * ground, derives a shade from the position and passes each item to shape_landmark, which picks a
 * shaping function by kind. Apart from the church, which takes its measures from a building, the
 * shapes replace a height or radius of zero or less by a default. z grows downwards, so g - h lies
 * h metres above the ground, while profile heights grow upwards from their base. A Structure left
 * without vertices is dropped before finish_solid, and its position does not block later
 * neighbours.
 */
#include "structures/structure_set_landmarks.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "model/geo.hpp"

namespace kvo {

namespace {

// ---- Kind 0: chimney.
void shape_chimney(Structure& st, const Landmark& l, double g, double s) {
    double H = l.height, R = l.radius;
    // The height guess needs the raw radius, so it comes before the radius default. With neither
    // given, H = 35 and R = 0.032 * 35 = 1.12.
    if (H <= 0) H = R > 4 ? 150.0 : (R > 2 ? 80.0 : 35.0);
    if (R <= 0) R = 0.032 * H;
    R = std::max(R, 0.4);
    const double rb = std::min(R, 0.07 * H + 0.5);
    const std::int32_t m = H < 40 ? 2 : (H < 60 ? 0 : 3);
    const double rt = H > 60 ? 0.5 * rb : 0.75 * rb;
    const double hb = 0.35 * H;
    // Radius at the bend, 35 % up. The weights 0.72 and 0.28 keep it a little wider than a
    // straight taper, which would give 0.65 and 0.35.
    const double rm = 0.72 * rb + 0.28 * rt;
    const double base = g + 0.5;
    add_revolved_24(st, l.x, l.y, base, {{rb, 0}, {rm, hb}, {rt, H}}, m, s, true, false);
    const double h1 = H - 0.5;
    // Wall radius half a metre below the rim, interpolated on the upper section, which is 0.65 * H
    // long. For H = 100 and rb = 3.2: rm = 2.752, rt = 1.6, so r1 is about 1.61. The rim band and
    // the dark disc both start from it and so meet the wall.
    const double r1 = rm + (rt - rm) * (h1 - hb) / (0.65 * H);
    add_revolved_24(st, l.x, l.y, base, {{r1, h1}, {rt, H}}, m, s, false, true);
    add_revolved_24(st, l.x, l.y, base, {{r1, h1}, {0.01, h1 + 0.02}}, 7, 0.02, false, false);
    if (H > 60) {
        for (const double f : {0.33, 0.66, 0.97}) {
            const double r = (1 - f) * rb + f * rt;
            // A closed ring profile around the shaft at the fraction f of the height. Its inner
            // edge at 0.97 * r lies inside the wall, so no gap shows, and its outer edge stands
            // 0.9 m out from r.
            add_revolved_24(st, l.x, l.y, g - f * H,
                            {{0.97 * r, 0},
                             {r + 0.9, 0},
                             {r + 0.9, 1.1},
                             {r + 0.84, 1.1},
                             {r + 0.84, 0.12},
                             {0.97 * r, 0.12},
                             {0.97 * r, 0}},
                            7, 0.3, false, false);
        }
    }
}

// ---- Kind 1: cooling tower.
void shape_cooling_tower(Structure& st, const Landmark& l, double g, double s) {
    double H = l.height;
    const double R = l.radius <= 0 ? 25.0 : std::clamp(l.radius, 2.0, 75.0);
    if (H <= 0) H = R > 12 ? 2.1 * R : 1.2 * R + 4;
    Profile P;
    if (R > 12) {
        // Hyperboloid with its waist at 78 % of the height and radius R at the foot.
        const double w = 0.58 * R;
        // Chosen so that the foot, where q = -1, gets w * sqrt(1 + a) = R exactly. For R = 25 the
        // waist is 14.5 and the rim, where q is about 0.28, about 15.6.
        const double a = (R / w) * (R / w) - 1;
        for (int k = 0; k <= 10; ++k) {
            const double t = k / 10.0;
            const double q = (t - 0.78) / 0.78;
            P.push_back({w * std::sqrt(1 + a * q * q), t * H});
        }
    } else {
        P = {{R, 0}, {R, 0.8 * H}, {0.8 * R, H}};
    }
    const double base = g + 0.3;
    const double shade = 0.35 + 0.3 * s;
    add_revolved(st, l.x, l.y, base, P, 40, 0, shade, true, false, 14, false);

    // The inner wall from just below the rim, and the dark disc that closes it.
    const double c = 0.92 * H + 0.3;
    Profile Q;
    // The half-open test lets just one segment supply the starting point at height c. For H =
    // 52.5, c = 48.6 falls between the points at 47.25 and 52.5, so f is about 0.26.
    for (std::size_t i = 1; i < P.size(); ++i) {
        if (P[i - 1].h <= c && c < P[i].h) {
            const double f = (c - P[i - 1].h) / (P[i].h - P[i - 1].h);
            Q.push_back({P[i - 1].r + (P[i].r - P[i - 1].r) * f, c});
        }
    }
    for (const ProfilePoint& p : P)
        if (p.h > c) Q.push_back(p);
    // A tower of 3.75 m or less has c at or above its rim, so Q stays empty and there is no inner
    // wall to build.
    if (Q.size() >= 2) {
        add_revolved(st, l.x, l.y, base, Q, 40, 0, shade, false, false, 14, true);
        add_revolved(st, l.x, l.y, base, {{Q[0].r, Q[0].h}, {0.01, c + 0.02}}, 40, 7, 0.05, false, false, 10,
                     false);
    }
}

// ---- Kind 2: water tower.
void shape_water_tower(Structure& st, const Landmark& l, double g, double s) {
    const double H = l.height <= 0 ? 22.0 : l.height;
    const double R = l.radius;
    if (R > 3) {
        add_revolved_20(st, l.x, l.y, g + 0.5, {{0.8 * R, 0}, {0.75 * R, 0.72 * H}}, 2, s, true, 10);
        add_revolved_20(st, l.x, l.y, g - 0.72 * H, {{0.01, 0}, {R, 0}, {R, 0.2 * H}, {0.01, 0.28 * H}}, 2,
                        0.5 * s, false, 10);
    } else {
        // The pipe starts 0.5 m below ground, so the extra 0.5 in its length brings its top
        // exactly to the tank's base at 0.68 * H. The tank adds the other 0.32 * H, which makes H
        // in total.
        add_revolved_16(st, l.x, l.y, g + 0.5, {{0.8, 0}, {0.8, 0.68 * H + 0.5}}, 7, 0.6, false, 10);
        add_revolved_16(st, l.x, l.y, g - 0.68 * H, {{0.8, 0}, {1.7, 1.2}, {1.7, 0.28 * H}, {0.01, 0.32 * H}}, 7,
                        0.6, false, 10);
    }
}

// ---- Kind 3: storage tank.
void shape_storage_tank(Structure& st, const Landmark& l, double g, double s) {
    double r, H = l.height;
    if (l.radius > 0) {
        r = std::clamp(l.radius, 1.0, 60.0);
        // A guessed height follows the clamped radius: r = 10 gives 9 m, r = 20 stops at 15 m. The
        // roof cone rises a further 0.12 * r above H.
        if (H <= 0) H = std::clamp(0.9 * r, 3.0, 15.0);
    } else {
        r = 5;
        if (H <= 0) H = 4.5;
    }
    add_revolved(st, l.x, l.y, g + 0.4, {{r, 0}, {r, H}, {0.05, H + 0.12 * r}}, 28, 7, 0.75 + 0.2 * s, true,
                 false, 14, false);
}

// ---- Kind 4: silo.
void shape_silo(Structure& st, const Landmark& l, double g, double s) {
    double r = l.radius <= 0 ? 3.0 : std::max(l.radius, 1.0);
    r = std::min(r, 15.0);
    double H = l.height;
    // Uses the bounded radius, so guessed heights run from 12 m (r = 3) to 37.5 m (r = 15),
    // without the roof cone.
    if (H <= 0) H = std::max(2.5 * r, 12.0);
    add_revolved_20(st, l.x, l.y, g + 0.4, {{r, 0}, {r, H}, {0.01, H + 0.5 * r}}, s < 0.5 ? 7 : 0, 0.7, false,
                    10);
}

// ---- Kind 5: mast or lattice tower.
void shape_mast(Structure& st, const Landmark& l, double g) {
    double H = l.height, R = l.radius;
    if (H <= 0) H = 35;
    // Leaves st without vertices, which the caller takes as no structure.
    if (H > 200 && R <= 0) return;  // too tall to guess a base for
    // Clamping before the conversion keeps it defined; the bounds are whole numbers.
    const auto n = static_cast<std::int32_t>(std::clamp(0.125 * H, 3.0, 14.0));
    const double w = 0.0012 * H;
    if (R <= 1) R = 0.045 * H;
    const double b = std::clamp(R, 0.5, 40.0);

    // Leg a at the fraction t of the height. The half width shrinks towards the top but never
    // below 0.12 * b, so the legs do not meet in a point; above 60 m the power 1.6 curves them
    // inwards faster near the foot.
    const auto corner = [&](int a, double t) {
        double e = 1 - t;
        if (H > 60) e = std::pow(e, 1.6);
        const double q = std::max(0.12 * b, e * b);
        static constexpr std::array<std::array<int, 2>, 4> sign{{{-1, -1}, {1, 1}, {-1, 1}, {1, -1}}};
        return vec3(l.x + sign[a][0] * q, l.y + sign[a][1] * q, g + 0.5 - t * H);
    };
    // Corners 0 and 1 are diagonal opposites, so this order walks around the square. Each corner
    // comes first once, so the loop below draws each leg once per segment, plus two crossing
    // braces per side.
    static constexpr std::array<std::array<int, 2>, 4> sides{{{0, 2}, {2, 1}, {1, 3}, {3, 0}}};

    for (std::int32_t k = 0; k < n; ++k) {
        const double t0 = static_cast<double>(k) / n, t1 = static_cast<double>(k + 1) / n;
        const double bw = (1 - t0) * w + 0.05;
        const std::int32_t m = (H > 30 && k % 2 == 0) ? 3 : 7;
        for (const auto& side : sides) {
            const int a = side[0], a2 = side[1];
            add_beam(st, corner(a, t0), corner(a, t1), bw, m);
            add_beam(st, corner(a, t0), corner(a2, t1), 0.55 * bw, m);
            add_beam(st, corner(a2, t0), corner(a, t1), 0.55 * bw, m);
        }
        // One convex part around each leg of the segment.
        for (int a = 0; a < 4; ++a) {
            const Vec3 p0 = corner(a, t0), p1 = corner(a, t1);
            // u is the unit direction of the leg; e and f complete a right-angled frame around it.
            // The segment rises by H / n, which is above zero, so neither ul nor el is zero.
            Vec3 u = p1 - p0;
            const double ul = length(u);
            u = vec3(u.x / ul, u.y / ul, u.z / ul);
            const double el = std::sqrt(u.z * u.z + u.y * u.y);
            const Vec3 e = vec3(0, u.z / el, -u.y / el);
            const Vec3 f = cross(u, e);
            const Vec3 mid = (p0 + p1) * 0.5;
            std::vector<HullPlane> planes;
            const auto plane = [&](const Vec3& nrm, double d, std::uint8_t joined) {
                planes.push_back(hull_plane(nrm.x, nrm.y, nrm.z, d, joined));
            };
            // Four side planes, each w + 0.1 from the leg's axis, then two end planes through p1
            // and p0. The end planes carry the flag 1, since consecutive segments meet there.
            for (const Vec3& nrm : {e, -e, f, -f}) plane(nrm, dot(nrm, mid) + w + 0.1, 0);
            plane(u, dot(u, p1), 1);
            plane(-u, -dot(u, p0), 1);
            st.hulls.push_back(std::move(planes));
        }
    }
}

// ---- Kind 6: church on its landmark building.

// The church building of a landmark at (x, y); null when there is none.
const Building* church_of(const BuildingSet& set, double x, double y) {
    const Building* best = nullptr;
    double best_area = 0;
    for (const Building& b : set.buildings) {
        if (!b.landmark || !b.outline || !b.outline->contains(x, y)) continue;
        const double a = b.outline->area();
        if (!best || a > best_area) {
            best = &b;
            best_area = a;
        }
    }
    if (best) return best;
    for (const Building& b : set.buildings) {
        if (!b.landmark || !b.outline) continue;
        double bx, by;
        b.outline->centroid(bx, by);
        if (std::hypot(bx - x, by - y) < 1.0) best = &b;
    }
    return best;
}

// Measures the building found by church_of, then adds either a tower with a spire or a set of
// onion domes. Ground level and shade are not needed, as the heights come from the building.
void shape_church(Structure& st, const Landmark& l, const BuildingSet& set) {
    const Building* found = church_of(set, l.x, l.y);
    if (!found) return;
    const Building& B = *found;
    const Footprint& fp = *B.outline;
    double cx, cy;
    fp.centroid(cx, cy);
    const double A = fp.area();

    // The highest eaves line over the centroid.
    double X = B.eaves;
    for (const Building& p : set.buildings)
        if (p.outline && p.eaves < X && p.min_height <= 0 && p.outline->contains(cx, cy)) X = p.eaves;

    // Main axes of the outer ring.
    double c = 1, s = 0, U = 0, V = 0;
    if (!fp.rings.empty() && fp.rings[0].size() >= 2) {
        const std::vector<float>& ring = fp.rings[0];
        const std::size_t pts = ring.size() / 2;
        double sxy = 0, sxx = 0, syy = 0;
        for (std::size_t i = 0; i < pts; ++i) {
            const double dx = ring[2 * i] - cx, dy = ring[2 * i + 1] - cy;
            sxy += dx * dy;
            sxx += dx * dx;
            syy += dy * dy;
        }
        // Angle of the principal axis of the corner points about the centroid. V becomes the half
        // extent along it and U the half extent across.
        const double theta = 0.5 * std::atan2(2 * sxy, sxx - syy);
        c = std::cos(theta);
        s = std::sin(theta);
        for (std::size_t i = 0; i < pts; ++i) {
            const double dx = ring[2 * i] - cx, dy = ring[2 * i + 1] - cy;
            V = std::max(V, std::fabs(dx * c + dy * s));
            U = std::max(U, std::fabs(-dx * s + dy * c));
        }
    }
    // The tower stands at the end of the long axis with the smaller east coordinate.
    const double sign = s > 0 ? -1.0 : 1.0;
    const auto towards = [&](double d) { return PlanePoint{cx + sign * d * c, cy + sign * d * s}; };
    const PlanePoint axis{c, s};

    std::int32_t rc = l.roof_colour;
    if (rc < 0) {
        // The hash depends on the position alone, so a church keeps its colour from build to
        // build. Of ten remainders six give 4, two give 5 and two give 8.
        const std::uint32_t k = structure_cell_hash(l.x, l.y) % 10;
        rc = k < 6 ? 4 : (k < 8 ? 5 : 8);
    }

    if (l.denomination == 1) {
        // Western tower with a spire.
        const double q = std::clamp(0.25 * std::sqrt(A), 2.0, 5.0);
        // The box reaches 0.8 * q to each side, so its outer face stays 0.2 * q within the end of
        // the nave. An outline that does not contain this point gets the tower at the centroid.
        PlanePoint tc = towards(V - q);
        if (!fp.contains(tc[0], tc[1])) tc = {cx, cy};
        const double ht = std::max(0.8 * (B.base - B.eaves), 6.0);
        add_box(st, tc, axis, 0.8 * q, 0.8 * q, X + 0.5, X - ht, 6, 0.7);
        add_revolved(st, tc[0], tc[1], X - ht, {{1.05 * q, 0}, {0.08, 3.2 * q}}, 8, 5, 0.4, true, false, 8, false);
        return;
    }

    // Onion domes: the main one over the centroid.
    double S = 5;
    if (fp.contains(cx, cy)) {
        double dx, dy;
        S = 0.85 * fp.nearest_edge(cx, cy, dx, dy);
    }
    // With 4 m to the nearest edge and A = 400, the smaller of 3.4 and 3 gives S = 3.
    S = std::clamp(std::min(S, 0.15 * std::sqrt(A)), 0.8, 5.0);
    add_onion_dome(st, cx, cy, X, S, rc);

    // Four small domes on a large church.
    if (A > 350) {
        // Bounds the spread along a long nave: U = 8 and V = 20 give m = 12.8, so the domes stand
        // 5.76 m along and 4 m across from the centroid. They rest on the building's own eaves,
        // not on X.
        const double m = std::min(1.6 * U, V);
        for (const int i : {-1, 1})
            for (const int j : {-1, 1}) {
                const double px = cx + 0.45 * i * m * c + 0.5 * j * U * -s;
                const double py = cy + 0.45 * i * m * s + 0.5 * j * U * c;
                if (fp.contains(px, py)) add_onion_dome(st, px, py, B.eaves, 0.55 * S, rc);
            }
    }

    // A bell tower at the tower end of a long nave: step inwards, shrinking
    // every second step, until its square fits the footprint.
    if (V > 1.5 * U && A > 120) {
        double q = std::clamp(0.55 * U, 1.5, 4.0);
        for (int k = 0;; ++k) {
            const PlanePoint ctr = towards(std::max(V - 1.1 * q - 0.35 * k, 0.0));
            bool inside = true;
            for (const int i : {-1, 1})
                for (const int j : {-1, 1})
                    if (inside && !fp.contains(ctr[0] + i * q * c + j * q * -s, ctr[1] + i * q * s + j * q * c))
                        inside = false;
            // Even k only steps inwards, odd k also shrinks q. After twelve failed tries (k = 0 to
            // 11) the church gets no bell tower; by then q has shrunk five times, to about 53 %.
            if (!inside) {
                if (k % 2 == 0) continue;
                if (k == 11) break;
                q *= 0.88;
                continue;
            }
            // A square that fits only at 0.9 m half side or less is too small to build, and the
            // search ends there too.
            if (q > 0.9) {
                const double ht = std::clamp(0.7 * (B.base - B.eaves), 4.0, 14.0);
                add_box(st, ctr, axis, q, q, X + 0.5, X - ht, 6, 0.8);
                add_onion_dome(st, ctr[0], ctr[1], X - ht, 0.5 * q, rc);
            }
            break;
        }
    }
}

// A NaN would fail every "<= 0" test, so no default would replace it and it would reach the
// vertices.
bool finite_landmark(const Landmark& l) {
    return std::isfinite(l.x) && std::isfinite(l.y) && std::isfinite(l.height) && std::isfinite(l.radius);
}

}  // namespace

// Floors to 4 m cells, so x from 8 up to but not including 12 gives i = 2. Negative cells wrap to
// large unsigned values, which keeps the multiplications well defined.
std::uint32_t structure_cell_hash(double x, double y) {
    const auto i = static_cast<std::uint32_t>(static_cast<std::int32_t>(safe_floor_i64(x / 4.0)));
    const auto j = static_cast<std::uint32_t>(static_cast<std::int32_t>(safe_floor_i64(y / 4.0)));
    std::uint32_t h = (i * 0x8DA6B343u) ^ (j * 0xD8163841u);
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    return h;
}

// The shift leaves 24 bits, at most 16777215, so the quotient stays below 1.
double structure_cell_shade(double x, double y) { return (structure_cell_hash(x, y) >> 8) / 16777217.0; }

void shape_landmark(Structure& st, const Landmark& l, double g, double s, const BuildingSet& buildings) {
    switch (l.kind) {
        case 0: shape_chimney(st, l, g, s); break;
        case 1: shape_cooling_tower(st, l, g, s); break;
        case 2: shape_water_tower(st, l, g, s); break;
        case 3: shape_storage_tank(st, l, g, s); break;
        case 4: shape_silo(st, l, g, s); break;
        case 5: shape_mast(st, l, g); break;
        case 6: shape_church(st, l, buildings); break;
        default: break;  // an unknown kind gets no structure
    }
}

void add_landmark_structures(std::vector<Structure>& out, const std::vector<Landmark>& landmarks,
                             const BuildingSet& buildings, const Terrain& terrain, double cx, double cy,
                             double half) {
    std::vector<std::array<double, 2>> accepted;
    for (const Landmark& l : landmarks) {
        // Damaged items (non-finite numbers) are skipped like those outside the square.
        if (!finite_landmark(l)) continue;
        // The negated form also rejects a NaN centre or half side; points exactly on the edge are
        // kept.
        if (!(std::fabs(l.x - cx) <= half) || !(std::fabs(l.y - cy) <= half)) continue;
        bool duplicate = false;
        for (const auto& p : accepted)
            if (std::hypot(l.x - p[0], l.y - p[1]) < 1.5) {
                duplicate = true;
                break;
            }
        if (duplicate) continue;
        Structure st;
        const double g = terrain.sample(l.x, l.y).height;
        const double s = structure_cell_shade(l.x, l.y);
        shape_landmark(st, l, g, s, buildings);
        if (st.vertices.empty()) continue;
        accepted.push_back({l.x, l.y});
        // Only kinds 0 to 6 yield vertices, so the value passed runs from 1 to 7.
        finish_solid(st, static_cast<std::uint8_t>(l.kind + 1));
        out.push_back(std::move(st));
    }
}

}  // namespace kvo
