// Shapes of the body world: convex hulls with their true mass properties,
// entity shapes in their principal frame, the compound of a world solid, and
// terrain tiles.
#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <LinearMath/btConvexHullComputer.h>

#include <algorithm>
#include <cmath>

#include "model/footprint.hpp"
#include "model/terrain.hpp"
#include "service/body_world_impl.hpp"
#include "structures/solid_source.hpp"

namespace kvo::world_physics {

namespace {

constexpr double kHullRounding = 0.01;   // edge rounding of every hull, m
constexpr double kHullMinVolume = 1e-9;  // m^3: less is a flat piece
constexpr double kPartMin = 0.05;        // parts thinner or shorter than this are left out, m
constexpr double kTaperMin = 0.005;      // radii closer than this make a plain capsule, m
constexpr double kWallMinLength = 0.2;   // footprint edges shorter than this get no wall, m
constexpr double kWallHalfThickness = 0.2;
constexpr double kSlabThickness = 0.3;   // roof slab below the top, m
constexpr double kBoxRounding = 0.05;

bool finite3(double a, double b, double c) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

// A box of these outer half extents, its margin inside them.
std::unique_ptr<btBoxShape> box_shape(const btVector3& half) {
    auto box = std::make_unique<btBoxShape>(half);
    box->setMargin(std::min(kBoxRounding, 0.5 * half[half.minAxis()]));
    return box;
}

// Volume, first and second moments of a closed hull (density 1), from the
// tetrahedra between the frame's origin and the fan triangles of its faces.
Moments hull_moments(const btConvexHullComputer& hull) {
    Moments m;
    std::vector<int> ring;
    for (int f = 0; f < hull.faces.size(); ++f) {
        const btConvexHullComputer::Edge* start = &hull.edges[hull.faces[f]];
        const btConvexHullComputer::Edge* e = start;
        ring.clear();
        do {
            ring.push_back(e->getTargetVertex());
            e = e->getNextEdgeOfFace();
        } while (e != start && ring.size() <= static_cast<std::size_t>(hull.vertices.size()));
        for (std::size_t k = 1; k + 1 < ring.size(); ++k) {
            const btVector3& a = hull.vertices[ring[0]];
            const btVector3& b = hull.vertices[ring[k]];
            const btVector3& c = hull.vertices[ring[k + 1]];
            const double det = a.dot(b.cross(c));
            const btVector3 s = a + b + c;
            m.volume += det / 6.0;
            m.first += s * (det / 24.0);
            // Covariance of the tetrahedron (0, a, b, c): det/120 (sum v v^T + s s^T).
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    m.second[i][j] += det / 120.0 * (a[i] * a[j] + b[i] * b[j] + c[i] * c[j] + s[i] * s[j]);
        }
    }
    if (m.volume < 0) {  // faces wound the other way
        m.volume = -m.volume;
        m.first = -m.first;
        m.second = m.second * -1.0;
    }
    return m;
}

// A plane with a unit normal, moved by -origin; false for a zero normal.
bool unit_plane(const Plane& p, const std::array<double, 3>& origin, Plane& out) {
    const double len = std::sqrt(p.nx * p.nx + p.ny * p.ny + p.nz * p.nz);
    if (!(len > 0)) return false;
    out = {p.nx / len, p.ny / len, p.nz / len, (p.d - (p.nx * origin[0] + p.ny * origin[1] + p.nz * origin[2])) / len};
    return true;
}

// Each face's corners in turn about its plane's normal (counter-clockwise
// seen from outside).
void order_faces(const std::vector<Plane>& unit, const std::vector<btVector3>& corners,
                 std::vector<std::vector<std::uint32_t>>& faces) {
    std::vector<std::pair<double, std::uint32_t>> ring;
    for (std::size_t f = 0; f < unit.size(); ++f) {
        std::vector<std::uint32_t>& on = faces[f];
        if (on.size() < 3) continue;
        const Plane& u = unit[f];
        btVector3 mid(0, 0, 0);
        for (const std::uint32_t i : on) mid += corners[i];
        mid /= static_cast<double>(on.size());
        btVector3 a, b;
        btPlaneSpace1(btVector3(u.nx, u.ny, u.nz), a, b);  // a, b, normal right-handed
        ring.clear();
        for (const std::uint32_t i : on) {
            const btVector3 r = corners[i] - mid;
            ring.emplace_back(std::atan2(r.dot(b), r.dot(a)), i);
        }
        std::sort(ring.begin(), ring.end());
        for (std::size_t k = 0; k < ring.size(); ++k) on[k] = ring[k].second;
    }
}

// Volume, first and second moments of the region whose corners are
// `corners`, from its faces (the corners on each plane, in turn about the
// plane's normal): each fanned into tetrahedra with a point inside. False
// when the faces do not close (their area vectors do not cancel): a face
// misses a corner, or the region is open and its corners alone do not bound
// it.
bool faces_moments(const std::vector<btVector3>& corners, const std::vector<std::vector<std::uint32_t>>& faces,
                   Moments& out) {
    btVector3 ref(0, 0, 0);
    for (const btVector3& c : corners) ref += c;
    ref /= static_cast<double>(corners.size());
    Moments m;  // about ref, then moved to the origin
    btVector3 closure(0, 0, 0);
    double area_sum = 0;
    for (const std::vector<std::uint32_t>& ring : faces) {
        if (ring.size() < 3) continue;
        const btVector3 p0 = corners[ring[0]] - ref;
        btVector3 face_area(0, 0, 0);
        for (std::size_t k = 1; k + 1 < ring.size(); ++k) {
            const btVector3 p1 = corners[ring[k]] - ref;
            const btVector3 p2 = corners[ring[k + 1]] - ref;
            face_area += (p1 - p0).cross(p2 - p0) * 0.5;
            const double det = p0.dot(p1.cross(p2));
            const btVector3 s = p0 + p1 + p2;
            m.volume += det / 6.0;
            m.first += s * (det / 24.0);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    m.second[i][j] += det / 120.0 * (p0[i] * p0[j] + p1[i] * p1[j] + p2[i] * p2[j] + s[i] * s[j]);
        }
        closure += face_area;
        area_sum += face_area.length();
    }
    if (!(area_sum > 0) || closure.length() > 1e-9 * area_sum) return false;
    // Moved from ref to the origin: x = y + ref.
    out.volume = m.volume;
    out.first = m.first + ref * m.volume;
    out.second = m.second;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out.second[i][j] += m.first[i] * ref[j] + ref[i] * m.first[j] + m.volume * ref[i] * ref[j];
    return true;
}

// The corners on each plane as the corner search names them.
std::vector<std::vector<std::uint32_t>> named_faces(std::size_t planes, const std::vector<CornerPlanes>& meets) {
    std::vector<std::vector<std::uint32_t>> faces(planes);
    for (const CornerPlanes& m : meets)
        for (const std::uint32_t p : m.planes) faces[p].push_back(m.corner);
    for (auto& f : faces) {
        std::sort(f.begin(), f.end());
        f.erase(std::unique(f.begin(), f.end()), f.end());
    }
    return faces;
}

// The faces of the region of `unit` planes with these corners (null when
// they do not close), with their moments.
bool closed_faces(const std::vector<Plane>& unit, const std::vector<btVector3>& corners,
                  std::vector<std::vector<std::uint32_t>> faces, Moments& moments,
                  std::vector<std::vector<std::uint32_t>>& out) {
    order_faces(unit, corners, faces);
    if (!faces_moments(corners, faces, moments)) return false;
    out = std::move(faces);
    return true;
}

// The edges of a hull from the rings of its faces; empty unless every
// corner has at least three neighbours and all are connected (the climb
// then reaches the farthest corner from any start).
HullEdges edges_of(std::size_t corners, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    std::vector<std::vector<std::uint32_t>> next(corners);
    for (const auto& [a, b] : pairs) {
        if (a == b || a >= corners || b >= corners) continue;
        next[a].push_back(b);
        next[b].push_back(a);
    }
    HullEdges e;
    e.first.reserve(corners + 1);
    for (auto& n : next) {
        std::sort(n.begin(), n.end());
        n.erase(std::unique(n.begin(), n.end()), n.end());
        if (n.size() < 3) return {};
        e.first.push_back(static_cast<std::uint32_t>(e.links.size()));
        e.links.insert(e.links.end(), n.begin(), n.end());
    }
    e.first.push_back(static_cast<std::uint32_t>(e.links.size()));
    std::vector<bool> seen(corners, false);
    std::vector<std::uint32_t> stack{0};
    seen[0] = true;
    std::size_t reached = 1;
    while (!stack.empty()) {
        const std::uint32_t v = stack.back();
        stack.pop_back();
        for (std::uint32_t k = e.first[v]; k < e.first[v + 1]; ++k)
            if (!seen[e.links[k]]) {
                seen[e.links[k]] = true;
                ++reached;
                stack.push_back(e.links[k]);
            }
    }
    return reached == corners ? e : HullEdges{};
}

HullEdges edges_of_rings(std::size_t corners, const std::vector<std::vector<std::uint32_t>>& rings) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const auto& r : rings)
        if (r.size() >= 3)
            for (std::size_t k = 0; k < r.size(); ++k) pairs.emplace_back(r[k], r[(k + 1) % r.size()]);
    return edges_of(corners, pairs);
}

