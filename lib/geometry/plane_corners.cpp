// Corner points of plane lists: every triple for a few planes; for more, a
// point deep inside the region (the centre of its largest inscribed ball, by
// a randomised linear program), the planes turned into points about it
// (normal / distance), their convex hull, and one corner per hull face. The
// box of a region: its extremes along the axes, by the same programs.
#include "geometry/plane_corners.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace kvo::world_physics {

namespace {

using Point = std::array<double, 3>;

constexpr std::size_t kFewPlanes = 16;  // up to this many, every triple is tried
constexpr double kDetMin = 1e-9;        // three normals this close to one plane meet in no corner
constexpr double kSlack = 1e-6;         // inside test of the triples, and the closeness of two corners
constexpr double kMinDepth = 1e-6;      // a region whose inscribed ball is smaller has no inside
constexpr double kBoxMin = 1e9;         // half size of the box that closes an unbounded region
constexpr double kFarthest = 1e200;     // planes farther from the origin are not handled
constexpr double kCentral = 1e4;        // an inside point this many radii from every plane needs no moving

// The plane's four numbers in order: normal, then d.
std::array<double, 4> numbers_of(const Plane& p) { return {p.nx, p.ny, p.nz, p.d}; }

Point normal_of(const Plane& p) { return {p.nx, p.ny, p.nz}; }

bool finite_planes(const std::vector<Plane>& planes) {
    for (const Plane& p : planes)
        for (const double v : numbers_of(p))
            if (!std::isfinite(v)) return false;
    return true;
}

bool finite3(const Point& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void cross3(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// The plane's normal . x, in the order of dot3.
double normal_dot(const Plane& p, const Point& x) { return p.nx * x[0] + p.ny * x[1] + p.nz * x[2]; }

// The point where three planes meet (Cramer's rule), or false when their
// normals are too close to one plane or the point is not finite.
bool meet(const Plane& a, const Plane& b, const Plane& c, Point& out) {
    const Point na = normal_of(a), nb = normal_of(b), nc = normal_of(c);
    double jk[3], ki[3], ij[3];
    cross3(nb.data(), nc.data(), jk);
    cross3(nc.data(), na.data(), ki);
    cross3(na.data(), nb.data(), ij);
    const double det = dot3(na.data(), jk);
    if (!(std::fabs(det) >= kDetMin)) return false;
    for (int k = 0; k < 3; ++k) out[k] = (jk[k] * a.d + ki[k] * b.d + ij[k] * c.d) / det;
    return finite3(out);
}

double distance(const Point& a, const Point& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The plane with its normal scaled to length 1 (with d alike), so that a
// determinant or a slack is a size in metres whatever the planes' scale; a
// normal of length 1 within rounding is kept as given. False for a zero
// normal.
bool to_unit(const Plane& p, Plane& out) {
    const double m = std::max({std::fabs(p.nx), std::fabs(p.ny), std::fabs(p.nz)});
    if (m == 0.0) return false;
    const double a = p.nx / m, b = p.ny / m, c = p.nz / m, d = p.d / m;
    const double len = std::sqrt(a * a + b * b + c * c);
    out = {a / len, b / len, c / len, d / len};
    return true;
}

Plane unit_or_given(const Plane& p) {
    const double square = p.nx * p.nx + p.ny * p.ny + p.nz * p.nz;
    Plane u;
    if (std::fabs(square - 1.0) <= 4e-16 || !to_unit(p, u)) return p;
    return u;
}

// ---- Every triple ----

std::vector<Point> corners_by_triples(const std::vector<Plane>& given, std::uint64_t& work,
                                      std::vector<CornerPlanes>* meets) {
    // A zero normal stays: it meets nothing, and its d alone says whether
    // it leaves any room.
    std::vector<Plane> planes;
    planes.reserve(given.size());
    for (const Plane& p : given) planes.push_back(unit_or_given(p));
    std::vector<Point> out;
    const std::size_t p = planes.size();
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = i + 1; j < p; ++j) {
            for (std::size_t k = j + 1; k < p; ++k) {
                ++work;
                Point x;
                if (!meet(planes[i], planes[j], planes[k], x)) continue;
                bool inside = true;
                for (const Plane& pl : planes) {
                    ++work;
                    if (normal_dot(pl, x) > pl.d + kSlack) {
                        inside = false;
                        break;
                    }
                }
                if (!inside) continue;
                std::size_t known = out.size();
                for (std::size_t q = 0; q < out.size(); ++q) {
                    ++work;
                    if (distance(out[q], x) < kSlack) {
                        known = q;
                        break;
                    }
                }
                if (meets)
                    meets->push_back({static_cast<std::uint32_t>(known),
                                      {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j),
                                       static_cast<std::uint32_t>(k)}});
                if (known == out.size()) out.push_back(x);
            }
        }
    }
    return out;
}

// ---- Planes with unit normals, closed by a box ----

// A deterministic stream of numbers for the random orders below, seeded
// from the input so that no fixed order can be aimed at.
struct Mix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Fisher-Yates over the whole list.
    template <class T>
    void shuffle(std::vector<T>& v) {
        for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[next() % i]);
    }
};

