#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "util/parallel.hpp"
#include "native/building_draw.hpp"
#include "native/draw_mesh.hpp"

namespace kvo {

using drawing_detail::ChunkKey;
using drawing_detail::Mesh;
using drawing_detail::MeshMap;

namespace {

constexpr double kChunk = 62.5;
// Walls taller than this or outlines wider than this are not real buildings;
// they would only make the door, bay and storey loops run long.
constexpr double kMaxWall = 1000.0;
constexpr double kMaxSpan = 10000.0;
constexpr double kHalfDiagonal = 44.2;  // of a chunk, rounded up

struct StyleParams {
    double door_spacing;
    double arid_door_spacing;  // half as wide again
    double bays_per_door;
    std::uint32_t phase_mod;
    double door_half;
    double bay;
    double storey;
    double storey_offset;
    double lowest_wall;
    double last_margin;
    double box_factor;
};

const StyleParams* params_of(int style) {
    static const StyleParams s2{3.0, 4.5, 5, 5, 0.75, 3.0, 2.8, 1.1, 5.468, 0.52, 0.08};
    static const StyleParams s14{2.4, 3.6, 4, 4, 0.5, 2.4, 3.5, 0.3, 6.6, 0.76, 0.28};
    static const StyleParams s1{3.6, 5.4, 6, 6, 0.5, 3.6, 3.0, 1.1, 5.78, 0.52, 0.08};
    static const StyleParams s0{2.6, 3.9, 4, 4, 0.5, 2.6, 3.0, 1.1, 5.78, 0.52, 0.08};
    switch (style) {
        case 0: return &s0;
        case 1: return &s1;
        case 2: return &s2;
        case 14: return &s14;
        default: return nullptr;
    }
}

// A fraction in [0, 1) from a bay key.
double mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    return static_cast<double>((x ^ (x >> 16)) >> 8) / 16777216.0;
}

// Wraps a whole, finite count into u32 arithmetic.
std::uint32_t wrap_u32(double v) { return static_cast<std::uint32_t>(static_cast<std::int64_t>(v)); }

// One wall edge and where its elements go.
struct Wall {
    Vec3 origin;  // the edge's first point, down 0
    Vec3 t;       // along the edge
    Vec3 w;       // out of the building
    double base;
};

struct Request {
    double north;
    double east;
    double radius;
};

// One box of a facade, kept until its chunk's mesh is built.
struct Element {
    const Wall* wall;
    double u0, u1, w0, w1, h0, h1;
    double value;
};

// The walls and the boxes of every chunk, in the order they are placed.
struct Placement {
    std::deque<Wall> walls;  // stable addresses for the elements
    std::map<ChunkKey, std::vector<Element>> chunks;
};

class Placer {
public:
    Placer(Placement& out, const Request& req) : out_(out), req_(req) {}

    const Wall* wall(const Wall& w) {
        out_.walls.push_back(w);
        return &out_.walls.back();
    }

    // Places the box in the chunk of the middle of its u range, when that
    // chunk's centre lies within the radius of the request.
    void box(const Wall* wall, double u0, double u1, double w0, double w1, double h0, double h1, double value) {
        const double um = (u0 + u1) / 2;
        const double east = wall->origin.y + wall->t.y * um, north = wall->origin.x + wall->t.x * um;
        const ChunkKey key = drawing_detail::chunk_of(north, east, kChunk);
        const double cx = drawing_detail::chunk_centre(key.first, kChunk);
        const double cz = drawing_detail::chunk_centre(key.second, kChunk);
        if (!(std::hypot(req_.north + cz, req_.east - cx) <= req_.radius)) return;
        out_.chunks[key].push_back(Element{wall, u0, u1, w0, w1, h0, h1, value});
    }

private:
    Placement& out_;
    const Request& req_;
};

// What one building's details are drawn from.
struct Facade {
    const StyleParams& p;
    int style = 0;
    std::uint8_t group = 0;  // climate group
    bool arid = false;
    double wall_height = 0;
    double pv = 0;  // value of steps, canopies and slabs
    double rv = 0;  // value of the rails
    std::uint32_t r8 = 0;
    std::uint32_t hb = 0;  // hash base of the bays

