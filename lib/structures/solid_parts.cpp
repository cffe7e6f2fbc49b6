/*
 * Appends triangles, and for boxes and upright revolved walls also convex plane lists, to a
 * Structure that grows part by part. Quads and revolved surfaces number their indices from the
 * current vertex count, so parts can follow each other in any order but earlier vertices must stay
 * in place. Beams and boxes are made of quads, and the onion dome combines revolved surfaces with
 * beams. finish_solid comes last, because it derives the bounds and the id from the vertices
 * present.
 */
#include "structures/solid_parts.hpp"

#include <algorithm>
#include <cmath>

namespace kvo {

namespace {

MeshVertex vertex(const Vec3& p, const Vec3& n, double u, double v, float material) {
    MeshVertex mv;
    mv.position = p;
    mv.normal = n;
    mv.u = static_cast<float>(u);
    mv.v = static_cast<float>(v);
    mv.layer = -3.0f;
    mv.material = material;
    return mv;
}

std::uint32_t next_index(const Structure& st) { return static_cast<std::uint32_t>(st.vertices.size()); }

// The general surface of revolution. `first_hull_angle`, when given, holds the
// cosine and sine of the first half-step hull angle (the fixed forms use
// precomputed values there).
void revolved(Structure& st, double x, double y, double z0, const Profile& profile, std::int32_t n,
              std::int32_t m, double s, bool hulls, bool cap, std::int32_t k, bool inward,
              const double* first_hull_angle) {
    // Guards the back() calls and the unsigned size() - 1 below, which would wrap for an empty
    // profile.
    if (profile.empty() || n < 1) return;
    const float mat = material_code(m, s);
    const double h_last = profile.back().h;
    const double r_last = profile.back().r;
    const auto sides = static_cast<std::size_t>(n);
    // Exact totals: 8 profile points, 20 sides and a cap give 7 * 2 * 21 + 22 = 316 vertices.
    st.vertices.reserve(st.vertices.size() + (profile.size() - 1) * 2 * (sides + 1) + (cap ? sides + 2 : 0));
    st.indices.reserve(st.indices.size() + (profile.size() - 1) * 6 * sides + (cap ? 3 * sides : 0));

    for (std::size_t i = 1; i < profile.size(); ++i) {
        const double r0 = profile[i - 1].r, h0 = profile[i - 1].h;
        const double r1 = profile[i].r, h1 = profile[i].h;
        const double dh = h1 - h0, dr = r1 - r0;
        const double L = std::hypot(dh, r0 - r1);
        const double rmax = std::max(r0, r1);
        // Each segment gets its own vertices, so the normals break sharply at every profile point
        // instead of blending.
        const std::uint32_t b = next_index(st);
        // Runs to n inclusive: the last column repeats the first position, but with u at the full
        // circumference, so the texture does not run backwards across the seam.
        for (std::int32_t j = 0; j <= n; ++j) {
            const double phi = j * kTwoPi / n;
            const double c = std::cos(phi), sn = std::sin(phi);
            // The normal is perpendicular to the slope. With dh = 0.4 and dr = -0.3, L is 0.5 and
            // the normal at phi = 0 is (0.8, 0, -0.6), tilted up because z points down. A repeated
            // profile point has L = 0 and gets a plain upward normal instead of a division by
            // zero.
            Vec3 nrm = L > 1e-9 ? vec3(dh * c / L, dh * sn / L, dr / L) : vec3(0, 0, -1);
            if (inward) nrm = nrm * -1.0;
            // Both ends of a column share the u of the wider radius, so texture columns stay
            // straight along the slope; v is 0 at the last profile point and grows downward.
            st.vertices.push_back(vertex(vec3(x + r0 * c, y + r0 * sn, z0 - h0), nrm, phi * rmax, h_last - h0, mat));
            st.vertices.push_back(vertex(vec3(x + r1 * c, y + r1 * sn, z0 - h1), nrm, phi * rmax, h_last - h1, mat));
        }
        for (std::int32_t j = 0; j < n; ++j) {
            const std::uint32_t q = b + 2 * static_cast<std::uint32_t>(j);
            st.indices.insert(st.indices.end(), {q, q + 2, q + 3, q, q + 3, q + 1});
        }
    }

    if (cap) {
        // The cap repeats the rim with upward normals, since the wall's vertices carry sideways
        // ones. Its n + 1 rim vertices let rim + 1 exist for the last side too.
        const std::uint32_t centre = next_index(st);
        const Vec3 up = vec3(0, 0, -1);
        st.vertices.push_back(vertex(vec3(x, y, z0 - h_last), up, 0, 0, mat));
        for (std::int32_t j = 0; j <= n; ++j) {
            const double phi = j * kTwoPi / n;
            st.vertices.push_back(
                vertex(vec3(x + r_last * std::cos(phi), y + r_last * std::sin(phi), z0 - h_last), up, 0, 0, mat));
        }
        for (std::int32_t j = 0; j < n; ++j) {
            const std::uint32_t rim = centre + 1 + static_cast<std::uint32_t>(j);
            st.indices.insert(st.indices.end(), {centre, rim, rim + 1});
        }
    }

    if (!hulls || profile.size() < 2 || k < 1) return;
    for (std::size_t i = 1; i < profile.size(); ++i) {
        const double r0 = profile[i - 1].r, h0 = profile[i - 1].h;
        const double r1 = profile[i].r, h1 = profile[i].h;
        const double dh = h1 - h0, dr = r1 - r0;
        // Passing this test also means L is at least 0.05, so the divisions below need no check of
        // their own.
        if (!(dh >= 0.05)) continue;  // flat or falling segments get no part
        const double L = std::hypot(dh, r0 - r1);
        std::vector<HullPlane> planes;
        planes.reserve(static_cast<std::size_t>(k) + 2);
        for (std::int32_t j = 0; j < k; ++j) {
            double c, sn;
            if (j == 0 && first_hull_angle) {
                c = first_hull_angle[0];
                sn = first_hull_angle[1];
            } else {
                // Each plane touches the cone at the middle of its hull side, so the part encloses
                // the round wall. With k = 8 the first angle is 22.5 degrees and the hull's
                // corners reach about 8 % beyond the radius.
                const double theta = (j + 0.5) * kTwoPi / k;
                c = std::cos(theta);
                sn = std::sin(theta);
            }
            const Vec3 nu = vec3(dh * c / L, dh * sn / L, dr / L);
            const double d = dot(nu, vec3(x + r0 * c, y + r0 * sn, z0 - h0));
            planes.push_back(hull_plane(nu.x, nu.y, nu.z, d, 0));
        }
        const bool last = i + 1 == profile.size();
        // Inside means dot(normal, p) <= d. For z0 = 10 and h1 = 4 the top plane is -z <= -6, so z
        // >= 6. Only the last segment's top counts as exposed.
        planes.push_back(hull_plane(0, 0, -1, -(z0 - h1), last ? 0 : 1));
        planes.push_back(hull_plane(0, 0, 1, z0 - h0, 1));
        st.hulls.push_back(std::move(planes));
    }
}

}  // namespace

float material_code(std::int32_t m, double s) {
    return static_cast<float>(m + std::min(0.999, std::max(s, 0.0)));
}

void add_quad(Structure& st, const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3,
              const Vec3& n, std::int32_t m, double s) {
    // The lengths of two edges serve as texture size for all four corners, which is exact for
    // rectangles only.
    const double t1 = length(p1 - p0);
    const double t3 = length(p3 - p0);
    const float mat = material_code(m, s);
    const std::uint32_t k = next_index(st);
    st.vertices.push_back(vertex(p0, n, 0, 0, mat));
    st.vertices.push_back(vertex(p1, n, t1, 0, mat));
    st.vertices.push_back(vertex(p2, n, t1, t3, mat));
    st.vertices.push_back(vertex(p3, n, 0, t3, mat));
    st.indices.insert(st.indices.end(), {k, k + 1, k + 2, k, k + 2, k + 3});
}

void add_beam(Structure& st, const Vec3& a, const Vec3& b, double w, std::int32_t m) {
    const double L = length(b - a);
    // Also stops a NaN length, and must precede the division by L.
    if (!(L >= 0.001)) return;
    const Vec3 d = (b - a) * (1.0 / L);
    // The helper axis must not be parallel to the beam, or the cross product vanishes. Beams
    // within about 26 degrees of vertical use north instead of the vertical.
    const Vec3 r = std::fabs(d.z) < 0.9 ? vec3(0, 0, 1) : vec3(1, 0, 0);
    Vec3 s1 = cross(d, r);
    s1 = s1 * (1.0 / length(s1));
    const Vec3 s2 = cross(d, s1);
    // Corner directions have length sqrt(2), so w is half the side, not the corner distance: w =
    // 0.05 gives a 0.1 m square.
    const Vec3 u[4] = {s1 + s2, s2 - s1, (s1 + s2) * -1.0, s1 - s2};
    Vec3 c[4];
    for (int i = 0; i < 4; ++i) c[i] = u[i] * w;
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        // A beam of no width still gets unit normals: (ci + cj) / 2w without the w.
        const Vec3 nrm = w != 0 ? (c[i] + c[j]) * (0.5 / w) : (u[i] + u[j]) * 0.5;
        add_quad(st, a + c[i], a + c[j], b + c[j], b + c[i], nrm, m, 0.5);
    }
}