// The corners within kOnFace of each plane: every corner against every
// plane, for the few regions whose named faces miss a corner (a plane
// exactly through a corner of three others).
std::vector<std::vector<std::uint32_t>> near_faces(const std::vector<Plane>& unit, const std::vector<btVector3>& corners) {
    // The corner search keeps one of corners closer than 1e-6 to each other,
    // so a corner may lie that far off a plane through it.
    constexpr double kOnFace = 4e-6;
    std::vector<std::vector<std::uint32_t>> faces(unit.size());
    for (std::size_t f = 0; f < unit.size(); ++f) {
        const Plane& u = unit[f];
        for (std::size_t i = 0; i < corners.size(); ++i)
            if (u.d - (u.nx * corners[i].x() + u.ny * corners[i].y() + u.nz * corners[i].z()) <= kOnFace)
                faces[f].push_back(static_cast<std::uint32_t>(i));
    }
    return faces;
}

// The rotation that turns +Y onto the unit vector u (a half turn about z for -Y).
btQuaternion from_y(const btVector3& u) {
    const btVector3 y(0, 1, 0);
    const double c = y.dot(u);
    if (c < -1.0 + 1e-12) return btQuaternion(0, 0, 1, 0);
    const btVector3 axis = y.cross(u);
    btQuaternion q(axis.x(), axis.y(), axis.z(), 1.0 + c);
    q.normalize();
    return q;
}

