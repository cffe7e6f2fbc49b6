/*
 * Derives a building's roof geometry from its footprint: the main axis, the gable points, the roof
 * planes and a scatter of boxes on flat roofs. roof_boxes takes the axis from building_box_axes
 * and places each box through attempt_box, while building_frame yields the points that a caller
 * passes on to add_hull_plane. The boxes come from one generator state started at the building's
 * seed, so the same building gets the same boxes on each call. z points down: subtracting a height
 * from the eaves goes up.
 */
#include "structures/building_box.hpp"

#include <algorithm>
#include <cmath>

namespace kvo {

namespace {

// The outer ring's whole (x, y) pairs; null outline or no ring gives none.
const std::vector<float>* outer_ring(const Building& b) {
    if (!b.outline || b.outline->rings.empty()) return nullptr;
    return &b.outline->rings.front();
}

std::size_t point_count(const std::vector<float>* ring) { return ring ? ring->size() / 2 : 0; }

}  // namespace

// The modulo brings in the closing edge from the last point back to the first. The strict
// comparison keeps the first of equally long edges, and an edge of non-finite length is skipped so
// that it cannot spoil the axis.
Vec3 building_box_axes(const Building& b) {
    const auto* ring = outer_ring(b);
    const std::size_t n = point_count(ring);
    double best = 0, bx = 1, by = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = (i + 1) % n;
        const double ex = static_cast<double>((*ring)[2 * j]) - static_cast<double>((*ring)[2 * i]);
        const double ey = static_cast<double>((*ring)[2 * j + 1]) - static_cast<double>((*ring)[2 * i + 1]);
        const double len = std::hypot(ex, ey);
        if (std::isfinite(len) && len > best) {
            best = len;
            bx = ex / len;
            by = ey / len;
        }
    }
    return vec3(bx, by, 0);
}

std::array<Vec3, 6> building_frame(const Building& b) {
    const auto* ring = outer_ring(b);
    const std::size_t n = point_count(ring);
    const double ze = b.eaves;
    std::array<Vec3, 6> out{};
    if (n == 0) {
        for (auto& p : out) p = vec3(0, 0, ze);
        out[4].z = out[5].z = ze - b.roof_rise;
        return out;
    }
    Vec3 p[4];
    for (std::size_t k = 0; k < 4; ++k) {
        // With only two points the corners become p0, p1, p0, p1, so the index stays inside the
        // ring.
        const std::size_t i = k % n;
        p[k] = vec3((*ring)[2 * i], (*ring)[2 * i + 1], ze);
    }
    const double e01 = std::hypot(p[1].x - p[0].x, p[1].y - p[0].y);
    const double e12 = std::hypot(p[2].x - p[1].x, p[2].y - p[1].y);
    // Starting at the longer edge makes the ridge EF run along the building. For the ring (0,0),
    // (6,0), (6,10), (0,10) the edges measure 6 and 10, so A = (6,0), B = (6,10), C = (0,10), D =
    // (0,0), and the ridge goes from E = (3,10) to F = (3,0).
    const bool first_longer = e01 >= e12;
    const Vec3 A = first_longer ? p[0] : p[1];
    const Vec3 B = first_longer ? p[1] : p[2];
    const Vec3 C = first_longer ? p[2] : p[3];
    const Vec3 D = first_longer ? p[3] : p[0];
    const double zr = ze - b.roof_rise;
    const Vec3 E = vec3((B.x + C.x) / 2, (B.y + C.y) / 2, zr);
    const Vec3 F = vec3((A.x + D.x) / 2, (A.y + D.y) / 2, zr);
    out = {A, B, C, D, E, F};
    return out;
}

bool add_hull_plane(const Vec3& q, const Building& b, std::vector<HullPlane>& planes, const Vec3& p0,
                    const Vec3& p1, const Vec3& p2) {
    Vec3 n = cross(p1 - p0, p2 - p0);
    const double len = length(n);
    // Coincident or collinear points span no plane; a unit normal from them would be NaN.
    if (!(len > 1e-12) || !std::isfinite(len)) return false;
    n = vec3(n.x / len, n.y / len, n.z / len);
    // The winding of the three points does not matter: the normal is turned so that the lifted q
    // lies behind the plane. The lift takes q off the eaves level and into the roof body.
    if (dot(vec3(q.x, q.y, q.z - 0.3 * b.roof_rise) - p0, n) > 0) n = -n;
    planes.push_back(hull_plane(n.x, n.y, n.z, dot(n, p0), 0));
    return true;
}

