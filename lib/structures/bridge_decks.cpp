// Solid deck pieces of the bridge chains and ramps (deck top, sides,
// parapets, underside, piers), the deck lines for the viewer and the
// fingerprint of a whole bridge run.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "structures/bridges_detail.hpp"

namespace kvo {

namespace {

// z grows downwards, so raising a point subtracts from it.
Vec3 raised(const Vec3& a, double k) { return vec3(a.x, a.y, a.z - k); }
Vec3 mid(const Vec3& a, const Vec3& b) { return vec3((a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2); }

// p + f * n at down level z.
Vec3 across(const BridgePoint& p, const BridgePoint& n, double f, double z) {
    return vec3(p.north + f * n.north, p.east + f * n.east, z);
}

// Running 64-bit hash: each byte is xored in before the multiplication, which wraps, so the order
// of the values counts as well as their content.
struct Fnv {
    std::uint64_t v = 0x14650fb0739d0383ull;
    void bytes(const void* data, std::size_t size) {
        const auto* b = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) v = (v ^ b[i]) * 0x100000001b3ull;
    }
    // Little-endian bytes of a value whatever the host order.
    template <class T>
    void value(T x) {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, &x, sizeof(T));
        if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
        bytes(raw, sizeof(T));
    }
};

// True when nothing stands at p where a pier would go: no road (but paths and
// waterways) and no lower bridge within its half width plus the margin b.
bool pier_ground_free(const BridgeContext& ctx, const BridgeChain& ch, const BridgePoint& p, double b) {
    const std::vector<RoadLine>& lines = ctx.input->lines;
    for (std::int32_t sn : ctx.roads.cell(p)) {
        const SegmentIndex::Segment& seg = ctx.roads.segments[std::size_t(sn)];
        const RoadLine& road = lines[std::size_t(seg.id)];
        if (road.road_class == road_class::path || road.road_class == road_class::waterway) continue;
        // The margin is capped at 2 for roads but not for bridges: with b = 3.5, a 6 m wide road
        // keeps piers 5 m from its centre line, a 6 m wide bridge 6.5 m.
        if (segment_distance(p, seg.a, seg.b, nullptr) < 0.5 * double(road.width) + std::min(2.0, b)) return false;
    }
    // No chain is wider than max_width, so r is the farthest a bridge's centre line can be and
    // still block the pier; the cells around p need to reach no further.
    const double r = 0.5 * ctx.max_width + b;
    std::vector<std::int32_t> near;
    const std::int32_t i0 = bridge_cell_index(p.north - r), i1 = bridge_cell_index(p.north + r);
    const std::int32_t j0 = bridge_cell_index(p.east - r), j1 = bridge_cell_index(p.east + r);
    ctx.chain_index.cells_in(i0, i1, j0, j1, near);
    for (std::int32_t sn : near) {
        const SegmentIndex::Segment& seg = ctx.chain_index.segments[std::size_t(sn)];
        const BridgeChain& other = ctx.chains[std::size_t(seg.id)];
        // Equal layers are skipped as well, which also rules out the chain the pier belongs to.
        if (other.line.bridge_layer >= ch.line.bridge_layer) continue;
        if (segment_distance(p, seg.a, seg.b, nullptr) < 0.5 * double(other.line.width) + b) return false;
    }
    return true;
}

}  // namespace

// Height of the lower face. A ramp reaches 0.6 m into the ground so that its sides leave no gap:
// deck 12 over ground 10 gives 9.4. Where the deck lies close to or below the ground, the 0.2 m
// minimum thickness takes over.
double BridgeChain::underside(std::size_t i, bool is_ramp) const {
    if (is_ramp) return std::min(deck[i] - 0.2, ground[i] - 0.6);
    return line.road_class == road_class::path ? deck[i] - 0.45 : deck[i] - 1.0;
}