// A part's shape along its local y axis: a tapered capsule as the hull of its
// two end spheres, a plain capsule when the radii nearly agree.
std::unique_ptr<btConvexShape> part_shape(double length, double ra, double rb) {
    if (std::fabs(ra - rb) > kTaperMin) {
        const btVector3 centres[2] = {btVector3(0, -length / 2, 0), btVector3(0, length / 2, 0)};
        const btScalar radii[2] = {ra, rb};
        auto s = std::make_unique<btMultiSphereShape>(centres, radii, 2);
        // The margin must not exceed the smaller sphere, or the core turns inside out.
        s->setMargin(std::max(1e-3, std::min({0.04, ra, rb})));
        return s;
    }
    return std::make_unique<btCapsuleShape>(std::max(ra, rb), length);
}

struct Placed {
    btCollisionShape* shape = nullptr;
    btTransform at = btTransform::getIdentity();
    bool offset = false;  // false: already relative to the solid's position
};

}  // namespace

void Moments::add(const Moments& o) {
    volume += o.volume;
    first += o.first;
    second = second + o.second;
}

ClimbingHullShape::ClimbingHullShape(const std::vector<btVector3>& points, HullEdges edges)
    : btConvexHullShape(&points[0][0], static_cast<int>(points.size()), static_cast<int>(sizeof(btVector3))),
      edges_(std::move(edges)) {
    m_shapeType = CUSTOM_POLYHEDRAL_SHAPE_TYPE;
    // Each cell's start climbed to from the cell before it (nearby directions).
    starts_.resize(6 * kCells * kCells);
    int at = 0;
    for (int face = 0; face < 6; ++face)
        for (int i = 0; i < kCells; ++i)
            for (int j = 0; j < kCells; ++j) {
                btVector3 d(0, 0, 0);
                const int axis = face / 2;
                d[axis] = (face % 2) ? -1.0 : 1.0;
                d[(axis + 1) % 3] = 2.0 * (i + 0.5) / kCells - 1.0;
                d[(axis + 2) % 3] = 2.0 * (j + 0.5) / kCells - 1.0;
                at = climb(at, d);
                starts_[cell_of(d)] = static_cast<std::uint32_t>(at);
            }
}