std::uint64_t seed_of(const std::vector<Plane>& planes) {
    std::uint64_t h = 0x243F6A8885A308D3ull ^ planes.size();
    for (const Plane& p : planes)
        for (const double v : numbers_of(p)) {
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            h = (h ^ bits) * 0x100000001B3ull;
            h ^= h >> 29;
        }
    return h;
}

struct Planes {
    std::vector<Plane> unit;  // the input's planes that bound something, then the six of the box
    std::size_t inputs = 0;   // unit planes from the input
    std::vector<std::uint32_t> from;  // the input index of each of those
    double box = 0.0;         // half size of the box
    double farthest = 0.0;    // largest distance of an input plane from the origin
};

enum class Prepared { ok, empty, unhandled };

// The work allowed for `count` planes. Expected work is a small multiple of
// P log P; far more means an input aimed at the random orders, which is
// refused instead.
std::uint64_t budget_for(std::size_t count) {
    const double n = static_cast<double>(count);
    return static_cast<std::uint64_t>(400.0 * n * std::log2(n + 2.0)) + 100000;
}

// Unit normals; a plane with a zero normal bounds nothing (d >= -1e-6) or
// makes the region empty; planes too far from the origin are not handled.
Prepared prepare(const std::vector<Plane>& planes, Planes& out) {
    double farthest = 0.0;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        const Plane& p = planes[i];
        Plane u;
        if (!to_unit(p, u)) {
            if (p.d < -kSlack) return Prepared::empty;
            continue;
        }
        if (!(std::fabs(u.d) <= kFarthest)) return Prepared::unhandled;
        farthest = std::max(farthest, std::fabs(u.d));
        out.unit.push_back(u);
        out.from.push_back(static_cast<std::uint32_t>(i));
    }
    out.inputs = out.unit.size();
    out.farthest = farthest;
    out.box = std::max(kBoxMin, 1e3 * farthest);
    for (int k = 0; k < 3; ++k)
        for (const double s : {1.0, -1.0}) {
            Point n{0.0, 0.0, 0.0};
            n[k] = s;
            out.unit.push_back(Plane{n[0], n[1], n[2], out.box});
        }
    return Prepared::ok;
}

// ---- The deepest point: a linear program by Seidel's algorithm ----

// a . x <= b over the first `dim` of four variables.
struct Row {
    double a[4];
    double b;
};

// Maximises c . x over the rows and |x_k| <= bound, taking the rows in their
// order (already random). A row that the rows before it leave no room for
// (a rounding fault) is passed over; the caller checks the answer. Stops
// early once the work passes `budget`.
// Rows of the programs one dimension down, kept between calls so that a
// violated row does not make a fresh list each time.
using Scratch = std::array<std::vector<Row>, 4>;

void maximise(int dim, const double* c, const std::vector<Row>& rows, double bound, double* x, std::uint64_t& work,
              std::uint64_t budget, Scratch& scratch) {
    if (dim == 1) {
        double lo = -bound, hi = bound;
        for (const Row& r : rows) {
            ++work;
            if (r.a[0] > 0.0) hi = std::min(hi, r.b / r.a[0]);
            else if (r.a[0] < 0.0) lo = std::max(lo, r.b / r.a[0]);
        }
        if (lo > hi) lo = hi = 0.5 * (lo + hi);
        x[0] = c[0] > 0.0 ? hi : c[0] < 0.0 ? lo : 0.5 * (lo + hi);
        return;
    }
    // The best corner of the bounding box to start from.
    for (int k = 0; k < dim; ++k) x[k] = c[k] >= 0.0 ? bound : -bound;
    std::vector<Row>& sub = scratch[dim - 1];
    for (std::size_t i = 0; i < rows.size() && work <= budget; ++i) {
        const Row& r = rows[i];
        ++work;
        double lhs = 0.0, size = std::fabs(r.b);
        for (int k = 0; k < dim; ++k) {
            lhs += r.a[k] * x[k];
            size += std::fabs(r.a[k] * x[k]);
        }
        if (lhs <= r.b + 1e-12 * size) continue;
        // The optimum of the rows so far lies on this row's plane: eliminate
        // the variable with the largest coefficient and solve one dimension down.
        int p = 0;
        for (int k = 1; k < dim; ++k)
            if (std::fabs(r.a[k]) > std::fabs(r.a[p])) p = k;
        const double ap = r.a[p];
        if (ap == 0.0) continue;
        const auto reduce = [&](const double* a, double b, Row& out) {
            const double f = a[p] / ap;
            int m = 0;
            for (int k = 0; k < dim; ++k)
                if (k != p) out.a[m++] = a[k] - f * r.a[k];
            out.b = b - f * r.b;
        };
        sub.clear();
        for (std::size_t h = 0; h < i; ++h) {
            Row s{};
            reduce(rows[h].a, rows[h].b, s);
            sub.push_back(s);
        }
        // The eliminated variable keeps its bounds.
        for (const double s : {1.0, -1.0}) {
            double e[4] = {0.0, 0.0, 0.0, 0.0};
            e[p] = s;
            Row b{};
            reduce(e, bound, b);
            sub.push_back(b);
        }
        double cs[4] = {0.0, 0.0, 0.0, 0.0};
        {
            const double f = c[p] / ap;
            int m = 0;
            for (int k = 0; k < dim; ++k)
                if (k != p) cs[m++] = c[k] - f * r.a[k];
        }
        double y[4];
        maximise(dim - 1, cs, sub, bound, y, work, budget, scratch);
        double rest = r.b;
        int m = 0;
        for (int k = 0; k < dim; ++k)
            if (k != p) {
                x[k] = y[m++];
                rest -= r.a[k] * x[k];
            }
        x[p] = rest / ap;
    }
}

