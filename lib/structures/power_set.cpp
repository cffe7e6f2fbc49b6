/*
 * Builds the pylons and cable spans of power lines near a centre as items made of straight
 * segments with a radius. Each way gets a build form and a list of wire attachments from its tags,
 * and its points are projected to metres north and east. Pylons and spans then use the same
 * attachments and side vectors, so the wires start where the arms end. z grows downward, so
 * heights above ground are subtracted. An item's bounds are fitted once its segments are complete,
 * and the whole set is sorted last.
 */
#include "structures/power_set.hpp"

#include <algorithm>
#include <cmath>

#include "structures/solid_source.hpp"

namespace kvo {

namespace {

// The build form of a way, from its tags.
struct LineClass {
    bool tower = false;  // steel tower, else pole
    double w = 0;        // half width
    double h0 = 0;       // arm height
    double top = 0;      // top height H
    double v = 0;        // step between arm levels
    // Sag as a share of the span length: 0.03 on a 300 m span is 9 m.
    double sag_ratio = 0;
    double cable_radius = 0;
};

// An unknown voltage reads as 0. A minor line then gets the larger of the two pole forms, a main
// line the smallest tower.
LineClass line_class(const PowerWay& way) {
    const double volts = way.voltage;
    if (way.minor) {
        if (volts > 0 && volts < 1000) return {false, 0.5, 6.5, 8, 0.5, 0.012, 0.006};
        return {false, 0.7, 8, 9.5, 0.5, 0.015, 0.006};
    }
    if (volts >= 300000) return {true, 8, 22, 34, 4.5, 0.03, 0.014};
    if (volts >= 200000 && volts < 300000) return {true, 6.5, 20, 30, 3.5, 0.03, 0.012};
    return {true, 3.8, 15, 24, 3, 0.028, 0.01};
}

// One wire's place on a pylon. The offset is signed along the side vector, and 0 means on the
// axis.
struct Attach {
    double o;  // offset across the line
    double h;  // height above ground
};

std::vector<Attach> attachments(const LineClass& c, std::int32_t cables) {
    const double w = c.w, h0 = c.h0, top = c.top;
    std::vector<Attach> out;
    if (!c.tower) {
        // An unknown count is taken as three wires; at most four are drawn on a pole.
        const int g = cables < 1 ? 3 : std::min(cables, 12);
        const int count = std::min(g, 4);
        // i / 2 is a whole-number division, so wires come in pairs, one on each side, and each
        // pair sits 0.5 m above the last.
        for (int i = 0; i < count; ++i) out.push_back({i % 2 == 0 ? -w : w, h0 + 0.5 * (i / 2)});
        // The third wire moves to the pole top. Three wires therefore sit at -w, w and on the
        // axis, and a fourth stays at w, half a metre above the arm.
        if (g > 2) out[2] = {0, top};
        return out;
    }
    if (cables >= 6) {
        // Three levels of two wires, the middle one a quarter wider. With w = 8, h0 = 22 and v =
        // 4.5 the levels are 22, 26.5 and 31 m, at offsets of 8, 10 and 8 m.
        for (int i = 0; i < 6; ++i) {
            double o = i % 2 == 0 ? -w : w;
            if (i == 2 || i == 3) o *= 1.25;
            out.push_back({o, h0 + c.v * (i / 2)});
        }
        out.push_back({0, top});
    } else if (cables == 2) {
        // Tower lists end with a wire on the axis at the top. Counts other than 2 below six,
        // unknown ones included, get the three-wire form in the next branch.
        out = {{-w, h0}, {w, h0}, {0, top}};
    } else {
        out = {{-w, h0}, {w, h0}, {0.8 * w, h0 + c.v}, {0, top}};
    }
    return out;
}

struct Flat {
    double x = 0, y = 0;
};

// The unit vector across the line (the direction along it turned to the
// right), or (-0, 1) for a difference too short, or not finite, to give one.
Flat side_of(double dx, double dy) {
    const double len = std::hypot(dx, dy);
    // The fallback is what a line running due north gives, so a single point or a repeated one
    // still gets a usable side.
    if (!(len > 1e-6) || !std::isfinite(len)) return {-0.0, 1.0};
    return {-dy / len, dx / len};
}

double ground(const Terrain& t, double x, double y) { return t.sample(x, y).height; }

// The kinds used here are 0 for a cable, 1 for tower steel and 2 for a pole.
PowerSegment seg(std::uint8_t kind, double ax, double ay, double az, double bx, double by, double bz, double r) {
    PowerSegment s;
    s.kind = kind;
    s.a = {ax, ay, az};
    s.b = {bx, by, bz};
    s.radius = r;
    return s;
}

// The set order as a strict weak order for sorting: equal to PowerItem::less
// on numbers, with NaN placed after every number, so damaged heights can
// never break the sort.
bool sort_less(const PowerItem& a, const PowerItem& b) {
    if (a.id != b.id) return a.id < b.id;
    const double av[3] = {a.x, a.y, a.z};
    const double bv[3] = {b.x, b.y, b.z};
    for (int i = 0; i < 3; ++i) {
        const bool an = std::isnan(av[i]), bn = std::isnan(bv[i]);
        if (an || bn) {
            if (an != bn) return bn;  // a number before NaN
            // Two NaNs count as equal, and the next coordinate decides.
            continue;
        }
        if (av[i] != bv[i]) return av[i] < bv[i];
    }
    return false;
}

}  // namespace

// Needs at least one segment, otherwise the huge start values remain in the result. A NaN
// coordinate loses each comparison against the running bound and is passed over.
void PowerItem::fit_bounds() {
    double min_x = 1e18, max_x = -1e18, min_y = 1e18, max_y = -1e18;
    double max_z = -1e18, min_z = 1e18;
    for (const PowerSegment& s : segments) {
        for (const Vec3* p : {&s.a, &s.b}) {
            min_x = std::min(min_x, p->x);
            max_x = std::max(max_x, p->x);
            min_y = std::min(min_y, p->y);
            max_y = std::max(max_y, p->y);
            max_z = std::max(max_z, p->z + s.radius);
            min_z = std::min(min_z, p->z - s.radius);
        }
    }
    x = (min_x + max_x) * 0.5;
    y = (min_y + max_y) * 0.5;
    // The largest z is the lowest point, so the item's position is its base and its height is
    // measured upward from there.
    z = max_z;
    // Half the diagonal of the ground rectangle. The segments' own radii, at most 0.13 in this
    // set, are covered by the extra 0.3.
    radius = std::hypot(max_x - min_x, max_y - min_y) * 0.5 + 0.3;
    height = max_z - min_z;
}

bool PowerItem::less(const PowerItem& a, const PowerItem& b) {
    if (a.id != b.id) return a.id < b.id;
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    if (a.z != b.z) return a.z < b.z;
    return false;
}

PowerSet PowerSet::build(const std::vector<PowerWay>& ways, const GeoPoint& origin, const Terrain& terrain,
                         double cx, double cy, double half) {
    PowerSet set;
    const double coslat = std::cos(origin.lat * kPi / 180.0);
    // Scratch lists shared by all ways to save allocations; each way resets or overwrites them in
    // full.
    std::vector<Flat> p, s;
    std::vector<double> g;
    std::vector<char> inside;

    for (const PowerWay& way : ways) {
        const std::size_t n = way.points.size();
        if (n == 0) continue;
        const LineClass c = line_class(way);
        const std::vector<Attach> att = attachments(c, way.cables);
        const auto way_id = static_cast<std::int64_t>(way.id);

        p.resize(n);
        s.resize(n);
        g.assign(n, 0.0);
        inside.assign(n, 0);
        for (std::size_t k = 0; k < n; ++k) {
            p[k].x = (way.points[k].lat - origin.lat) * 111319.49;
            p[k].y = (way.points[k].lon - origin.lon) * 111319.49 * coslat;
            // The square is open, so a point exactly on its edge is outside, as is a NaN. Ground
            // is sampled for inside points only; the 0 left for others is not read, since pylons
            // and spans both test `inside`.
            inside[k] = std::fabs(p[k].x - cx) < half && std::fabs(p[k].y - cy) < half;
            if (inside[k]) g[k] = ground(terrain, p[k].x, p[k].y);
        }
        for (std::size_t k = 0; k < n; ++k) {
            // Inner points take the direction from the previous to the next point, which splits
            // the bend between both spans. The ends use their single neighbour. Points outside the
            // square count too, so a pylon at the edge keeps its true heading.
            const std::size_t from = k == 0 ? 0 : k - 1;
            const std::size_t to = k == 0 ? (n > 1 ? 1 : 0) : std::min(k + 1, n - 1);
            s[k] = side_of(p[to].x - p[from].x, p[to].y - p[from].y);
        }

        // Pylons.
        for (std::size_t k = 0; k < n; ++k) {
            if (!inside[k]) continue;
            const Flat P = p[k], sk = s[k];
            // The side vector turned back, which gives the direction along the line.
            const Flat d{sk.y, -sk.x};
            const double G = g[k];
            PowerItem item;
            if (c.tower) {
                item.segments.reserve(8 + att.size());
                for (int a = -1; a <= 1; a += 2) {
                    for (int t = -1; t <= 1; t += 2) {
                        const double ux = a * sk.x + t * d.x, uy = a * sk.y + t * d.y;
                        // Four legs, one for each pair of signs, each bent at a knee. With a top
                        // of 34 m and arms at 22 m the foot stands 3.74 m out on both axes, the
                        // knee 0.6 m out at 16.5 m height. Ground is sampled at the centre only,
                        // so starting 0.5 m deep takes up small slopes.
                        const double foot = 0.11 * c.top;
                        const double kx = P.x + 0.6 * ux, ky = P.y + 0.6 * uy, kz = G - 0.75 * c.h0;
                        item.segments.push_back(
                            seg(1, P.x + foot * ux, P.y + foot * uy, G + 0.5, kx, ky, kz, 0.1));
                        item.segments.push_back(
                            seg(1, kx, ky, kz, P.x + 0.25 * ux, P.y + 0.25 * uy, G - c.top, 0.08));
                    }
                }
                for (const Attach& at : att) {
                    // A wire on the axis needs no arm.
                    if (at.o == 0) continue;
                    item.segments.push_back(
                        seg(1, P.x, P.y, G - at.h, P.x + at.o * sk.x, P.y + at.o * sk.y, G - at.h, 0.08));
                }
            } else {
                item.segments.push_back(seg(2, P.x, P.y, G + 0.5, P.x, P.y, G - c.top, 0.13));
                item.segments.push_back(seg(2, P.x - c.w * sk.x, P.y - c.w * sk.y, G - c.h0, P.x + c.w * sk.x,
                                            P.y + c.w * sk.y, G - c.h0, 0.05));
            }
            // Only the low 16 bits of the point index enter the id.
            item.id = pylon_solid_id(way_id, static_cast<std::uint32_t>(k & 0xFFFFu));
            item.fit_bounds();
            set.items.push_back(std::move(item));
        }

        // Cable spans.
        for (std::size_t j = 1; j < n; ++j) {
            // Both ends must be inside, so a span leaving the square is not drawn.
            if (!inside[j - 1] || !inside[j]) continue;
            const Flat P0 = p[j - 1], P1 = p[j];
            const double L = std::hypot(P1.x - P0.x, P1.y - P0.y);
            if (!(L >= 1 && L <= 2000)) continue;
            // About one piece per 10 m: 90 m gives 9 pieces, 20 m is raised to 4 and 300 m is cut
            // to 24.
            const int m = std::clamp(static_cast<int>(L / 10), 4, 24);
            const Flat s0 = s[j - 1], s1 = s[j];
            // When the side vectors at the two ends point against each other, the far offsets are
            // mirrored, so the wires do not cross.
            const double sigma = (s0.x * s1.x + s0.y * s1.y) < 0 ? -1.0 : 1.0;
            PowerItem item;
            item.segments.reserve(att.size() * static_cast<std::size_t>(m));
            for (const Attach& at : att) {
                const double ax = P0.x + at.o * s0.x, ay = P0.y + at.o * s0.y, za = g[j - 1] - at.h;
                const double bx = P1.x + sigma * at.o * s1.x, by = P1.y + sigma * at.o * s1.y, zb = g[j] - at.h;
                // The cap keeps a long span from hanging too low: at 22 m it allows 9.9 m, so the
                // 9 m of a 300 m span at 0.03 stands.
                const double sag = std::min(0.45 * at.h, L * c.sag_ratio);
                double px = ax, py = ay, pz = za;
                for (int q = 1; q <= m; ++q) {
                    const double X = static_cast<double>(q) / m;
                    const double qx = ax + X * (bx - ax), qy = ay + X * (by - ay);
                    // A straight line between the ends plus a parabola that is 0 at both and
                    // equals the sag in the middle.
                    const double hang = za + X * (zb - za) + (1 - X) * 4 * sag * X;
                    // The smaller z is the higher point, so each joint stays at least 4 m above
                    // the terrain, even over a rise between the pylons.
                    const double qz = std::min(ground(terrain, qx, qy) - 4, hang);
                    item.segments.push_back(seg(0, px, py, pz, qx, qy, qz, c.cable_radius));
                    px = qx;
                    py = qy;
                    pz = qz;
                }
            }
            item.id = cable_span_id(way_id, static_cast<std::uint32_t>((j - 1) & 0xFFFFu));
            item.fit_bounds();
            set.items.push_back(std::move(item));
        }
    }
    // std::sort is not stable, so items equal in id and position may come out in either order.
    std::sort(set.items.begin(), set.items.end(), sort_less);
    return set;
}

}  // namespace kvo