int ClimbingHullShape::cell_of(const btVector3& d) {
    const int axis = d.closestAxis();  // the largest component in size
    const double big = std::fabs(d[axis]);
    if (!(big > 0) || !std::isfinite(big)) return 0;
    const int face = 2 * axis + (d[axis] < 0 ? 1 : 0);
    const auto at = [&](double v) { return std::clamp(static_cast<int>((v / big + 1.0) * 0.5 * kCells), 0, kCells - 1); };
    return (face * kCells + at(d[(axis + 1) % 3])) * kCells + at(d[(axis + 2) % 3]);
}

int ClimbingHullShape::farthest(const btVector3& dir) const {
    const btVector3 d = dir * getLocalScaling();
    return climb(static_cast<int>(starts_[cell_of(d)]), d);
}

int ClimbingHullShape::climb(int from, const btVector3& d) const {
    const btVector3* pts = getUnscaledPoints();
    int at = from;
    double best = pts[at].dot(d);
    for (;;) {
        int next = at;
        for (std::uint32_t k = edges_.first[at]; k < edges_.first[at + 1]; ++k) {
            const std::uint32_t v = edges_.links[k];
            const double there = pts[v].dot(d);
            if (there > best) {
                best = there;
                next = static_cast<int>(v);
            }
        }
        if (next == at) break;  // strictly farther each move, so this ends
        at = next;
    }
    return at;
}

btVector3 ClimbingHullShape::localGetSupportingVertexWithoutMargin(const btVector3& dir) const {
    return getUnscaledPoints()[farthest(dir)] * getLocalScaling();
}

btVector3 ClimbingHullShape::localGetSupportingVertex(const btVector3& dir) const {
    btVector3 out = localGetSupportingVertexWithoutMargin(dir);
    if (getMargin() != 0) {
        // As Bullet's own hull: a direction of length 0 counts as (-1, -1, -1).
        btVector3 n = dir.length2() < SIMD_EPSILON * SIMD_EPSILON ? btVector3(-1, -1, -1) : dir;
        out += n.normalized() * getMargin();
    }
    return out;
}

void ClimbingHullShape::batchedUnitVectorGetSupportingVertexWithoutMargin(const btVector3* dirs, btVector3* out,
                                                                          int count) const {
    for (int k = 0; k < count; ++k) out[k] = getUnscaledPoints()[farthest(dirs[k])] * getLocalScaling();
}

std::unique_ptr<btConvexHullShape> hull_shape(const std::vector<btVector3>& points, btScalar margin,
                                              const HullEdges& edges) {
    std::unique_ptr<btConvexHullShape> shape;
    if (!edges.empty() && edges.first.size() == points.size() + 1 && points.size() >= kClimbFrom)
        shape = std::make_unique<ClimbingHullShape>(points, edges);
    else
        shape = std::make_unique<btConvexHullShape>(&points[0][0], static_cast<int>(points.size()),
                                                    static_cast<int>(sizeof(btVector3)));
    shape->setMargin(margin);
    shape->recalcLocalAabb();
    return shape;
}

std::shared_ptr<const ConvexHull> make_convex_hull(const std::vector<std::array<double, 3>>& points,
                                                   const std::array<double, 3>& origin) {
    if (points.size() < 4) return nullptr;
    std::vector<double> coords;
    coords.reserve(points.size() * 3);
    for (const auto& p : points) {
        const double x = p[0] - origin[0], y = p[1] - origin[1], z = p[2] - origin[2];
        if (!finite3(x, y, z)) return nullptr;
        coords.insert(coords.end(), {x, y, z});
    }
    const int n = static_cast<int>(points.size());
    const int stride = 3 * sizeof(double);
    btConvexHullComputer full;
    full.compute(coords.data(), stride, n, 0, 0);
    auto hull = std::make_shared<ConvexHull>();
    hull->moments = hull_moments(full);
    if (!(hull->moments.volume > kHullMinVolume)) return nullptr;
    // Shrink the faces by the rounding (at most a quarter of the inner
    // radius) so that the rounded surface lies on the piece's own faces.
    btConvexHullComputer shrunk;
    const btScalar s = shrunk.compute(coords.data(), stride, n, kHullRounding, 0.25);
    const btConvexHullComputer& used = (s > 0 && shrunk.vertices.size() >= 4) ? shrunk : full;
    hull->margin = (&used == &shrunk) ? s : 0;
    for (int i = 0; i < used.vertices.size(); ++i) hull->points.push_back(used.vertices[i]);
    if (hull->points.size() >= kClimbFrom) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        for (int i = 0; i < used.edges.size(); ++i)
            pairs.emplace_back(static_cast<std::uint32_t>(used.edges[i].getSourceVertex()),
                               static_cast<std::uint32_t>(used.edges[i].getTargetVertex()));
        hull->edges = edges_of(hull->points.size(), pairs);
    }
    hull->shape = hull_shape(hull->points, hull->margin, hull->edges);
    return hull;
}