    Facade(const Building& b, const StyleParams& params, int d) : p(params), style(d), group(b.climate_group) {
        const double f = static_cast<double>(b.seed >> 8) / 16777217.0;
        const float vf = static_cast<float>(d + 20.0 * group + std::min(0.999, f));
        const float frac = vf - std::floor(vf);
        arid = group == 2;
        wall_height = b.base - b.eaves;
        pv = 0.2 + 0.6 * f;
        r8 = static_cast<std::uint32_t>(std::floor(frac * 256.0f));
        hb = r8 * 0xd8163841u;
        rv = r8 % 3 == 0 ? 7.3 + 0.5 * f : pv;
    }
};

void add_doors(Placer& put, const Facade& fc, const Wall* wall, double m, double len) {
    const StyleParams& p = fc.p;
    const double ds = fc.arid ? p.arid_door_spacing : p.door_spacing;
    const double ph = fc.r8 % p.phase_mod;
    for (double k = std::ceil((m / ds - 0.5 + ph) / p.bays_per_door);; k += 1) {
        const double F = (k * p.bays_per_door + 0.5 - ph) * ds - m;
        if (!(F <= len)) break;
        if (F < 1.15 || F + 1.15 > len) continue;  // too near a corner for a door
        put.box(wall, F - p.door_half - 0.3, F + p.door_half + 0.3, 0, 0.75, 0, 0.13, fc.pv);
        if (fc.style != 0 && fc.wall_height >= 3)
            put.box(wall, F - 1.1, F + 1.1, 0, 1.0, 2.42, 2.58, fc.pv);
    }
}

void add_bays(Placer& put, const Facade& fc, const Wall* wall, double m, double len) {
    const StyleParams& p = fc.p;
    const double wb = p.bay, sh = p.storey, so = p.storey_offset, WH = fc.wall_height;
    if (!(WH >= 3.6 && p.lowest_wall <= WH - 0.45)) return;  // no storey to hang anything on
    for (double G = std::ceil(m / wb - 0.05); (G + 0.95) * wb <= m + len; G += 1) {
        const double P = G * wb - m;
        const std::uint32_t g = wrap_u32(G);
        const bool balcony = fc.style == 2 && mix((g * 0x8da6b343u) ^ fc.hb ^ 0xc8b31243u) < 0.28;
        for (std::uint32_t z = 1;; ++z) {
            const double a = z * sh + so;
            if (balcony) {
                const double L = P + 0.1 * wb, K = P + 0.9 * wb;
                const double s0 = a + 0.58 * sh, rt = a + 0.99 * sh;
                put.box(wall, L, K, 0, 1.0, s0, s0 + 0.12, fc.pv);
                put.box(wall, L, K, 0.94, 1.0, s0 + 0.12, rt, fc.rv);
                put.box(wall, L, L + 0.06, 0, 0.94, s0 + 0.12, rt, fc.rv);
                put.box(wall, K - 0.06, K, 0, 0.94, s0 + 0.12, rt, fc.rv);
            } else {
                const std::uint32_t kz = g * 2085469001u - z * 1918454973u;
                const double chance = fc.group < 4 ? 0.07 : 0.35;
                if (mix(fc.hb ^ kz ^ 0x5ee87881u) < chance) {
                    const double bt = p.box_factor * sh + a - 0.14;
                    const double uc = P + 0.64 * wb;
                    put.box(wall, uc - 0.4, uc + 0.4, 0.02, 0.32, bt - 0.55, bt, 6.5);
                }
            }
            if (!(WH - 0.45 >= (p.last_margin + z + 1 + 0.04) * sh + so)) break;
        }
    }
}

bool finite_outline(const Footprint& fp) {
    for (const auto& ring : fp.rings)
        for (const float v : ring)
            if (!std::isfinite(v)) return false;
    return fp.max_x - fp.min_x <= kMaxSpan && fp.max_y - fp.min_y <= kMaxSpan;
}

void add_building(Placer& put, const Building& b, const StyleParams& p, int style) {
    const Footprint& fp = *b.outline;
    const Facade fc(b, p, style);
    const bool bays = (style == 1 || style == 2) && !fc.arid;
    for (const auto& ring : fp.rings) {
        const std::size_t n = ring.size() / 2;
        double m = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t j = (i + 1) % n;
            const double pn = ring[2 * i], pe = ring[2 * i + 1];
            const double dn = ring[2 * j] - pn, de = ring[2 * j + 1] - pe;
            const double len = std::hypot(dn, de);
            if (len < 0.05) continue;
            Wall frame{vec3(pn, pe, 0), vec3(dn / len, de / len, 0), {}, b.base};
            const Vec3 c = vec3(frame.t.y, -frame.t.x, 0);
            frame.w = fp.contains(pn + dn / 2 + 0.05 * c.x, pe + de / 2 + 0.05 * c.y) ? -c : c;
            const Wall* wall = put.wall(frame);
            add_doors(put, fc, wall, m, len);
            if (bays) add_bays(put, fc, wall, m, len);
            m += len;
        }
    }
}

}  // namespace