void add_box(Structure& st, const PlanePoint& c, const PlanePoint& e, double hl, double hw,
             double zb, double zt, std::int32_t m, double s) {
    // (px, py) is e turned a quarter, so e must be a unit vector for the sizes and plane normals
    // to hold.
    const double px = e[1], py = -e[0];
    // D, A, B, C
    const double cx[4] = {c[0] - hl * e[0] + hw * px, c[0] + hl * e[0] + hw * px, c[0] + hl * e[0] - hw * px,
                          c[0] - hl * e[0] - hw * px};
    const double cy[4] = {c[1] - hl * e[1] + hw * py, c[1] + hl * e[1] + hw * py, c[1] + hl * e[1] - hw * py,
                          c[1] - hl * e[1] - hw * py};
    Vec3 bottom[4], top[4];
    for (int i = 0; i < 4; ++i) {
        bottom[i] = vec3(cx[i], cy[i], zb);
        top[i] = vec3(cx[i], cy[i], zt);
    }
    // Normal i belongs to the side from corner i to corner i + 1; reordering the corners means
    // reordering these.
    const Vec3 f[4] = {vec3(px, py, 0), vec3(e[0], e[1], 0), vec3(-px, -py, 0), vec3(-e[0], -e[1], 0)};
    std::vector<HullPlane> planes;
    planes.reserve(6);
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        add_quad(st, bottom[i], bottom[j], top[j], top[i], f[i], m, s);
        planes.push_back(hull_plane(f[i].x, f[i].y, f[i].z, dot(f[i], bottom[i]), 0));
    }
    add_quad(st, top[0], top[1], top[2], top[3], vec3(0, 0, -1), m, s);
    planes.push_back(hull_plane(0, 0, -1, -zt, 0));
    // Closes the convex part below, although no bottom quad is drawn; the flag marks this face as
    // covered.
    planes.push_back(hull_plane(0, 0, 1, zb, 1));
    st.hulls.push_back(std::move(planes));
}

