// Ear clipping over the outline with its holes bridged in: enough for
// building outlines, which rarely hold more than a few dozen points.
#include <algorithm>
#include <cmath>

#include "native/building_draw.hpp"

namespace kvo {

namespace {

using Ring = std::vector<RingPoint>;

double cross(double ax, double ay, double bx, double by) { return ax * by - ay * bx; }

// cross(b - a, c - a)
double turn(const RingPoint& a, const RingPoint& b, const RingPoint& c) {
    return cross(b.x - a.x, b.y - a.y, c.x - a.x, c.y - a.y);
}

bool same_place(const RingPoint& a, const RingPoint& b) { return a.x == b.x && a.y == b.y; }

double signed_area2(const Ring& r) {
    double s = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const RingPoint& p = r[i];
        const RingPoint& q = r[(i + 1) % r.size()];
        s += p.x * q.y - q.x * p.y;
    }
    return s;
}

double max_north(const Ring& r) {
    double m = -1e300;
    for (const RingPoint& p : r) m = std::max(m, p.x);
    return m;
}

// Whether the segment v-w crosses the edge e1-e2 (edges touching v or w do not count).
bool crosses(const RingPoint& v, const RingPoint& w, const RingPoint& e1, const RingPoint& e2) {
    if (same_place(e1, v) || same_place(e1, w) || same_place(e2, v) || same_place(e2, w)) return false;
    const bool s1 = turn(w, v, e1) > 0, s2 = turn(w, v, e2) > 0;
    if (s1 == s2) return false;
    const bool t1 = turn(e1, e2, w) > 0, t2 = turn(e1, e2, v) > 0;
    return t1 != t2;
}

// Whether p lies inside the segment v-w (not at its ends).
bool on_segment(const RingPoint& v, const RingPoint& w, const RingPoint& p) {
    if (same_place(p, v) || same_place(p, w) || turn(v, w, p) != 0) return false;
    return std::min(v.x, w.x) <= p.x && p.x <= std::max(v.x, w.x) && std::min(v.y, w.y) <= p.y &&
           p.y <= std::max(v.y, w.y);
}

// Whether the bridge v-w crosses an edge of the ring or runs through one of
// its points: a bridge through a point would overlap that point's edges and
// fold the merged ring onto itself.
bool crosses_ring(const RingPoint& v, const RingPoint& w, const Ring& r) {
    for (std::size_t i = 0; i < r.size(); ++i)
        if (crosses(v, w, r[i], r[(i + 1) % r.size()]) || on_segment(v, w, r[i])) return true;
    return false;
}

// Joins hole h into the outer ring through the nearest outer vertex that sees
// the hole's northernmost point; false (nothing changed) when none does.
bool bridge(Ring& outer, const std::vector<Ring>& holes, std::size_t h) {
    const Ring& hole = holes[h];
    std::size_t wi = 0;
    for (std::size_t i = 1; i < hole.size(); ++i)
        if (hole[i].x > hole[wi].x) wi = i;
    const RingPoint w = hole[wi];
    const std::size_t n = outer.size();
    double best = 1e18;
    std::size_t chosen = n;
    for (std::size_t k = 0; k < n; ++k) {
        const RingPoint& v = outer[k];
        const double d = std::sqrt((v.x - w.x) * (v.x - w.x) + (v.y - w.y) * (v.y - w.y));
        if (!(d < best)) continue;
        const RingPoint& pv = outer[(k + n - 1) % n];
        const RingPoint& nv = outer[(k + 1) % n];
        const double a = turn(pv, v, w);
        const double b = turn(v, nv, w);
        const bool convex = turn(pv, v, nv) >= 0;
        if (convex ? !(a >= 0 && b >= 0) : !(a >= 0 || b >= 0)) continue;
        if (crosses_ring(v, w, outer)) continue;
        bool blocked = false;
        for (std::size_t g = h; g < holes.size() && !blocked; ++g) blocked = crosses_ring(v, w, holes[g]);
        if (blocked) continue;
        best = d;
        chosen = k;
    }
    if (chosen == n) return false;
    Ring merged;
    merged.reserve(n + hole.size() + 2);
    merged.insert(merged.end(), outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(chosen) + 1);
    for (std::size_t i = 0; i <= hole.size(); ++i) merged.push_back(hole[(wi + i) % hole.size()]);
    merged.insert(merged.end(), outer.begin() + static_cast<std::ptrdiff_t>(chosen), outer.end());
    outer = std::move(merged);
    return true;
}

bool ear_is_empty(const Ring& ring, const RingPoint& prev, const RingPoint& cur, const RingPoint& next) {
    for (const RingPoint& p : ring) {
        if (same_place(p, prev) || same_place(p, cur) || same_place(p, next)) continue;
        if (turn(prev, cur, p) >= 0 && turn(cur, next, p) >= 0 && turn(next, prev, p) >= 0) return false;
    }
    return true;
}

}  // namespace

bool by_max_north(const std::vector<RingPoint>& a, const std::vector<RingPoint>& b) {
    return max_north(a) > max_north(b);
}

std::vector<std::uint32_t> triangulate_footprint(const Footprint& fp) {
    std::vector<std::uint32_t> out;
    if (fp.rings.empty() || fp.rings.front().size() / 2 < 3) return out;
    Ring outer;
    std::vector<Ring> holes;
    std::uint32_t index = 0;
    for (std::size_t r = 0; r < fp.rings.size(); ++r) {
        const auto& src = fp.rings[r];
        const std::size_t n = src.size() / 2;
        if (n == 0) continue;
        Ring ring(n);
        for (std::size_t i = 0; i < n; ++i) {
            ring[i] = RingPoint{src[2 * i], src[2 * i + 1], index++};
            // Damaged points would reach the sort and the ear tests as NaN.
            if (!std::isfinite(ring[i].x) || !std::isfinite(ring[i].y)) return {};
        }
        if (r == 0) {
            outer = std::move(ring);
        } else if (n >= 3) {
            holes.push_back(std::move(ring));
        }
    }
    // Outer ring anticlockwise in (north, east), holes clockwise.
    if (signed_area2(outer) <= 0) std::reverse(outer.begin(), outer.end());
    for (Ring& h : holes)
        if (signed_area2(h) > 0) std::reverse(h.begin(), h.end());
    std::stable_sort(holes.begin(), holes.end(), by_max_north);
    for (std::size_t h = 0; h < holes.size(); ++h) bridge(outer, holes, h);

    Ring& ring = outer;
    if (ring.size() < 3) return out;
    out.reserve(3 * (ring.size() - 2));
    std::size_t b = 0, fails = 0;
    while (ring.size() > 2) {
        const std::size_t n = ring.size();
        const std::size_t i = b % n;
        const RingPoint prev = ring[(i + n - 1) % n], cur = ring[i], next = ring[(i + 1) % n];
        const double a = turn(prev, cur, next);
        if (a > 0 && ear_is_empty(ring, prev, cur, next)) {
            out.insert(out.end(), {prev.index, cur.index, next.index});
        } else if (!(std::fabs(a) < 1e-9 || fails > n)) {
            ++fails;
            b = i + 1;
            continue;
        }
        // An ear cut, or a point that can never be one (flat, or after a full
        // round without an ear) dropped.
        ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(i));
        b = i == 0 ? 0 : i - 1;
        fails = 0;
    }
    return out;
}

}  // namespace kvo