// Builds one solid per run of up to five segments: quads for display and convex hulls beside them.
// Heights here count upwards while vertex z counts downwards, hence the minus signs. Every array
// must have one entry per point, otherwise nothing is built, so resample and the height stage have
// to come first.
void build_deck(BridgeContext& ctx, const BridgeChain& ch, int is_ramp) {
    const std::size_t n = ch.points.size();
    if (n < 2 || ch.deck.size() != n || ch.ground.size() != n || ch.stations.size() != n) return;
    const bool ramp = is_ramp != 0;
    const std::uint8_t cls = ch.line.road_class;
    const bool path = cls == road_class::path, rail = cls == road_class::rail;
    // Half width of the slab with its rim: an 8 m wide road gives 4 + 0.6 = 4.6.
    const double a = double(ch.line.width) / 2 + (path ? 0.3 : rail ? 0.7 : 0.6);
    const std::vector<BridgePoint>& p = ch.points;
    const std::vector<double>& s = ch.stations;
    const std::vector<double>& h = ch.deck;
    const std::vector<double>& g = ch.ground;

    std::vector<BridgePoint> nrm(n);
    for (std::size_t i = 0; i < n; ++i) {
        // An inner point takes its direction from both neighbours, so the two segments meeting
        // there share the same edge corners and bends show no gap. The first and last points use
        // their one segment.
        const BridgePoint& from = i == 0 ? p[0] : p[i - 1];
        const BridgePoint& to = i == 0 ? p[1] : p[std::min(i + 1, n - 1)];
        const double dn = to.north - from.north, de = to.east - from.east;
        const double l = std::max(std::hypot(dn, de), 1e-6);
        // The direction turned a quarter: heading north (1, 0) gives (0, 1), east, so positive
        // offsets lie to the right of travel.
        nrm[i] = {-de / l, dn / l};
    }
    std::vector<double> u(n);
    for (std::size_t i = 0; i < n; ++i) u[i] = ch.underside(i, ramp);

    // Packs the surface into one number: lanes up to 7, 8 times oneway, 16 for rail or 32 for a
    // path, and half the width in hundredths as the fraction. Two lanes, oneway 0 and 7 m give
    // 2.035. The cap of 99 keeps the width from spilling into the whole part.
    const double lane = std::min<double>(ch.line.lanes, 7) + 8.0 * ch.line.oneway;
    const double half_frac = std::min(double(ch.line.width) / 2, 99.0) / 100;
    const double surface = rail ? lane + 16 + half_frac : lane + (path ? 32 : 0) + half_frac;
    const float surface_code = static_cast<float>(surface);

    const bool parapets = !(ramp && rail);
    const double pt = path ? 0.06 : 0.22;
    const double pk = path ? 1.1 : rail ? 0.35 : 0.85;
    const std::int32_t pmat = path ? 7 : 0;
    const Vec3 up = vec3(0, 0, -1);

    // Starts part way, so the first pier can come 12 m along a road or rail bridge and 4 m along a
    // path. It is declared outside the loop so that spacing carries on from one solid to the next.
    double since_pier = 12.0;
    const double spacing = path ? 16.0 : 24.0;
    const double margin = std::max(0.8, a - 0.5) + 1;

    // Runs share their boundary point, 0 to 5 and then 5 to 10, so consecutive solids meet.
    for (std::size_t start = 0; start < n - 1; start += 5) {
        Structure st;
        const std::size_t stop = std::min(start + 5, n - 1);
        for (std::size_t i = start; i < stop; ++i) {
            const std::size_t j = i + 1;
            // A segment under 5 cm has almost no area from which to take normals and planes.
            if (s[j] - s[i] < 0.05) continue;

            // Deck top.
            const std::uint32_t e = static_cast<std::uint32_t>(st.vertices.size());
            const Vec3 corners[4] = {across(p[i], nrm[i], -a, -h[i]), across(p[i], nrm[i], a, -h[i]),
                                     across(p[j], nrm[j], a, -h[j]), across(p[j], nrm[j], -a, -h[j])};
            // u runs across the deck and v is the station, so the surface coordinates continue
            // unbroken from segment to segment and solid to solid.
            const double cu[4] = {-a, a, a, -a};
            const double cv[4] = {s[i], s[i], s[j], s[j]};
            for (int c = 0; c < 4; ++c) {
                MeshVertex mv;
                mv.position = corners[c];
                mv.normal = up;
                mv.u = static_cast<float>(cu[c]);
                mv.v = static_cast<float>(cv[c]);
                mv.layer = -4.0f;
                mv.material = surface_code;
                st.vertices.push_back(mv);
            }
            st.indices.insert(st.indices.end(), {e, e + 1, e + 2, e, e + 2, e + 3});

            // Gathers the six planes of the slab: two sides, top, underside and two ends. inside
            // is the middle of the slab, handed over with each plane.
            std::vector<HullPlane> seg;
            const Vec3 inside = vec3((p[i].north + p[j].north) / 2, (p[i].east + p[j].east) / 2, -(h[i] + u[i]) / 2);
            for (double d : {-1.0, 1.0}) {
                // Outward direction of this side. fn is flipped to agree with it, so the corner
                // order does not decide which way the face points.
                const Vec3 m = vec3(d * (nrm[i].north + nrm[j].north) / 2, d * (nrm[i].east + nrm[j].east) / 2, 0);
                const Vec3 Ti = across(p[i], nrm[i], a * d, -h[i]);
                const Vec3 Tj = across(p[j], nrm[j], a * d, -h[j]);
                Vec3 Bi = vec3(Ti.x, Ti.y, -u[i]);
                Vec3 Bj = vec3(Tj.x, Tj.y, -u[j]);
                // Judged at the higher end; lower ramps keep upright sides. A foot 5 m below the
                // deck moves out 6 m, and the 9 m limit is reached at 7.5 m.
                if (ramp && std::max(h[i] - g[i], h[j] - g[j]) > 0.4) {
                    // Embankment sides slope out 1.2 m per metre down, at most 9 m.
                    Bi = across(p[i], nrm[i], (a + std::min(9.0, 1.2 * std::max(0.0, h[i] - u[i]))) * d, -u[i]);
                    Bj = across(p[j], nrm[j], (a + std::min(9.0, 1.2 * std::max(0.0, h[j] - u[j]))) * d, -u[j]);
                }
                Vec3 fn = cross(Tj - Ti, Bi - Ti);
                const double fl = length(fn);
                if (fl > 1e-9) fn = vec3(fn.x / fl, fn.y / fl, fn.z / fl);
                if (dot(fn, m) < 0) fn = -fn;
                add_quad(st, Ti, Tj, Bj, Bi, fn, ramp ? 1 : 0, 0.5);
                // With different slopes at the two ends the four corners need not lie in one
                // plane, so the hull uses the middle of the lower edge.
                add_convex_plane(seg, Ti, Tj, mid(Bi, Bj), inside, 0);

                // On a ramp the parapet is left out for segments that start less than 1 m above
                // the ground.
                if (parapets && (!ramp || h[i] - g[i] >= 1)) {
                    const Vec3 Ii = across(p[i], nrm[i], (a - pt) * d, -h[i]);
                    const Vec3 Ij = across(p[j], nrm[j], (a - pt) * d, -h[j]);
                    const Vec3 Tir = raised(Ti, pk), Tjr = raised(Tj, pk), Iir = raised(Ii, pk), Ijr = raised(Ij, pk);
                    add_quad(st, Ti, Tj, Tjr, Tir, m, pmat, 0.7);
                    add_quad(st, Ii, Ij, Ijr, Iir, -m, pmat, 0.7);
                    add_quad(st, Tir, Tjr, Ijr, Iir, up, pmat, 0.8);
                    const Vec3 centre = vec3((Ti.x + Tj.x + Ii.x + Ij.x) / 4, (Ti.y + Tj.y + Ii.y + Ij.y) / 4,
                                           (Ti.z + Tj.z + Ii.z + Ij.z) / 4 - pk / 2);
                    std::vector<HullPlane> part;
                    add_convex_plane(part, Ti, Tj, Tjr, centre, 0);
                    add_convex_plane(part, Ii, Ij, Ijr, centre, 0);
                    add_convex_plane(part, Tir, Tjr, Ijr, centre, 0);
                    add_convex_plane(part, Ti, Tj, Ij, centre, 1);
                    add_convex_plane(part, Ti, Ii, Tir, centre, 1);
                    add_convex_plane(part, Tj, Ij, Tjr, centre, 1);
                    // Fewer than six planes would leave the solid open on one side, so an
                    // incomplete hull is not stored; the quads stay either way.
                    if (part.size() == 6) st.hulls.push_back(std::move(part));
                }
            }
            const Vec3 pj_top = vec3(p[j].north, p[j].east, -h[j]);
            add_convex_plane(seg, pj_top, across(p[i], nrm[i], a, -h[i]), across(p[i], nrm[i], -a, -h[i]), inside, 0);
            add_convex_plane(seg, vec3(p[j].north, p[j].east, -u[j]), across(p[i], nrm[i], a, -u[i]),
                             across(p[i], nrm[i], -a, -u[i]), inside, ramp ? 1 : 0);
            // A point 1 m below the deck on the centre line and the two deck corners span an
            // upright end face. The last argument is 0 only at the outer ends of a bridge, where
            // no further segment follows.
            add_convex_plane(seg, vec3(p[i].north, p[i].east, -(h[i] - 1)), across(p[i], nrm[i], a, -h[i]),
                             across(p[i], nrm[i], -a, -h[i]), inside, (i > 0 || ramp) ? 1 : 0);
            add_convex_plane(seg, vec3(p[j].north, p[j].east, -(h[j] - 1)), across(p[j], nrm[j], a, -h[j]),
                             across(p[j], nrm[j], -a, -h[j]), inside, (j < n - 1 || ramp) ? 1 : 0);
            if (seg.size() == 6) st.hulls.push_back(std::move(seg));

            // A ramp sits in the ground, so it gets neither an underside face nor piers.
            if (ramp) continue;
            add_quad(st, across(p[i], nrm[i], -a, -u[i]), across(p[i], nrm[i], a, -u[i]),
                     across(p[j], nrm[j], a, -u[j]), across(p[j], nrm[j], -a, -u[j]), vec3(0, 0, 1), 0, 0.2);

            since_pier += s[j] - s[i];
            // The negated test also refuses a NaN clearance. The last point never gets a pier.
            if (!(u[j] - g[j] >= 1.8) || since_pier < spacing || j == n - 1) continue;
            // since_pier is not reset on a blocked spot, so the next point is tried at once
            // instead of a full spacing later.
            if (!pier_ground_free(ctx, ch, p[j], margin)) continue;
            // The normal turned back a quarter, which gives the direction of travel.
            const PlanePoint axis{nrm[j].east, -nrm[j].north};
            const double hl = path ? 0.35 : 0.7, hw = path ? 0.35 : 0.8;
            // From 1 m below the ground to 5 cm inside the slab, so no gap shows at either end.
            const double zb = -(g[j] - 1), zt = -(u[j] + 0.05);
            // Wide decks stand on two columns, each 0.6 of the half width from the centre line,
            // with a beam 0.9 m deep under the slab above them.
            if (a > 3.5) {
                for (double side : {-0.6, 0.6}) {
                    const PlanePoint c{p[j].north + side * a * nrm[j].north, p[j].east + side * a * nrm[j].east};
                    add_box(st, c, axis, hl, hw, zb, zt, 0, 0.4);
                }
                add_box(st, PlanePoint{p[j].north, p[j].east}, axis, 0.8, 0.85 * a, -(u[j] - 0.9), -(u[j] + 0.02), 0,
                        0.4);
            } else {
                add_box(st, PlanePoint{p[j].north, p[j].east}, axis, hl, hw, zb, zt, 0, 0.4);
            }
            since_pier = 0;
        }
        if (st.vertices.empty()) continue;
        // 16 plus the layer, plus 8 for a ramp: a bridge on layer 2 gives 18, and a ramp, whose
        // layer is 0, gives 24.
        finish_solid(st, static_cast<std::uint8_t>(16 + ch.line.bridge_layer + 8 * is_ramp));
        ctx.structures->push_back(std::move(st));
    }
}