// True when a ball of radius `depth` about `centre` is room enough to call
// the region's inside: the distances to the planes, measured there, lose
// about 1e-16 of the centre's reach.
bool has_inside(double depth, const Point& centre) {
    const double reach = std::max({std::fabs(centre[0]), std::fabs(centre[1]), std::fabs(centre[2])});
    return depth > kMinDepth * (1.0 + 1e-6 * reach);
}

// The least distance from `centre` to a plane, the closing box's included.
double depth_at(const Planes& pl, const Point& centre, std::uint64_t& work) {
    double depth = INFINITY;
    for (const Plane& u : pl.unit) {
        ++work;
        depth = std::min(depth, u.d - normal_dot(u, centre));
    }
    return finite3(centre) ? depth : -INFINITY;
}

// A point deep inside the region near its corners, and the radius of the
// ball about it. The corners come out as exact as the hull's points allow
// when that radius is large beside the point's distance to them: a point
// far out in an unbounded region (or far along a slab or a prism) turns
// the planes near the corners into points that round to a few bits, and
// the hull then names corners metres off or misses them.
//
// First the largest ball within a box about the origin, the box growing a
// thousandfold while that leaves no room, up to the closing box. Then, when
// some input plane lies farther than 1e4 radii from it, the ball is moved
// towards the corners: to the point of the region with its planes pulled in
// by half that radius that lies farthest along the sum of the outward
// normals (a sum that grows without end along no direction of a region
// with corners).
double deepest(const Planes& pl, Mix& mix, Point& centre, std::uint64_t& work, std::uint64_t budget) {
    std::vector<Row> rows;
    rows.reserve(pl.unit.size());
    Scratch scratch;
    const auto add_box = [&rows](double half, double a3) {
        for (int k = 0; k < 3; ++k)
            for (const double s : {1.0, -1.0}) {
                Row b{{0.0, 0.0, 0.0, a3}, half};
                b.a[k] = s;
                rows.push_back(b);
            }
    };
    double depth = -INFINITY, half = 4.0 * std::max(1.0, pl.farthest);
    for (;; half *= 1e3) {
        const bool last = !(half < pl.box);
        if (last) half = pl.box;
        rows.clear();
        for (std::size_t i = 0; i < pl.inputs; ++i) {
            const Plane& u = pl.unit[i];
            rows.push_back(Row{{u.nx, u.ny, u.nz, 1.0}, u.d});
        }
        add_box(half, 1.0);
        mix.shuffle(rows);
        const double c[4] = {0.0, 0.0, 0.0, 1.0};
        double x[4];
        maximise(4, c, rows, 4.0 * half, x, work, budget, scratch);
        centre = {x[0], x[1], x[2]};
        depth = depth_at(pl, centre, work);
        if (work > budget || !has_inside(depth, centre)) {
            if (last || work > budget) return depth;
            continue;
        }
        break;
    }
    // A ball that no input plane lies far from (as in a round or boxy
    // region) is central enough.
    double widest = 0.0;
    for (std::size_t i = 0; i < pl.inputs; ++i) {
        ++work;
        widest = std::max(widest, pl.unit[i].d - normal_dot(pl.unit[i], centre));
    }
    if (widest <= kCentral * depth) return depth;

    rows.clear();
    double towards[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < pl.inputs; ++i) {
        const Plane& u = pl.unit[i];
        rows.push_back(Row{{u.nx, u.ny, u.nz, 0.0}, u.d - 0.5 * depth});
        const Point n = normal_of(u);
        for (int k = 0; k < 3; ++k) towards[k] += n[k];
    }
    add_box(half, 0.0);
    mix.shuffle(rows);
    double x[4];
    maximise(3, towards, rows, 4.0 * half, x, work, budget, scratch);
    const Point moved{x[0], x[1], x[2]};
    const double moved_depth = depth_at(pl, moved, work);
    // Kept only when it is still deep (rounding may have let the program stray).
    if (work <= budget && moved_depth >= 0.25 * depth && has_inside(moved_depth, moved)) {
        centre = moved;
        return moved_depth;
    }
    return depth;
}