std::shared_ptr<const ConvexHull> make_plane_hull(const std::vector<Plane>& planes,
                                                  const std::array<double, 3>& origin) {
    if (!finite3(origin[0], origin[1], origin[2])) return nullptr;
    std::vector<Plane> unit;
    unit.reserve(planes.size());
    for (const Plane& p : planes) {
        if (!finite3(p.nx, p.ny, p.nz) || !std::isfinite(p.d)) return nullptr;
        Plane u;
        if (unit_plane(p, origin, u)) unit.push_back(u);
        else if (p.d < 0) return nullptr;  // a zero normal that leaves no room
    }
    std::vector<CornerPlanes> meets;
    const std::vector<std::array<double, 3>> found = vertices_of_planes(unit, meets);
    if (found.size() < 4) return nullptr;
    std::vector<btVector3> corners;
    corners.reserve(found.size());
    for (const auto& c : found) corners.emplace_back(c[0], c[1], c[2]);
    Moments moments;
    std::vector<std::vector<std::uint32_t>> rings;
    // An open region: its corners span a hull of their own, as points give it.
    // Every corner against every plane costs more than the hull computer
    // past a few million pairs.
    constexpr double kMostPairs = 4e6;
    const bool few = static_cast<double>(unit.size()) * static_cast<double>(corners.size()) <= kMostPairs;
    if (!closed_faces(unit, corners, named_faces(unit.size(), meets), moments, rings) &&
        !(few && closed_faces(unit, corners, near_faces(unit, corners), moments, rings)))
        return make_convex_hull(found, {0, 0, 0});
    if (!(moments.volume > kHullMinVolume)) return nullptr;
    auto hull = std::make_shared<ConvexHull>();
    hull->moments = moments;
    // The inner radius as the hull computer measures it: the least distance
    // from the centroid to a face (planes off the region lie farther).
    const btVector3 centroid = moments.first / moments.volume;
    double inner = INFINITY;
    for (const Plane& u : unit) inner = std::min(inner, u.d - (u.nx * centroid.x() + u.ny * centroid.y() + u.nz * centroid.z()));
    const double shrink = inner > 0 ? std::min(kHullRounding, 0.25 * inner) : 0.0;
    // Eroding the region by a ball moves each of its planes in by the radius.
    std::vector<std::array<double, 3>> shrunk;
    if (shrink > 0) {
        for (Plane& u : unit) u.d -= shrink;
        shrunk = vertices_of_planes(unit, meets);
    }
    if (shrunk.size() >= 4) {
        hull->margin = shrink;
        for (const auto& c : shrunk) hull->points.emplace_back(c[0], c[1], c[2]);
        // The shrunk hull's own faces give its edges (their moments are not needed).
        Moments unused;
        rings.clear();
        if (hull->points.size() >= kClimbFrom)
            closed_faces(unit, hull->points, named_faces(unit.size(), meets), unused, rings);
    } else {
        hull->points = std::move(corners);
    }
    if (hull->points.size() >= kClimbFrom) hull->edges = edges_of_rings(hull->points.size(), rings);
    hull->shape = hull_shape(hull->points, hull->margin, hull->edges);
    return hull;
}