namespace {

// Tries up to six positions for a box of half length a, half width w and
// height h; appends the first that fits inside the footprint and clear of the
// boxes already placed.
void attempt_box(const Building& b, const Vec3& axis, double a, double w, double h, std::uint32_t& state,
                 std::vector<RoofBox>& boxes) {
    const Footprint& fp = *b.outline;
    const double ux = axis.x, uy = axis.y;
    // The corners are tested 0.8 m further out than the box reaches, which keeps it back from the
    // roof edge.
    const double c = a + 0.8, e = w + 0.8;
    for (int attempt = 0; attempt < 6; ++attempt) {
        const std::uint32_t t = roof_step(state);
        const std::uint32_t v = roof_step(t);
        // Failed tries advance the state too, so a later box depends on how many tries the earlier
        // ones took.
        state = v;
        const double x = fp.min_x + roof_draw(t) * (fp.max_x - fp.min_x);
        const double y = fp.min_y + roof_draw(v) * (fp.max_y - fp.min_y);
        bool fits = true;
        for (int si = -1; si <= 1 && fits; si += 2) {
            for (int sj = -1; sj <= 1 && fits; sj += 2) {
                const double px = x + si * c * ux + sj * e * uy;
                const double py = y + si * c * uy + sj * e * (-ux);
                if (!fp.contains(px, py)) fits = false;
            }
        }
        if (!fits) continue;
        for (const auto& p : boxes) {
            // Half lengths of 2.0 and 0.5 need centres more than 3.1 m apart. The negated test
            // also rejects a NaN distance.
            if (!(std::hypot(x - p.x, y - p.y) > p.half_length + a + 0.6)) {
                fits = false;
                break;
            }
        }
        if (!fits) continue;
        RoofBox box;
        box.x = x;
        box.y = y;
        box.z = b.eaves;
        box.axis = axis;
        box.half_length = a;
        box.half_width = w;
        box.height = h;
        boxes.push_back(box);
        return;
    }
}

// clamp((i32)(v), lo, hi) without converting a value out of the i32 range.
int clamped_count(double v, int lo, int hi) {
    // Both limits are applied while the value is still a double; a NaN would pass through, so
    // roof_boxes rules out a non-finite area first.
    const double t = std::min(std::max(v, static_cast<double>(lo)), static_cast<double>(hi));
    return static_cast<int>(t);
}

}  // namespace

std::vector<RoofBox> roof_boxes(const Building& b) {
    std::vector<RoofBox> boxes;
    if (!b.outline) return boxes;
    const double area = b.outline->area();
    // Damaged numbers from the building's source make no boxes.
    if (!std::isfinite(area) || !std::isfinite(b.height)) return boxes;
    if (b.roof_rise > 0 || b.landmark != 0 || b.min_height > 0 || b.height < 9.0f || area < 120) return boxes;
    const Vec3 axis = building_box_axes(b);
    std::uint32_t state = b.seed;
    // Takes three steps from the same state that attempt_box goes on using. Adding, dropping or
    // reordering a draw changes the boxes that follow it.
    auto draw3 = [&state](double& d1, double& d2, double& d3) {
        const std::uint32_t r1 = roof_step(state);
        const std::uint32_t r2 = roof_step(r1);
        const std::uint32_t r3 = roof_step(r2);
        state = r3;
        d1 = roof_draw(r1);
        d2 = roof_draw(r2);
        d3 = roof_draw(r3);
    };
    // The large boxes go first, while the roof is still empty; buildings from 9 m up to 12 m get
    // only the small ones below.
    if (b.height >= 12.0f) {
        const int count = clamped_count(area / 350, 1, 6);
        for (int i = 0; i < count; ++i) {
            double u1, u2, u3;
            draw3(u1, u2, u3);
            attempt_box(b, axis, 1.6 + 1.2 * u3, 1.4 + 0.5 * u2, 2.3 + 0.8 * u1, state, boxes);
        }
    }
    // The count is an upper limit, since a box that finds no place in six tries is left out. An
    // area of 1000 gives 1000 / 90 = 11 small boxes, after 1000 / 350 = 2 large ones on a tall
    // building.
    const int count = clamped_count(area / 90, 1, 12);
    for (int i = 0; i < count; ++i) {
        double u1, u2, u3;
        draw3(u1, u2, u3);
        attempt_box(b, axis, 0.35 + 0.5 * u3, 0.3 + 0.2 * u2, 0.7 + 0.8 * u1, state, boxes);
    }
    return boxes;
}

}  // namespace kvo