// ---- Exact orientation of points on an integer grid ----

using i128 = __int128;
using u128 = unsigned __int128;

// Grid points: |coordinate| <= 2^52, so differences fit 54 bits, minors of
// two differences 108 bits and the orientation 162 bits.
struct Grid {
    std::int64_t x, y, z;
    bool operator==(const Grid&) const = default;
};

// A two's complement number of 192 bits, for the orientation's last sum.
struct Wide {
    std::uint64_t w[3] = {0, 0, 0};

    static Wide product(std::int64_t a, i128 m) {
        const bool negative = (a < 0) != (m < 0);
        const std::uint64_t ua = a < 0 ? 0 - static_cast<std::uint64_t>(a) : static_cast<std::uint64_t>(a);
        const u128 um = m < 0 ? u128(0) - static_cast<u128>(m) : static_cast<u128>(m);
        const u128 lo = static_cast<u128>(ua) * static_cast<std::uint64_t>(um);
        const u128 hi = static_cast<u128>(ua) * static_cast<std::uint64_t>(um >> 64);
        const u128 mid = (lo >> 64) + static_cast<std::uint64_t>(hi);
        Wide r;
        r.w[0] = static_cast<std::uint64_t>(lo);
        r.w[1] = static_cast<std::uint64_t>(mid);
        r.w[2] = static_cast<std::uint64_t>(hi >> 64) + static_cast<std::uint64_t>(mid >> 64);
        return negative ? r.negated() : r;
    }
    Wide negated() const {
        Wide r;
        std::uint64_t carry = 1;
        for (int k = 0; k < 3; ++k) {
            const u128 s = static_cast<u128>(~w[k]) + carry;
            r.w[k] = static_cast<std::uint64_t>(s);
            carry = static_cast<std::uint64_t>(s >> 64);
        }
        return r;
    }
    Wide operator+(const Wide& o) const {
        Wide r;
        std::uint64_t carry = 0;
        for (int k = 0; k < 3; ++k) {
            const u128 s = static_cast<u128>(w[k]) + o.w[k] + carry;
            r.w[k] = static_cast<std::uint64_t>(s);
            carry = static_cast<std::uint64_t>(s >> 64);
        }
        return r;
    }
    int sign() const {
        if (static_cast<std::int64_t>(w[2]) < 0) return -1;
        return (w[0] | w[1] | w[2]) != 0 ? 1 : 0;
    }
};

// The sign of det[b - a, c - a, p - a]: positive when p lies on the side
// the face (a, b, c) turns counter-clockwise towards. Floating point decides
// unless the value is within its error bound of 0, then exact integers.
int orient(const Grid& a, const Grid& b, const Grid& c, const Grid& p) {
    const std::int64_t ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    const std::int64_t vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
    const std::int64_t wx = p.x - a.x, wy = p.y - a.y, wz = p.z - a.z;
    // Differences up to 2^53 are exact as doubles.
    const double dux = double(ux), duy = double(uy), duz = double(uz);
    const double dvx = double(vx), dvy = double(vy), dvz = double(vz);
    const double dwx = double(wx), dwy = double(wy), dwz = double(wz);
    const double m1 = dvy * dwz - dvz * dwy, m2 = dvx * dwz - dvz * dwx, m3 = dvx * dwy - dvy * dwx;
    const double det = dux * m1 - duy * m2 + duz * m3;
    const double size = std::fabs(dux) * (std::fabs(dvy * dwz) + std::fabs(dvz * dwy)) +
                        std::fabs(duy) * (std::fabs(dvx * dwz) + std::fabs(dvz * dwx)) +
                        std::fabs(duz) * (std::fabs(dvx * dwy) + std::fabs(dvy * dwx));
    // A few roundings of 2^-53 each; this bound is some 40 times theirs.
    const double bound = 1e-14 * size;
    if (det > bound) return 1;
    if (det < -bound) return -1;
    const i128 e1 = i128(vy) * wz - i128(vz) * wy;
    const i128 e2 = i128(vx) * wz - i128(vz) * wx;
    const i128 e3 = i128(vx) * wy - i128(vy) * wx;
    return (Wide::product(ux, e1) + Wide::product(uy, e2).negated() + Wide::product(uz, e3)).sign();
}