bool entity_shape(const std::vector<std::vector<std::array<double, 3>>>& hulls,
                  const std::vector<std::vector<Plane>>& pieces, double mass,
                  std::vector<std::unique_ptr<btCollisionShape>>& shapes, btTransform& offset,
                  btVector3& inertia, const std::stop_token& stop) {
    std::vector<std::shared_ptr<const ConvexHull>> made;
    for (const auto& h : hulls) {
        if (stop.stop_requested()) return false;
        auto hull = make_convex_hull(h, {0, 0, 0});
        if (hull) made.push_back(std::move(hull));
    }
    for (const auto& planes : pieces) {
        if (stop.stop_requested()) return false;
        auto hull = make_plane_hull(planes, {0, 0, 0});
        if (hull) made.push_back(std::move(hull));
    }
    if (made.empty()) return false;
    Moments total;
    for (const auto& h : made) total.add(h->moments);
    // Principal frame: centre of mass and the axes of the inertia tensor.
    const btVector3 com = total.first / total.volume;
    btMatrix3x3 cov = total.second;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) cov[i][j] -= total.volume * com[i] * com[j];
    const double tr = cov[0][0] + cov[1][1] + cov[2][2];
    btMatrix3x3 tensor = cov * -1.0;
    for (int i = 0; i < 3; ++i) tensor[i][i] += tr;
    btMatrix3x3 axes;
    tensor.diagonalize(axes, 1e-12, 64);
    const double density = mass / total.volume;
    inertia = btVector3(tensor[0][0], tensor[1][1], tensor[2][2]) * density;
    offset = btTransform(axes, com);
    const btTransform to_principal = offset.inverse();
    for (const auto& h : made) {
        std::vector<btVector3> pts;
        pts.reserve(h->points.size());
        for (const auto& p : h->points) pts.push_back(to_principal * p);
        shapes.push_back(hull_shape(pts, h->margin, h->edges));
    }
    if (shapes.size() > 1) {
        auto compound = std::make_unique<btCompoundShape>(true, static_cast<int>(shapes.size()));
        for (const auto& s : shapes) compound->addChildShape(btTransform::getIdentity(), s.get());
        shapes.push_back(std::move(compound));
    }
    return true;
}

bool solid_shape(const kvo::SolidObject& solid, StaticBody& out) {
    if (!finite3(solid.x, solid.y, solid.z)) return false;
    const btVector3 base(solid.x, solid.y, solid.z);
    std::vector<Placed> placed;
    // Convex pieces, relative to the solid's position.
    for (const auto& planes : solid.convexes) {
        const std::vector<Plane> pl(planes.begin(), planes.end());
        auto hull = make_plane_hull(pl, {solid.x, solid.y, solid.z});
        if (!hull) continue;
        placed.push_back({hull->shape.get(), btTransform::getIdentity(), false});
        out.hulls.push_back(std::move(hull));
    }
    // Round parts.
    for (const auto& c : solid.capsules) {
        const btVector3 a(c.a.x, c.a.y, c.a.z), b(c.b.x, c.b.y, c.b.z);
        const double len = a.distance(b);
        if (!(c.ra >= 0) || !(c.rb >= 0) || !(std::max(c.ra, c.rb) >= kPartMin) || !(len >= kPartMin)) continue;
        if (!std::isfinite(len) || !std::isfinite(c.ra + c.rb)) continue;
        out.shapes.push_back(part_shape(len, c.ra, c.rb));
        placed.push_back({out.shapes.back().get(), btTransform(from_y((b - a) / len), (a + b) * 0.5 - base), true});
    }
    // Footprint prism: a wall along every edge and a roof slab under the top.
    if (solid.shape) {
        std::vector<std::array<double, 3>> slab;
        const double h = (solid.base - solid.top) / 2;
        for (const auto& ring : solid.shape->rings) {
            const std::size_t corners = ring.size() / 2;
            for (std::size_t k = 0; k < corners; ++k) {
                const double n = ring[2 * k], e = ring[2 * k + 1];
                const std::size_t nx = (k + 1) % corners;
                const double dn = ring[2 * nx] - n, de = ring[2 * nx + 1] - e;
                if (!std::isfinite(n) || !std::isfinite(e)) continue;
                slab.push_back({n, e, solid.top});
                slab.push_back({n, e, solid.top + kSlabThickness});
                const double len = std::hypot(dn, de);
                if (!(len >= kWallMinLength) || !(h > 0) || !std::isfinite(len + h)) continue;
                out.shapes.push_back(box_shape(btVector3(len / 2, kWallHalfThickness, h)));
                const btVector3 mid(n + dn / 2, e + de / 2, (solid.top + solid.base) / 2);
                placed.push_back({out.shapes.back().get(),
                                  btTransform(btQuaternion(btVector3(0, 0, 1), std::atan2(de, dn)), mid - base),
                                  true});
            }
        }
        if (auto hull = make_convex_hull(slab, {solid.x, solid.y, solid.z})) {
            placed.push_back({hull->shape.get(), btTransform::getIdentity(), false});
            out.hulls.push_back(std::move(hull));
        }
    }
    if (placed.empty()) return false;
    if (placed.size() == 1 && !placed[0].offset) {
        out.shape = placed[0].shape;  // a hull alone is the body's shape
        return true;
    }
    auto compound = std::make_unique<btCompoundShape>(true, static_cast<int>(placed.size()));
    for (const auto& p : placed) compound->addChildShape(p.at, p.shape);
    out.shape = compound.get();
    out.shapes.push_back(std::move(compound));
    return true;
}

}  // namespace kvo::world_physics