void DetailQuads::add_quad(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d, const Vec3& normal,
                           double width, double height) {
    const std::uint32_t ia = mesh.add_vertex_plain_v(0, value, a, normal, cx, cz);
    const std::uint32_t ib = mesh.add_vertex_u(width, -3, value, b, normal, cx, cz);
    const std::uint32_t ic = mesh.add_vertex_plain(width, height, value, c, normal, cx, cz);
    const std::uint32_t id = mesh.add_vertex_plain_v(height, value, d, normal, cx, cz);
    mesh.add_triangle(ia, ib, ic);
    mesh.add_triangle(ia, ic, id);
}

void add_facade_box(Mesh& mesh, const Vec3& origin, const Vec3& t, const Vec3& w, double base, double u0,
                    double u1, double w0, double w1, double h0, double h1, double value, double cx, double cz) {
    DetailQuads q{mesh, value, cx, cz};
    const auto P = [&](double u, double s, double h) {
        const Vec3 at = origin + u * t + s * w;
        return vec3(at.x, at.y, base - h);
    };
    const double du = u1 - u0, dw = w1 - w0, dh = h1 - h0;
    q.add_quad(P(u0, w1, h0), P(u1, w1, h0), P(u1, w1, h1), P(u0, w1, h1), w, du, dh);
    if (w0 > 1e-6) q.add_quad(P(u0, w0, h0), P(u1, w0, h0), P(u1, w0, h1), P(u0, w0, h1), -w, du, dh);
    q.add_quad(P(u0, w0, h0), P(u0, w1, h0), P(u0, w1, h1), P(u0, w0, h1), -t, dw, dh);
    q.add_quad(P(u1, w0, h0), P(u1, w1, h0), P(u1, w1, h1), P(u1, w0, h1), t, dw, dh);
    q.add_quad(P(u0, w0, h1), P(u1, w0, h1), P(u1, w1, h1), P(u0, w1, h1), vec3(0, 0, -1), du, dw);
    if (h0 > 1e-6) q.add_quad(P(u0, w0, h0), P(u1, w0, h0), P(u1, w1, h0), P(u0, w1, h0), vec3(0, 0, 1), du, dw);
}

std::vector<std::uint8_t> building_details(const WorldPatch* patch, std::uint32_t revision, double north,
                                           double east, double radius, int threads) {
    Placement placed;
    if (patch && patch->buildings) {
        const Request req{north, east, radius};
        Placer put(placed, req);
        for (const Building& b : patch->buildings->buildings) {
            if (!b.outline || b.min_height > 0) continue;
            const double wall = b.base - b.eaves;
            if (!(wall >= 2.4) || wall > kMaxWall) continue;
            double cn = 0, ce = 0;
            b.outline->centroid(cn, ce);
            if (!(std::hypot(cn - north, ce - east) <= 150 + radius)) continue;
            // Every element lands in the chunk of a wall point, whose centre lies
            // within half a chunk diagonal of it: a building whose bounds keep
            // farther off than that from the disc has nothing to give.
            const Footprint& fp = *b.outline;
            const double dn = std::max({fp.min_x - north, north - fp.max_x, 0.0});
            const double de = std::max({fp.min_y - east, east - fp.max_y, 0.0});
            if (std::hypot(dn, de) > radius + kHalfDiagonal) continue;
            const int style = building_style(b);
            const StyleParams* p = params_of(style);
            if (!p || !finite_outline(*b.outline)) continue;
            add_building(put, b, *p, style);
        }
    }

    // Each chunk's mesh is built whole by one worker, in placing order, so the
    // bytes do not depend on the threads.
    MeshMap meshes;
    std::vector<std::pair<const std::vector<Element>*, std::pair<Mesh*, ChunkKey>>> rows;
    rows.reserve(placed.chunks.size());
    for (const auto& [key, list] : placed.chunks) rows.push_back({&list, {&meshes[key], key}});
    const int n = static_cast<int>(rows.size());
    parallel_rows(n, std::min(n, std::max(1, threads)), [&rows](int r) {
        const auto& [list, target] = rows[static_cast<std::size_t>(r)];
        const double cx = drawing_detail::chunk_centre(target.second.first, kChunk);
        const double cz = drawing_detail::chunk_centre(target.second.second, kChunk);
        for (const Element& e : *list)
            add_facade_box(*target.first, e.wall->origin, e.wall->t, e.wall->w, e.wall->base, e.u0, e.u1, e.w0,
                           e.w1, e.h0, e.h1, e.value, cx, cz);
    });
    return drawing_detail::pack_chunks(meshes, revision, threads);
}

}  // namespace kvo