bool collinear(const Grid& a, const Grid& b, const Grid& c) {
    const i128 ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    const i128 vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
    return uy * vz - uz * vy == 0 && uz * vx - ux * vz == 0 && ux * vy - uy * vx == 0;
}

// ---- Convex hull: randomised incremental, with outside sets ----

struct Face {
    std::array<int, 3> v;  // point indices, counter-clockwise seen from outside
    std::array<int, 3> n;  // the face across the edge v[e] -> v[e + 1]
    bool alive = true;
    std::vector<int> outside;  // points not added yet that see this face and were given to it
};

enum class Hull {
    built,
    flat,          // the points span no volume
    inconsistent,  // the faces stopped forming one closed surface (never with exact tests; kept as a guard)
    over_budget,   // the work passed the budget
};

// The faces of the hull of `pts`, added in a given order. Every point not
// added yet that lies outside the hull so far belongs to one face it sees;
// the faces a new point sees are found from its own by their neighbours,
// and the points of the faces it removes go to a new face they see or,
// seeing none, lie inside (a point that sees both faces of a horizon edge
// also sees the new face on it).
class HullBuilder {
public:
    HullBuilder(const std::vector<Grid>& pts, std::vector<Face>& faces, std::uint64_t& work, std::uint64_t budget)
        : pts_(pts), faces_(faces), work_(work), budget_(budget) {}

    Hull build(std::vector<int> order) {
        if (!first_simplex(order)) return Hull::flat;
        start(order);
        const std::size_t n = order.size();
        for (std::size_t step = 4; step < n; ++step) {
            if (work_ > budget_) return Hull::over_budget;
            const int p = order[step];
            if (owner_[p] < 0) continue;  // inside, or on the hull
            const int s = static_cast<int>(step);
            find_visible(p, s);
            if (!add_cone(p, s)) return Hull::inconsistent;
            hand_over(p);
        }
        return Hull::built;
    }

private:
    struct Edge {
        int from, to, outer;
    };

    bool sees(int f, int q) {
        ++work_;
        const Face& F = faces_[f];
        return orient(pts_[F.v[0]], pts_[F.v[1]], pts_[F.v[2]], pts_[q]) > 0;
    }

    // Four points that span a volume go first; false when there are none.
    bool first_simplex(std::vector<int>& order) {
        const std::size_t n = order.size();
        if (n < 4) return false;
        std::size_t found[4] = {0, n, n, n};
        for (std::size_t i = 1; i < n && found[1] == n; ++i, ++work_)
            if (!(pts_[order[i]] == pts_[order[0]])) found[1] = i;
        if (found[1] == n) return false;
        for (std::size_t i = found[1] + 1; i < n && found[2] == n; ++i, ++work_)
            if (!collinear(pts_[order[0]], pts_[order[found[1]]], pts_[order[i]])) found[2] = i;
        if (found[2] == n) return false;
        for (std::size_t i = found[2] + 1; i < n && found[3] == n; ++i, ++work_)
            if (orient(pts_[order[0]], pts_[order[found[1]]], pts_[order[found[2]]], pts_[order[i]]) != 0) found[3] = i;
        if (found[3] == n) return false;
        for (int k = 1; k < 4; ++k) std::swap(order[k], order[found[k]]);
        return true;
    }

    // The tetrahedron of the first four points, its faces linked, and every
    // later point given to the first of its faces it sees.
    void start(const std::vector<int>& order) {
        int a = order[0], b = order[1], c = order[2];
        const int d = order[3];
        if (orient(pts_[a], pts_[b], pts_[c], pts_[d]) > 0) std::swap(b, c);
        faces_.clear();
        for (const std::array<int, 3>& v : {std::array<int, 3>{a, b, c}, std::array<int, 3>{a, d, b},
                                            std::array<int, 3>{b, d, c}, std::array<int, 3>{c, d, a}})
            faces_.push_back(Face{v, {-1, -1, -1}, true, {}});
        for (int f = 0; f < 4; ++f)
            for (int e = 0; e < 3; ++e)
                for (int g = 0; g < 4; ++g)
                    for (int h = 0; h < 3; ++h)
                        if (faces_[g].v[h] == faces_[f].v[(e + 1) % 3] && faces_[g].v[(h + 1) % 3] == faces_[f].v[e])
                            faces_[f].n[e] = g;
        owner_.assign(pts_.size(), -1);
        for (std::size_t i = 4; i < order.size(); ++i) {
            const int q = order[i];
            for (int f = 0; f < 4; ++f)
                if (sees(f, q)) {
                    faces_[f].outside.push_back(q);
                    owner_[q] = f;
                    break;
                }
        }
        checked_.assign(4, -1);
        visible_now_.assign(4, 0);
        walked_.assign(4, -1);
        start_at_.assign(pts_.size(), -1);
        start_step_.assign(pts_.size(), -1);
    }