namespace kvo::world_physics {

void BodyWorld::add_static_solids(std::uint64_t key, const kvo::SolidObject& solid, const std::string& kind) {
    Impl& w = *impl_;
    if (w.solids.count(key) != 0 || !w.room()) return;
    auto s = std::make_unique<StaticBody>();
    if (!solid_shape(solid, *s)) return;
    s->tag.kind = kind;
    const btTransform at(btQuaternion::getIdentity(), btVector3(solid.x, solid.y, solid.z));
    s->body = w.make_static(s->shape, at, 0.7, &s->tag);
    if (!s->body) return;
    w.solids.emplace(key, std::move(s));
}

void BodyWorld::remove_static_solids(std::uint64_t key) {
    Impl& w = *impl_;
    const auto it = w.solids.find(key);
    if (it == w.solids.end()) return;
    w.drop_static(*it->second);
    w.solids.erase(it);
}

bool BodyWorld::has_static_solids(std::uint64_t key) const { return impl_->solids.count(key) != 0; }

std::vector<std::uint64_t> BodyWorld::static_solid_keys() const {
    std::vector<std::uint64_t> keys;
    keys.reserve(impl_->solids.size());
    for (const auto& kv : impl_->solids) keys.push_back(kv.first);
    return keys;
}

void BodyWorld::add_terrain_tile(std::uint64_t key, const kvo::Terrain& terrain) {
    Impl& w = *impl_;
    remove_terrain_tile(key);
    const std::int32_t size = terrain.size;
    if (size <= 3 || !w.room()) return;
    const std::size_t count = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
    if (terrain.down.size() != count || !(terrain.step > 0) || !std::isfinite(terrain.step) ||
        !std::isfinite(terrain.n0) || !std::isfinite(terrain.e0))
        return;
    auto s = std::make_unique<StaticBody>();
    // Bullet's samples run along local x (north index i) fastest, then local z
    // (east index j); heights are up, so they are the negated down values.
    s->heights.resize(count);
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t i = 0; i < static_cast<std::size_t>(size); ++i) {
        for (std::size_t j = 0; j < static_cast<std::size_t>(size); ++j) {
            const double up = -terrain.down[i * size + j];
            if (!std::isfinite(up)) return;
            lo = std::min(lo, up);
            hi = std::max(hi, up);
            s->heights[j * size + i] = up;
        }
    }
    // A little room above and below keeps a flat field's bounds from being empty.
    lo -= 0.01;
    hi += 0.01;
    auto field = std::make_unique<btHeightfieldTerrainShape>(size, size, s->heights.data(), lo, hi, 1, false);
    field->setLocalScaling(btVector3(terrain.step, 1, terrain.step));
    s->shape = field.get();
    s->shapes.push_back(std::move(field));
    // Bullet centres the field on its bounds; -90 degrees about north turns
    // local (x, y, z) into (n, e, d) = (x, z, -y).
    const double r = std::sqrt(0.5);
    const btTransform at(btQuaternion(-r, 0, 0, r), btVector3(terrain.n0, terrain.e0, -(lo + hi) / 2));
    s->body = w.make_static(s->shape, at, 0.8, &s->tag);
    if (!s->body) return;
    w.tiles.emplace(key, std::move(s));
    if (w.ground) {
        w.drop_static(*w.ground);
        w.ground.reset();
    }
    w.wake_entities();
}

void BodyWorld::remove_terrain_tile(std::uint64_t key) {
    Impl& w = *impl_;
    const auto it = w.tiles.find(key);
    if (it == w.tiles.end()) return;
    w.drop_static(*it->second);
    w.tiles.erase(it);
}

bool BodyWorld::has_terrain_tile(std::uint64_t key) const { return impl_->tiles.count(key) != 0; }

}  // namespace kvo::world_physics