// Chains come first, then ramps. Lines and heights are copied, not moved, because build_deck still
// needs them afterwards.
void append_deck_lines(const BridgeContext& ctx, std::vector<DeckLine>& out) {
    auto one = [&](const BridgeChain& c, std::uint8_t ramp) {
        DeckLine dl;
        dl.line = c.line;
        if (ramp) dl.line.bridge_layer = 0;
        dl.line.points.clear();
        dl.line.points.reserve(c.points.size() * 2);
        for (const BridgePoint& p : c.points) {
            dl.line.points.push_back(static_cast<float>(p.north));
            dl.line.points.push_back(static_cast<float>(p.east));
        }
        dl.heights = c.deck;
        dl.ramp = ramp;
        out.push_back(std::move(dl));
    };
    for (const BridgeChain& c : ctx.chains) one(c, 0);
    for (const BridgeChain& r : ctx.ramps) one(r, 1);
}

// Vertices and hulls enter by count alone; indices, deck heights and line points enter value by
// value.
std::uint64_t bridge_fingerprint(const std::vector<Structure>& structures, const std::vector<DeckLine>* deck_lines) {
    Fnv f;
    for (const Structure& st : structures) {
        f.value(st.x);
        f.value(st.y);
        f.value(st.z);
        f.value(st.radius);
        f.value(st.height);
        // Widened to 64 bits so that the result does not depend on the size of size_t.
        f.value(static_cast<std::uint64_t>(st.vertices.size()));
        f.value(static_cast<std::uint64_t>(st.hulls.size()));
        for (std::uint32_t i : st.indices) f.value(i);
    }
    if (deck_lines) {
        for (const DeckLine& dl : *deck_lines) {
            for (double hgt : dl.heights) f.value(hgt);
            for (float p : dl.line.points) f.value(p);
        }
    }
    return f.v;
}

}  // namespace kvo