    // The faces p sees: a connected patch around its own face, and the
    // horizon around it.
    void find_visible(int p, int s) {
        visible_.clear();
        stack_.assign(1, owner_[p]);
        checked_[owner_[p]] = s;
        visible_now_[owner_[p]] = 1;
        while (!stack_.empty()) {
            const int f = stack_.back();
            stack_.pop_back();
            visible_.push_back(f);
            for (int e = 0; e < 3; ++e) {
                const int g = faces_[f].n[e];
                if (checked_[g] == s) continue;
                checked_[g] = s;
                visible_now_[g] = sees(g, p) ? 1 : 0;
                if (visible_now_[g]) stack_.push_back(g);
            }
        }
        horizon_.clear();
        for (const int f : visible_)
            for (int e = 0; e < 3; ++e) {
                const int g = faces_[f].n[e];
                if (!visible_now_[g]) horizon_.push_back({faces_[f].v[e], faces_[f].v[(e + 1) % 3], g});
            }
    }

    // One new face from each horizon edge to p, linked to the face beyond
    // the edge and to its two new neighbours. New faces take the places of
    // faces removed in earlier steps (this step's are still read by
    // `hand_over`). False when the horizon is not one simple loop.
    bool add_cone(int p, int s) {
        made_.clear();
        for (const Edge& h : horizon_) {
            const int nf = free_faces_.empty() ? static_cast<int>(faces_.size()) : free_faces_.back();
            if (start_step_[h.from] == s) return false;  // the horizon passes a point twice
            start_step_[h.from] = s;
            start_at_[h.from] = nf;
            Face& outer = faces_[h.outer];
            bool linked = false;
            for (int e = 0; e < 3; ++e)
                if (outer.v[e] == h.to && outer.v[(e + 1) % 3] == h.from) {
                    outer.n[e] = nf;
                    linked = true;
                }
            if (!linked) return false;
            made_.push_back(nf);
            if (nf == static_cast<int>(faces_.size())) {
                faces_.push_back(Face{{h.from, h.to, p}, {h.outer, -1, -1}, true, {}});
                checked_.push_back(-1);
                visible_now_.push_back(0);
                walked_.push_back(-1);
            } else {
                free_faces_.pop_back();
                faces_[nf] = Face{{h.from, h.to, p}, {h.outer, -1, -1}, true, {}};
                checked_[nf] = walked_[nf] = -1;
                visible_now_[nf] = 0;
            }
        }
        for (const int nf : made_) {
            const int to = faces_[nf].v[1];
            if (start_step_[to] != s) return false;  // the horizon is not one loop
            faces_[nf].n[1] = start_at_[to];
            faces_[start_at_[to]].n[2] = nf;
        }
        return true;
    }

    // The points of the removed faces go to a new face they see. Such a face
    // stands on a horizon edge that the removed faces the point sees reach
    // (they meet the new face's edge, or lead to an edge whose two faces the
    // point sees): a walk over those finds it, or shows the point inside.
    void hand_over(int p) {
        for (const int f : visible_) {
            faces_[f].alive = false;
            for (const int q : faces_[f].outside) {
                if (q == p) continue;
                owner_[q] = -1;
                ++walk_;
                stack_.assign(1, f);
                walked_[f] = walk_;
                while (!stack_.empty() && owner_[q] < 0) {
                    const int g = stack_.back();
                    stack_.pop_back();
                    for (int e = 0; e < 3 && owner_[q] < 0; ++e) {
                        const int h = faces_[g].n[e];
                        if (visible_now_[h]) {
                            if (walked_[h] != walk_) {
                                walked_[h] = walk_;
                                if (sees(h, q)) stack_.push_back(h);
                            }
                            continue;
                        }
                        const int nf = start_at_[faces_[g].v[e]];
                        if (walked_[nf] == walk_) continue;
                        walked_[nf] = walk_;
                        if (sees(nf, q)) {
                            faces_[nf].outside.push_back(q);
                            owner_[q] = nf;
                        }
                    }
                }
            }
            std::vector<int>().swap(faces_[f].outside);
        }
        free_faces_.insert(free_faces_.end(), visible_.begin(), visible_.end());
        owner_[p] = -1;
    }

