/*
 * Builds each rock as the space enclosed by a set of planes. Directions spread over a sphere
 * become planes near an ellipsoid, every triple of planes is tried for a corner, and the corners
 * found on a plane are ordered into a polygon and cut into triangles. All variation comes from
 * hashes of the model index, so a model does not depend on when or in what order it is built. The
 * library runs this once per index and keeps the result.
 */
#include "nature/rock_library.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "geometry/vec.hpp"
#include "model/geo.hpp"
#include "nature/cell_hash.hpp"

namespace kvo {

namespace {

double hash(int a, int b, std::uint32_t seed) { return hash01(a, b, seed); }

// Determinant of the matrix with rows (a, b, c).
double det3(const Vec3& a, const Vec3& b, const Vec3& c) {
    return a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x);
}

}  // namespace

RockModel build_rock_model(int i) {
    int directions_count = 18;
    double jitter = 0.22;
    double a = 0;
    const double h = hash(i, 0, 902);
    if (i < 6) {
        a = 0.6 + 0.30000000000000004 * h;  // one unit in the last place above 0.3, as the rule has it
    } else if (i < 9) {
        directions_count = 14;
        jitter = 0.15;
        a = 0.32 + 0.13 * h;
    } else {
        directions_count = 10;
        jitter = 0.1;
        a = 0.8 + 0.25 * h;
    }
    // The ellipsoid's half-axes are 1 along x, b along y and a along z.
    const double b = hash(i, 0, 901) * 0.25 + 0.75;

    // A jittered spiral over the sphere.
    std::vector<Vec3> dirs;
    for (int j = 0; j < directions_count; ++j) {
        // Heights step evenly from pole to pole: with 18 directions the first z0 is 1 - 1/18,
        // about 0.944, and the last about -0.944. r is the radius of the unit sphere at that
        // height.
        const double z0 = 1 - (j + 0.5) * 2 / directions_count;
        const double r = std::sqrt(std::max(0.0, 1 - z0 * z0));
        const double phi = 0.6 * hash(i, j, 903) + j * 2.39996;
        const Vec3 v{(hash(i, j, 904) - 0.5) * 0.5 + r * std::cos(phi),
                     (hash(i, j, 905) - 0.5) * 0.5 + r * std::sin(phi), (hash(i, j, 906) - 0.5) * 0.5 + z0};
        const double l = length(v);
        // A vanishing vector stays zero instead of being divided by its length. Its plane then has
        // d = 0 and excludes nothing, and its determinants are 0, so it makes no corner.
        dirs.push_back(l > 1e-12 ? Vec3{v.x / l, v.y / l, v.z / l} : Vec3{});
    }
    if (i >= 9) {
        // Vertical sides and a flat top.
        for (int k = 0; k < 4; ++k) {
            // The hash takes no k, so all four sides share one random turn and stay a quarter turn
            // apart.
            const double alpha = k * kTwoPi * 0.25 + hash(i, 0, 907) * kTwoPi;
            dirs.push_back({std::cos(alpha), std::sin(alpha), 0});
        }
        dirs.push_back({0, 0, -1});
    }

    RockModel m;
    for (std::size_t k = 0; k < dirs.size(); ++k) {
        const Vec3& n = dirs[k];
        if (!(n.z <= 0.75)) continue;  // steeply downward directions make no plane
        // Distance from the centre to the plane with normal n that just touches the ellipsoid; for
        // n = (0, 0, -1) it is a. The jitter only moves the plane inward, with 0.22 by less than
        // 22 percent.
        const double tangent = std::sqrt(n.x * n.x + b * b * n.y * n.y + a * a * n.z * n.z);
        m.planes.push_back({n.x, n.y, n.z, tangent * (1 - jitter * hash(i, static_cast<int>(k), 908)), 0});
    }
    // A flat underside, z being down: a = 0.8 puts it 0.56 below the centre. It closes the solid
    // where the downward directions were left out.
    m.planes.push_back({0, 0, 1, 0.7 * a, 0});

    const std::size_t np = m.planes.size();
    std::vector<Vec3> normal(np);
    for (std::size_t p = 0; p < np; ++p) normal[p] = {m.planes[p].nx, m.planes[p].ny, m.planes[p].nz};

    // Corners: every triple of planes whose meeting point lies inside all planes.
    std::vector<std::vector<Vec3>> on_plane(np);
    for (std::size_t p = 0; p < np; ++p)
        for (std::size_t q = p + 1; q < np; ++q)
            for (std::size_t r = q + 1; r < np; ++r) {
                const Vec3 &A = normal[p], &B = normal[q], &C = normal[r];
                const double det = det3(A, B, C);
                // Planes that are parallel, or nearly so in pairs or along a common line, have no
                // single meeting point, and the division below would blow up.
                if (std::fabs(det) < 1e-9) continue;
                const double dp = m.planes[p].d, dq = m.planes[q].d, dr = m.planes[r].d;
                // Cramer's rule: each coordinate is the determinant with that column replaced by
                // the plane distances, over det.
                const Vec3 v{det3({dp, A.y, A.z}, {dq, B.y, B.z}, {dr, C.y, C.z}) / det,
                           det3({A.x, dp, A.z}, {B.x, dq, B.z}, {C.x, dr, C.z}) / det,
                           det3({A.x, A.y, dp}, {B.x, B.y, dq}, {C.x, C.y, dr}) / det};
                bool inside = true;
                // The slack is needed because rounding can put a corner slightly outside the very
                // planes it was computed from.
                for (std::size_t t = 0; t < np && inside; ++t) inside = dot(normal[t], v) <= m.planes[t].d + 1e-7;
                if (!inside) continue;
                on_plane[p].push_back(v);
                on_plane[q].push_back(v);
                on_plane[r].push_back(v);
            }

    // Faces, plane by plane.
    for (std::size_t p = 0; p < np; ++p) {
        std::vector<Vec3> verts;
        for (const Vec3& v : on_plane[p]) {
            bool dup = false;
            // Where four or more planes meet in a point, several triples yield the same corner;
            // kept twice, it would give triangles without area.
            for (const Vec3& k : verts)
                if (length(v - k) < 1e-6) {
                    dup = true;
                    break;
                }
            if (!dup) verts.push_back(v);
        }
        if (verts.size() < 3) continue;
        const Vec3& n = normal[p];
        Vec3 c{};
        for (const Vec3& v : verts) c = c + v;
        const double cnt = static_cast<double>(verts.size());
        c = {c.x / cnt, c.y / cnt, c.z / cnt};
        // The helper axis must not be nearly parallel to n, or the cross product would vanish; a
        // horizontal face therefore uses x instead of z.
        const Vec3 ref = std::fabs(n.z) < 0.9 ? Vec3{0, 0, 1} : Vec3{1, 0, 0};
        Vec3 t = cross(n, ref);
        const double tl = length(t);
        t = tl > 1e-12 ? Vec3{t.x / tl, t.y / tl, t.z / tl} : Vec3{};
        const Vec3 w = cross(n, t);
        std::vector<std::pair<double, Vec3>> sorted;
        sorted.reserve(verts.size());
        for (const Vec3& v : verts) {
            const Vec3 d = v - c;
            // The angle about the centroid, measured in the plane's own axes t and w. The face is
            // convex, so sorting by it gives the corners in order along the edge.
            sorted.emplace_back(std::atan2(dot(w, d), dot(t, d)), v);
        }
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& l, const auto& r) { return l.first < r.first; });
        const auto point = [](const Vec3& v) { return RockPoint{v.x, v.y, v.z}; };
        const Vec3& u0 = sorted[0].second;
        // A fan from the first corner: five corners give three triangles.
        for (std::size_t k = 2; k < sorted.size(); ++k) {
            const Vec3& u1 = sorted[k - 1].second;
            const Vec3& u2 = sorted[k].second;
            if (dot(cross(u1 - u0, u2 - u0), n) >= 0)
                m.triangles.push_back({point(u0), point(u1), point(u2)});
            else
                m.triangles.push_back({point(u0), point(u2), point(u1)});
            m.normals.push_back({n.x, n.y, n.z});
        }
        for (const auto& s : sorted) {
            const Vec3& v = s.second;
            m.radius = std::max(m.radius, std::hypot(v.x, v.y));
            m.top = std::max(m.top, -v.z);
            m.bottom = std::max(m.bottom, v.z);
        }
    }
    return m;
}

const std::vector<RockModel>& rock_library() {
    // A throwing build leaves the guard unset, so the next call tries again.
    static const std::vector<RockModel> library = [] {
        std::vector<RockModel> models;
        models.reserve(kRockModels);
        for (int i = 0; i < kRockModels; ++i) models.push_back(build_rock_model(i));
        return models;
    }();
    return library;
}

}  // namespace kvo
