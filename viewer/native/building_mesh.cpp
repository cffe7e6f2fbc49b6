/*
 * Turns one building into the triangles that draw it, appended to a mesh shared with other
 * buildings. The outline gives the walls, posts and flat roofs, while a fixed six-point frame
 * gives pitched roofs. Positions are north, east and down in metres, so a smaller z is higher. The
 * code keeps no state between calls, and a building's own values, above all its style code and
 * seed, decide how its surfaces are marked for drawing. That style code is worked out here too,
 * from roof shape, kind, height and area.
 */
#include <algorithm>
#include <cmath>

#include "native/building_draw.hpp"
#include "native/draw_mesh.hpp"
#include "structures/building_box.hpp"

namespace kvo {

using drawing_detail::Mesh;

namespace {

// The third axis points down, so up is negative z.
const Vec3 kUp{0, 0, -1};
const Vec3 kDown{0, 0, 1};

// The seed's fraction in [0, 1) that shades every surface of one building.
double seed_fraction(const Building& b) { return static_cast<double>(b.seed >> 8) / 16777217.0; }

// Packs three values into one number: the style in steps of 1, the climate group in steps of 20
// and the seed's fraction behind the point. Style 7 in group 2 with fraction 0.25 gives 47.25.
// Styles must stay below 20, and the cap at 0.999 keeps the fraction from rounding up to the next
// style once stored as a 32-bit float.
double style_value(const Building& b) {
    return building_style(b) + 20.0 * b.climate_group + std::min(0.999, seed_fraction(b));
}

// Rings are flat lists of north, east pairs, so point i sits at 2i and 2i + 1; the caller keeps i
// below half the list's size.
Vec3 ring_point(const std::vector<float>& ring, std::size_t i, double down) {
    return vec3(ring[2 * i], ring[2 * i + 1], down);
}

// A zero vector comes back unchanged instead of being divided by zero.
Vec3 unit(const Vec3& v) {
    const double len = length(v);
    return len > 0 ? v * (1.0 / len) : v;
}

// Shared by the style choice and the flat roof's marking. 900 m² counts as large, while a height
// of exactly 14 m is no longer low.
bool large_and_low(const Building& b, double area) { return !b.landmark && area >= 900 && b.height < 14; }

// Horizontal normal of the edge p -> q pointing out of the footprint (into a
// hole for a hole's edge).
Vec3 outward_normal(const Footprint& fp, const Vec3& p, const Vec3& q) {
    const double dn = q.x - p.x, de = q.y - p.y;
    // The floor avoids a division by zero: two equal points give a zero normal, which
    // corner_normal then never blends into a neighbour's.
    const double len = std::max(1e-6, std::sqrt(dn * dn + de * de));
    const Vec3 c = vec3(de / len, -dn / len, 0);
    // Probes 5 cm beside the edge's middle and flips the normal if that spot is inside, so the
    // ring may run either way round. For (0,0) to (10,0), c points west; if (5,-0.05) is inside,
    // the result points east.
    const double mn = (p.x + q.x) / 2 + 0.05 * c.x, me = (p.y + q.y) / 2 + 0.05 * c.y;
    return fp.contains(mn, me) ? -c : c;
}

// Normal at a corner: shared by both edges when they turn by less than about
// 25 degrees, so gentle curves shade smoothly.
Vec3 corner_normal(const Vec3& mine, const Vec3& other) {
    // 0.906 is the cosine of about 25 degrees. At a square corner the dot product is 0, so each
    // wall keeps its own normal and the edge stays sharp.
    return dot(mine, other) > 0.906 ? unit(mine + other) : mine;
}

// Each edge gets four vertices of its own, because its corner normals can differ from those of the
// next edge. H is the wall height, used both as v at the eaves and as the first material value.
void add_walls(Mesh& mesh, const Building& b, double H, double V, double cx, double cz) {
    const Footprint& fp = *b.outline;
    std::vector<Vec3> normals;
    for (const auto& ring : fp.rings) {
        const std::size_t n = ring.size() / 2;
        if (n == 0) continue;
        normals.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            normals[i] = outward_normal(fp, ring_point(ring, i, 0), ring_point(ring, (i + 1) % n, 0));
        // Runs on from edge to edge so the wall pattern doesn't restart at corners; it begins anew
        // for each ring.
        double u = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t j = (i + 1) % n;
            const Vec3 p = ring_point(ring, i, 0), q = ring_point(ring, j, 0);
            const double len = std::hypot(q.x - p.x, q.y - p.y);
            if (!(len >= 0.05)) continue;  // slivers (and damaged points) get no wall
            const Vec3 ns = corner_normal(normals[i], normals[(i + n - 1) % n]);
            const Vec3 ne = corner_normal(normals[i], normals[j]);
            const std::uint32_t b0 = mesh.add_vertex(u, 0, H, V, vec3(p.x, p.y, b.base), ns, cx, cz);
            const std::uint32_t b1 = mesh.add_vertex(u + len, 0, H, V, vec3(q.x, q.y, b.base), ne, cx, cz);
            const std::uint32_t t1 = mesh.add_vertex(u + len, H, H, V, vec3(q.x, q.y, b.eaves), ne, cx, cz);
            const std::uint32_t t0 = mesh.add_vertex(u, H, H, V, vec3(p.x, p.y, b.eaves), ns, cx, cz);
            mesh.add_triangle(b0, b1, t1);
            mesh.add_triangle(b0, t1, t0);
            u += len;
        }
    }
}

// Square posts of 0.22 m under a roof on pillars, at every step-th outline point.
void add_pillars(Mesh& mesh, const Building& b, double f, double cx, double cz) {
    const auto& ring = b.outline->rings.front();
    const std::size_t n = ring.size() / 2;
    // Rounds n / 12 up once there are more than 12 points, which limits the posts to 12: 13 points
    // give step 2 and 7 posts, 30 points give step 3 and 10 posts.
    const std::size_t step = n + 11 < 24 ? 1 : (n + 11) / 12;
    double c_n = 0, c_e = 0;
    b.outline->centroid(c_n, c_e);
    // b.base is the underside of the raised roof, and the ground lies min_height further down.
    // With base -104 and min_height 4, a post runs from -99.7 up to -104, so ph is 4.3.
    const double bottom = b.base + b.min_height + 0.3;  // 0.3 m into the ground
    const double top = b.base;
    const double ph = b.min_height + 0.3;
    const double value = 7.45 + 0.2 * f;
    static const double kCorner[4][2] = {{0.11, 0.11}, {-0.11, 0.11}, {-0.11, -0.11}, {0.11, -0.11}};
    static const Vec3 kFace[4] = {{0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {1, 0, 0}};
    for (std::size_t k = 0; k < n; k += step) {
        double pn = ring[2 * k], pe = ring[2 * k + 1];
        const double d = std::hypot(c_n - pn, c_e - pe);
        // Draws the post half a metre in from the roof's edge; points within 1.2 m of the centroid
        // stay put, which also rules out dividing by a zero distance.
        if (d > 1.2) {
            pn += 0.5 * (c_n - pn) / d;
            pe += 0.5 * (c_e - pe) / d;
        }
        for (int j = 0; j < 4; ++j) {
            const int j1 = (j + 1) % 4;
            const double an = pn + kCorner[j][0], ae = pe + kCorner[j][1];
            const double bn = pn + kCorner[j1][0], be = pe + kCorner[j1][1];
            const Vec3& nrm = kFace[j];
            const std::uint32_t v0 = mesh.add_vertex_plain_v(0, value, vec3(an, ae, bottom), nrm, cx, cz);
            const std::uint32_t v1 = mesh.add_vertex_u(0.22, -3, value, vec3(bn, be, bottom), nrm, cx, cz);
            const std::uint32_t v2 = mesh.add_vertex_plain(0.22, ph, value, vec3(bn, be, top), nrm, cx, cz);
            const std::uint32_t v3 = mesh.add_vertex_plain_v(ph, value, vec3(an, ae, top), nrm, cx, cz);
            mesh.add_triangle(v0, v1, v2);
            mesh.add_triangle(v0, v2, v3);
        }
    }
}

// Draws four sides and a top for each box but no bottom. box.z is the down coordinate of the lower
// face, so raising means subtracting the height.
void add_roof_boxes(Mesh& mesh, const Building& b, double f, double cx, double cz) {
    const double value = 0.2 + 0.6 * f;
    for (const RoofBox& box : roof_boxes(b)) {
        const Vec3 C = vec3(box.x, box.y, box.z);
        const Vec3 a = box.axis;
        const Vec3 w = vec3(-a.y, a.x, 0);
        const double hl = box.half_length, hw = box.half_width, bh = box.height;
        const Vec3 q[4] = {C + hl * a + hw * w, C - hl * a + hw * w, C - hl * a - hw * w, C + hl * a - hw * w};
        // side[j] must match the edge from q[j] to q[j + 1]: the first edge lies on the +w side,
        // the second at the -a end, and so on round.
        const Vec3 side[4] = {w, -a, -w, a};
        const Vec3 raise = vec3(0, 0, -bh);
        for (int j = 0; j < 4; ++j) {
            const Vec3& p = q[j];
            const Vec3& r = q[(j + 1) % 4];
            const double s = length(r - p);
            const std::uint32_t v0 = mesh.add_vertex_plain(0, 0, value, p, side[j], cx, cz);
            const std::uint32_t v1 = mesh.add_vertex_plain(s, 0, value, r, side[j], cx, cz);
            const std::uint32_t v2 = mesh.add_vertex_plain(s, bh, value, r + raise, side[j], cx, cz);
            const std::uint32_t v3 = mesh.add_vertex_plain(0, bh, value, p + raise, side[j], cx, cz);
            mesh.add_triangle(v0, v1, v2);
            mesh.add_triangle(v0, v2, v3);
        }
        std::uint32_t top[4];
        for (int j = 0; j < 4; ++j) top[j] = mesh.add_vertex_plain(q[j].y, q[j].x, value, q[j] + raise, kUp, cx, cz);
        mesh.add_triangle(top[0], top[1], top[2]);
        mesh.add_triangle(top[0], top[2], top[3]);
    }
}

// Q[0] to Q[3] are the corners at the eaves, Q[4] and Q[5] the ends of the ridge. The roof follows
// this frame, not each outline point.
void add_pitched_roof(Mesh& mesh, const Building& b, double V, double cx, double cz) {
    const auto Q = building_frame(b);
    const auto& ring = b.outline->rings.front();
    // One origin for all faces keeps the pattern continuous across triangles. Its height is the
    // wall's base, so on an upright end face v equals the height above the base, as it does on the
    // walls.
    const Vec3 origin = ring.size() >= 2 ? ring_point(ring, 0, b.base) : vec3(0, 0, b.base);
    SlopeFaces faces{b, origin, mesh, V, cx, cz};
    const Vec3 slopes[2][4] = {{Q[5], Q[4], Q[1], Q[0]}, {Q[4], Q[5], Q[3], Q[2]}};
    for (const auto& s : slopes) {
        const Vec3 &A = s[0], &B = s[1], &C = s[2], &D = s[3];
        // 0.3 m of overhang down the slope, from the ridge towards the eaves.
        const Vec3 o = unit((C + D) * 0.5 - (A + B) * 0.5) * 0.3;
        const Vec3 C1 = C + o, D1 = D + o;
        faces.add_triangle(D1, C1, B, -1.0);
        faces.add_triangle(D1, B, A, -1.0);
    }
    // The end faces use the corners without overhang and carry a different first material value
    // from the slopes.
    faces.add_triangle(Q[1], Q[2], Q[4], 0.5);
    faces.add_triangle(Q[3], Q[0], Q[5], 0.5);
}

void add_flat_roof(Mesh& mesh, const Building& b, double area, double V, double cx, double cz) {
    const Footprint& fp = *b.outline;
    const std::vector<std::uint32_t> t = triangulate_footprint(fp);
    const Vec3 a = building_box_axes(b);
    const auto& outer = fp.rings.front();
    const double p0n = outer.size() >= 2 ? outer[0] : 0.0, p0e = outer.size() >= 2 ? outer[1] : 0.0;
    // The first material value sets large low halls and roofs on pillars apart from other flat
    // roofs.
    const double m0 = (large_and_low(b, area) || b.kind == building_kind::roof) ? -1.4 : -1.25;

    // The triangles of t over the ring vertices that start at `first`.
    const auto cover = [&mesh, &t](std::uint32_t first) {
        for (std::size_t k = 0; k + 2 < t.size(); k += 3)
            mesh.add_triangle(first + t[k], first + t[k + 1], first + t[k + 2]);
    };
    const std::uint32_t top = mesh.vertex_count();
    // Vertices must go in ring by ring and point by point, since the triangulation numbers them
    // that way. Empty rings add nothing here and aren't counted there, so the indices still agree.
    for (const auto& ring : fp.rings) {
        for (std::size_t i = 0; i < ring.size() / 2; ++i) {
            const double dn = ring[2 * i] - p0n, de = ring[2 * i + 1] - p0e;
            // Turns the offset from the first outline point into the building's own axes, so the
            // pattern lies along the building rather than along north.
            const double u = a.x * dn + a.y * de, v = -a.y * dn + a.x * de;
            mesh.add_vertex(u, v, m0, V, ring_point(ring, i, b.eaves), kUp, cx, cz);
        }
    }
    cover(top);
    if (!(b.min_height > 0)) return;

    // A raised building shows its underside; the winding rule turns it down.
    const std::uint32_t under = mesh.vertex_count();
    for (const auto& ring : fp.rings)
        for (std::size_t i = 0; i < ring.size() / 2; ++i)
            mesh.add_vertex(ring[2 * i + 1], ring[2 * i], 0.5, V, ring_point(ring, i, b.base), kDown, cx, cz);
    cover(under);
}

}  // namespace

int building_style(const Building& b) {
    const double A = b.outline ? b.outline->area() : 0.0;
    const int r = b.roof;
    const double h = b.height;
    const bool shaped = r >= 1 && r <= 4;
    // Landmarks and shaped roofs are settled before kind, height or area count; roof shapes 1 to 4
    // become styles 9 to 12.
    if (b.landmark) return shaped ? r + 8 : 6;
    if (shaped) return r + 8;
    bool by_seed = true;  // whether the large-low rule still applies
    switch (b.kind) {
        case building_kind::industrial:
            if (A >= 120) return 7;
            by_seed = false;
            break;
        case building_kind::roof: return 7;
        case building_kind::civic: return 14;
        case building_kind::commercial: return 13;
        case building_kind::generic:
            if (!b.imported && h >= 100) return 13;
            break;
        case building_kind::house: return h >= 12 ? 2 : 0;
        case building_kind::apartments: return h >= 12 ? 2 : 1;
        default: break;
    }
    // Picks 45 of every 100 seed values, the same way on each call. A generic hall of 1000 m² and
    // 8 m gets 7 with seed 144, but with seed 145 it falls through to the area test and gets 1.
    if (by_seed && large_and_low(b, A) && b.seed % 100 <= 44) return 7;
    if (h >= 12) return 2;
    if (h > 9) return 1;
    if (A >= 400) return 1;
    return 0;
}

// Adds one flat-shaded roof triangle with texture coordinates measured in its own plane. The
// normal is turned outwards here, so callers may pass the points in either order.
void SlopeFaces::add_triangle(const Vec3& a, const Vec3& b, const Vec3& c, double m0) {
    Vec3 N = cross(b - a, c - a);
    const double len = length(N);
    // Drops triangles without area, and those with NaN coordinates, before the division.
    if (!(len >= 1e-9)) return;
    N = N * (1.0 / len);
    double rn = 0, re = 0;
    building.outline->centroid(rn, re);
    // A reference point inside the roof, 0.3 of the rise above the eaves: eaves at -110 and a rise
    // of 5 give -111.5.
    const Vec3 R = vec3(rn, re, building.eaves - 0.3 * building.roof_rise);
    if (dot(N, R - a) > 0) N = -N;  // away from the inside of the roof
    // T is level and lies in the face. A level face has no such single direction, so east is used.
    Vec3 T = vec3(N.y, -N.x, 0);
    const double tl = length(T);
    T = tl > 1e-6 ? T * (1.0 / tl) : vec3(0, 1, 0);
    Vec3 S = cross(T, N);
    if (S.z > 0) S = -S;  // v runs up the slope
    std::uint32_t idx[3];
    const Vec3* pts[3] = {&a, &b, &c};
    for (int k = 0; k < 3; ++k) {
        const Vec3 d = *pts[k] - origin;
        idx[k] = mesh.add_vertex(dot(T, d), dot(S, d), m0, style_value, *pts[k], N, cx, cz);
    }
    mesh.add_triangle(idx[0], idx[1], idx[2]);
}

// Needs an outline with at least one ring, as the helpers dereference it and take its front ring
// unchecked. cx and cz are passed on for placing the vertices relative to the chunk's centre.
void add_building_mesh(Mesh& mesh, const Building& b, double cx, double cz) {
    if (!b.outline || b.outline->rings.empty()) return;
    const double f = seed_fraction(b);
    const double V = style_value(b);
    // Positive, because down values shrink with height: base -100 and eaves -106 give 6.
    const double H = b.base - b.eaves;
    add_walls(mesh, b, H, V, cx, cz);
    if (b.kind == building_kind::roof && b.min_height > 1.0f) add_pillars(mesh, b, f, cx, cz);
    add_roof_boxes(mesh, b, f, cx, cz);
    if (b.roof_rise > 0) {
        add_pitched_roof(mesh, b, V, cx, cz);
    } else {
        add_flat_roof(mesh, b, b.outline->area(), V, cx, cz);
    }
}

}  // namespace kvo