    const std::vector<Grid>& pts_;
    std::vector<Face>& faces_;
    std::uint64_t& work_;
    const std::uint64_t budget_;
    std::vector<int> owner_;        // per point: the face it belongs to, -1 for none
    std::vector<int> checked_;      // per face: the step that tested it
    std::vector<char> visible_now_; // per face: seen from this step's point
    std::vector<int> walked_;       // per face: the last walk that reached it
    int walk_ = 0;
    std::vector<int> start_at_;     // per point: the new face whose horizon edge starts there
    std::vector<int> start_step_;   // ... found in this step
    std::vector<int> visible_, stack_, made_, free_faces_;
    std::vector<Edge> horizon_;
};

// ---- Corners from the hull ----

struct Corner {
    std::array<std::size_t, 3> planes;  // unit plane indices, ascending
    Point at;
};

enum class Found { corners, none, unhandled };

// The corners of the region of the unit planes that lie off the box, one
// per hull face, ordered by their planes.
Found hull_corners(const Planes& pl, Mix& mix, std::vector<Corner>& out, std::uint64_t& work) {
    const std::size_t count = pl.unit.size();
    const std::uint64_t budget = work + budget_for(count);

    Point centre;
    const double depth = deepest(pl, mix, centre, work, budget);
    if (work > budget) return Found::unhandled;
    if (!has_inside(depth, centre)) return Found::none;

    // Each plane as the point normal / distance, seen from the centre.
    std::vector<Point> dual(count);
    double largest = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const Plane& u = pl.unit[i];
        const double s = u.d - normal_dot(u, centre);
        const Point n = normal_of(u);
        for (int k = 0; k < 3; ++k) {
            dual[i][k] = n[k] / s;
            largest = std::max(largest, std::fabs(dual[i][k]));
        }
    }
    if (!(largest > 0.0) || !std::isfinite(largest)) return Found::unhandled;
    const double scale = 4503599627370496.0 / largest;  // 2^52
    std::vector<Grid> grid(count);
    for (std::size_t i = 0; i < count; ++i)
        grid[i] = {std::llround(dual[i][0] * scale), std::llround(dual[i][1] * scale), std::llround(dual[i][2] * scale)};

    std::vector<int> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<int>(i);
    mix.shuffle(order);
    std::vector<Face> faces;
    switch (HullBuilder(grid, faces, work, budget).build(std::move(order))) {
    case Hull::built: break;
    case Hull::flat: return Found::none;
    case Hull::inconsistent:
    case Hull::over_budget: return Found::unhandled;
    }

    const Grid origin{0, 0, 0};
    out.clear();
    out.reserve(faces.size());
    for (const Face& f : faces) {
        if (!f.alive) continue;
        ++work;
        // A face whose plane does not pass by the centre names no corner.
        if (orient(grid[f.v[0]], grid[f.v[1]], grid[f.v[2]], origin) >= 0) continue;
        std::array<std::size_t, 3> ids{static_cast<std::size_t>(f.v[0]), static_cast<std::size_t>(f.v[1]),
                                       static_cast<std::size_t>(f.v[2])};
        std::sort(ids.begin(), ids.end());
        if (ids[2] >= pl.inputs) continue;  // on the box: not a corner of the region
        Corner c{ids, {}};
        if (meet(pl.unit[ids[0]], pl.unit[ids[1]], pl.unit[ids[2]], c.at)) out.push_back(c);
    }
    std::sort(out.begin(), out.end(), [](const Corner& a, const Corner& b) { return a.planes < b.planes; });
    return Found::corners;
}