void add_revolved(Structure& st, double x, double y, double z0, const Profile& profile, std::int32_t n,
                  std::int32_t m, double s, bool hulls, bool cap, std::int32_t k, bool inward) {
    revolved(st, x, y, z0, profile, n, m, s, hulls, cap, k, inward, nullptr);
}

void add_revolved_20(Structure& st, double x, double y, double z0, const Profile& profile, std::int32_t m,
                     double s, bool cap, std::int32_t k) {
    revolved(st, x, y, z0, profile, 20, m, s, true, cap, k, false, nullptr);
}

void add_revolved_16(Structure& st, double x, double y, double z0, const Profile& profile, std::int32_t m,
                     double s, bool cap, std::int32_t k) {
    revolved(st, x, y, z0, profile, 16, m, s, true, cap, k, false, nullptr);
}

void add_revolved_24(Structure& st, double x, double y, double z0, const Profile& profile, std::int32_t m,
                     double s, bool hulls, bool inward) {
    // Half a step of ten hull sides is 0.5 * 36 = 18 degrees, so these values hold only while the
    // k passed below is 10.
    static const double first[2] = {0.9510565162951535, 0.3090169943749474};  // 18 degrees
    revolved(st, x, y, z0, profile, 24, m, s, hulls, false, 10, inward, first);
}