// The corners without those closer than 1e-6 to one kept before them; with
// `meets`, each corner's planes (as input indices) and the corner kept for it.
std::vector<Point> distinct(const std::vector<Corner>& corners, const Planes& pl, std::uint64_t& work,
                            std::vector<CornerPlanes>* meets) {
    double largest = 0.0;
    for (const Corner& c : corners)
        for (const double v : c.at) largest = std::max(largest, std::fabs(v));
    // Cells no smaller than the closeness, so a close pair lies in
    // neighbouring cells, and few enough that their numbers fit.
    const double cell = std::max(kSlack, largest / 1099511627776.0);  // 2^40
    const auto key = [](std::int64_t i, std::int64_t j, std::int64_t k) {
        std::uint64_t h = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(j) * 0xC2B2AE3D27D4EB4Full;
        h ^= static_cast<std::uint64_t>(k) * 0x165667B19E3779F9ull;
        return h ^ (h >> 29);
    };
    // Kept points by cell: an open table of chain heads, chained through `next`.
    std::size_t size = 16;
    while (size < 2 * corners.size()) size *= 2;
    struct Slot {
        std::uint64_t key;
        int head;  // -1: empty
    };
    std::vector<Slot> table(size, Slot{0, -1});
    const auto slot_of = [&](std::uint64_t k) -> Slot& {
        std::size_t i = k & (size - 1);
        while (table[i].head >= 0 && table[i].key != k) i = (i + 1) & (size - 1);
        return table[i];
    };
    std::vector<int> next;
    std::vector<Point> out;
    next.reserve(corners.size());
    out.reserve(corners.size());
    for (const Corner& c : corners) {
        const std::array<std::int64_t, 3> at{std::llround(std::floor(c.at[0] / cell)), std::llround(std::floor(c.at[1] / cell)),
                                             std::llround(std::floor(c.at[2] / cell))};
        bool known = false;
        int kept = static_cast<int>(out.size());
        for (std::int64_t di = -1; di <= 1 && !known; ++di)
            for (std::int64_t dj = -1; dj <= 1 && !known; ++dj)
                for (std::int64_t dk = -1; dk <= 1 && !known; ++dk) {
                    const std::array<std::int64_t, 3> near{at[0] + di, at[1] + dj, at[2] + dk};
                    for (int q = slot_of(key(near[0], near[1], near[2])).head; q >= 0 && !known; q = next[q]) {
                        ++work;
                        known = distance(out[q], c.at) < kSlack;
                        if (known) kept = q;
                    }
                }
        if (meets)
            meets->push_back({static_cast<std::uint32_t>(kept),
                              {pl.from[c.planes[0]], pl.from[c.planes[1]], pl.from[c.planes[2]]}});
        if (known) continue;
        Slot& slot = slot_of(key(at[0], at[1], at[2]));
        slot.key = key(at[0], at[1], at[2]);
        next.push_back(slot.head);
        slot.head = static_cast<int>(out.size());
        out.push_back(c.at);
    }
    return out;
}

std::vector<Point> corners_of(const std::vector<Plane>& planes, std::uint64_t* work,
                              std::vector<CornerPlanes>* meets) {
    std::uint64_t done = 0;
    std::vector<Point> out;
    if (meets) meets->clear();
    if (finite_planes(planes)) {
        if (planes.size() <= kFewPlanes) {
            out = corners_by_triples(planes, done, meets);
        } else {
            Planes pl;
            if (prepare(planes, pl) == Prepared::ok) {
                Mix mix{seed_of(planes)};
                std::vector<Corner> corners;
                if (hull_corners(pl, mix, corners, done) == Found::corners) out = distinct(corners, pl, done, meets);
            }
        }
    }
    if (work) *work += done;
    return out;
}

}  // namespace

std::vector<std::array<double, 3>> vertices_of_planes(const std::vector<Plane>& planes,
                                                      std::uint64_t* work) {
    return corners_of(planes, work, nullptr);
}

std::vector<std::array<double, 3>> vertices_of_planes(const std::vector<Plane>& planes,
                                                      std::vector<CornerPlanes>& meets, std::uint64_t* work) {
    return corners_of(planes, work, &meets);
}

PlaneRegion region_of_planes(const std::vector<Plane>& planes, std::uint64_t* work) {
    std::uint64_t done = 0;
    PlaneRegion region;
    region.extent = PlaneRegion::Extent::none;
    Planes pl;
    const Prepared prepared = finite_planes(planes) ? prepare(planes, pl) : Prepared::empty;
    if (prepared == Prepared::unhandled) region.extent = PlaneRegion::Extent::unbounded;
    if (prepared == Prepared::ok) {
        const std::uint64_t budget = budget_for(pl.unit.size());
        Mix mix{seed_of(planes)};
        Point centre;
        const double depth = deepest(pl, mix, centre, done, budget);
        if (done > budget) {
            region.extent = PlaneRegion::Extent::unbounded;
        } else if (has_inside(depth, centre)) {
            // The farthest point along each axis, both ways: six linear programs.
            std::vector<Row> rows;
            rows.reserve(pl.unit.size());
            for (const Plane& u : pl.unit) rows.push_back(Row{{u.nx, u.ny, u.nz, 0.0}, u.d});
            mix.shuffle(rows);
            region.extent = PlaneRegion::Extent::bounded;
            Scratch scratch;
            for (int k = 0; k < 3 && region.extent == PlaneRegion::Extent::bounded; ++k)
                for (const double sign : {1.0, -1.0}) {
                    double c[4] = {0.0, 0.0, 0.0, 0.0};
                    c[k] = sign;
                    double x[4];
                    maximise(3, c, rows, 4.0 * pl.box, x, done, budget, scratch);
                    // Out at the box (or a rounding fault past the centre): unbounded.
                    if (done > budget || !(std::fabs(x[k]) < 0.5 * pl.box) || !(sign * (x[k] - centre[k]) >= 0.0)) {
                        region.extent = PlaneRegion::Extent::unbounded;
                        break;
                    }
                    (sign > 0 ? region.hi : region.lo)[k] = x[k];
                }
        }
    }
    if (work) *work += done;
    return region;
}

}  // namespace kvo::world_physics