void add_onion_dome(Structure& st, double x, double y, double z0, double s, std::int32_t m) {
    // The drum starts 0.5 m below z0 and rises 2 * s. For s = 1.5 and z0 = -10 its top is at -13,
    // and the dome's tip at -17.2.
    add_revolved_16(st, x, y, z0, Profile{{s, -0.5}, {s, 2 * s}}, 6, 0.9, true, 8);
    const double z1 = z0 - 2 * s;
    static const ProfilePoint onion[] = {{1.05, 0}, {1.22, 0.35}, {1.28, 0.7}, {1.18, 1.1},
                                         {0.92, 1.55}, {0.58, 2.0}, {0.28, 2.4}, {0.1, 2.8}};
    Profile dome;
    dome.reserve(std::size(onion));
    for (const auto& p : onion) dome.push_back({p.r * s, p.h * s});
    add_revolved_20(st, x, y, z1, dome, m, 0.5, true, 8);
    const double z2 = z1 - 2.8 * s;
    // The cross height follows s between fixed limits: s = 1.5 gives 1.35 m, s = 0.5 stays at 0.7
    // m.
    const double hc = std::min(2.6, std::max(0.7, 0.9 * s));
    // Starts 0.2 m below the tip so that the post is rooted in the dome.
    add_beam(st, vec3(x, y, z2 + 0.2), vec3(x, y, z2 - hc), 0.015 * s + 0.05, 4);
    const double l = 0.32 * hc;
    const double z3 = z2 - 0.68 * hc;
    add_beam(st, vec3(x, y - l, z3), vec3(x, y + l, z3), 0.012 * s + 0.05, 4);
}

void add_convex_plane(std::vector<HullPlane>& planes, const Vec3& p0, const Vec3& p1, const Vec3& p2,
                      const Vec3& q, std::uint8_t joined) {
    Vec3 nu = cross(p1 - p0, p2 - p0);
    const double len = length(nu);
    if (!(len >= 1e-9)) return;
    nu = nu * (1.0 / len);
    // Turning the normal away from q makes the order of the three points irrelevant, provided q is
    // not on the plane itself.
    if (dot(q - p0, nu) > 0) nu = nu * -1.0;
    planes.push_back(hull_plane(nu.x, nu.y, nu.z, dot(nu, p0), joined));
}

// Needs at least one vertex, otherwise the start values end up in the bounds.
void finish_solid(Structure& st, std::uint8_t kind) {
    double min_x = 1e18, min_y = 1e18, min_z = 1e18;
    double max_x = -1e18, max_y = -1e18, max_z = -1e18;
    for (const auto& v : st.vertices) {
        min_x = std::min(min_x, v.position.x);
        max_x = std::max(max_x, v.position.x);
        min_y = std::min(min_y, v.position.y);
        max_y = std::max(max_y, v.position.y);
        min_z = std::min(min_z, v.position.z);
        max_z = std::max(max_z, v.position.z);
    }
    st.x = (min_x + max_x) / 2;
    st.y = (min_y + max_y) / 2;
    st.z = max_z;
    // Half the diagonal of the bounding rectangle plus a margin: 6 m by 8 m gives 5.1 m.
    st.radius = std::hypot(max_x - min_x, max_y - min_y) * 0.5 + 0.1;
    st.height = max_z - min_z;
    st.id = structure_solid_id(kind, st.x, st.y);
}

}  // namespace kvo
