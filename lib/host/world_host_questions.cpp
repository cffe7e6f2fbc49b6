// World questions of the participants: "height", "raycast" and "ground",
// answered from the world query (or flat ground at down 0 without one), with
// the solids of the session's posed entities added to every ray.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/world_host.hpp"
#include "geometry/plane.hpp"
#include "geometry/plane_corners.hpp"
#include "service/world_query.hpp"
#include "structures/hull_clip.hpp"

namespace kvo::world_host {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxPoints = WorldHost::kMaxQuestionPoints;
constexpr std::size_t kMaxRays = WorldHost::kMaxQuestionRays;

// Coordinates up to this size keep the rounding of enter_hull far below the
// widening of the boxes; bigger ones are tested without boxes.
constexpr double kCullReach = 1e8;
// Planes with larger numbers are tested without boxes too.
constexpr double kCullNumber = 1e100;
// Normals shorter than this bound nothing a box may rely on: a segment is
// taken as parallel to them in places up to 1e-3 m outside.
constexpr double kShortNormal = 1e-9;

bool modest(const Vec3& v) {
    return std::fabs(v.x) <= kCullReach && std::fabs(v.y) <= kCullReach && std::fabs(v.z) <= kCullReach;
}

}  // namespace

// One question's work against the entities' solids. Every solid and every
// part looked at is one box test, whether a box is tested or it may be met
// anywhere (so parts without planes cost too); every plane enter_hull looks
// at is one plane test. Checked as the answer is made, so a refused
// question has done at most one part more than its bound.
struct QuestionWork {
    std::uint64_t planes = 0;
    std::uint64_t boxes = 0;

    void check() const {
        if (planes > wp::max_question_plane_tests) too_costly(planes, " plane tests", wp::max_question_plane_tests);
        if (boxes > wp::max_question_box_tests) too_costly(boxes, " box tests", wp::max_question_box_tests);
    }

private:
    [[noreturn]] static void too_costly(std::uint64_t done, const char* what, std::uint64_t most) {
        fail(ErrorCode::limit, "this question is too costly: " + std::to_string(done) + what + " (at most " +
                                   std::to_string(most) + ")");
    }
};

// Every point enter_hull can report for a part lies inside its planes up to
// rounding, or up to 1e-12 / |normal| for a plane it takes the segment to
// run parallel to. So each part gets the box of its region with every plane
// moved out by 2 mm (and 1e-9 of its distance): a segment that misses the
// box misses the part, and its planes need no test.
struct SolidIndex {
    enum class Reach { never, box, always };
    struct Part {
        // The elements of four numbers, in order, up to the first element
        // of four that holds something else; then `fault` is what reading
        // that element's numbers throws, raised when a segment gets to it.
        // (Spawns and changes refuse such planes; the index does not rely on
        // it.) They are the solid's own, which the index keeps alive.
        std::span<const Plane> planes;
        std::exception_ptr fault;
        Reach reach = Reach::always;
        Vec3 lo, hi;  // body frame
    };
    wp::Solid solid;          // whose planes the parts are
    bool plain = false;       // no part has a fault: the boxes may be relied on
    std::vector<Part> parts;  // the parts that are lists, in order
    // The whole solid: never, within the box lo…hi around all part boxes,
    // or anywhere (some part may be met anywhere).
    Reach reach = Reach::never;
    Vec3 lo, hi;
    double radius = 0.0;  // for the box: its farthest corner from the body origin
};

namespace {

// What reading a plane's element that is no number as a number throws: the
// JSON library's type error.
std::exception_ptr read_fault(const json& v) {
    try {
        (void)v.get<double>();
    } catch (...) {
        return std::current_exception();
    }
    return std::make_exception_ptr(std::invalid_argument("not a number"));
}

SolidIndex::Part index_part(const wp::Solid::Part& part) {
    SolidIndex::Part out;
    // The planes before the first element of four that is not all numbers.
    std::size_t usable = part.planes.size();
    for (std::size_t k = 0; k < part.others.size(); ++k) {
        const json& other = part.others[k].value;
        if (!other.is_array() || other.size() != 4) continue;
        usable = part.others[k].at - k;
        for (const json& x : other)
            if (!x.is_number()) {
                out.fault = read_fault(x);
                break;
            }
        break;
    }
    out.planes = part.planes.first(usable);
    if (out.fault) return out;
    std::vector<Plane> moved;
    moved.reserve(out.planes.size());
    bool modest_numbers = true;
    for (const Plane& p : out.planes) {
        for (const double x : {p.nx, p.ny, p.nz, p.d}) modest_numbers = modest_numbers && std::fabs(x) <= kCullNumber;
        const double len = std::sqrt(p.nx * p.nx + p.ny * p.ny + p.nz * p.nz);
        if (!(len >= kShortNormal)) continue;
        const double slack = 2e-3 + 1e-9 * std::fabs(p.d) / len;
        moved.push_back({p.nx, p.ny, p.nz, p.d + slack * len});
    }
    if (!modest_numbers) return out;
    const world_physics::PlaneRegion region = world_physics::region_of_planes(moved);
    if (region.extent == world_physics::PlaneRegion::Extent::none) {
        out.reach = SolidIndex::Reach::never;
    } else if (region.extent == world_physics::PlaneRegion::Extent::bounded) {
        // The extremes are solved from the planes: widen by their rounding too.
        double far = 0.0;
        for (const Plane& p : moved) far = std::max(far, std::fabs(p.d) / std::sqrt(p.nx * p.nx + p.ny * p.ny + p.nz * p.nz));
        for (int k = 0; k < 3; ++k) far = std::max({far, std::fabs(region.lo[k]), std::fabs(region.hi[k])});
        const double widen = 1e-3 + 1e-6 * far;
        out.reach = SolidIndex::Reach::box;
        out.lo = {region.lo[0] - widen, region.lo[1] - widen, region.lo[2] - widen};
        out.hi = {region.hi[0] + widen, region.hi[1] + widen, region.hi[2] + widen};
    }
    return out;
}

std::shared_ptr<const SolidIndex> index_solid(const wp::Solid& solid) {
    auto index = std::make_shared<SolidIndex>();
    index->solid = solid;
    bool faults = false;
    std::size_t lists = 0;
    for (std::size_t k = 0; k < solid.part_count(); ++k) lists += solid.part(k).list;
    index->parts.reserve(lists);
    for (std::size_t k = 0; k < solid.part_count(); ++k)
        if (const wp::Solid::Part part = solid.part(k); part.list) {
            index->parts.push_back(index_part(part));
            faults = faults || index->parts.back().fault;
        }
    if (faults) return index;  // not plain: every part is tested, in order, without boxes
    index->plain = true;
    for (const SolidIndex::Part& p : index->parts) {
        if (p.reach == SolidIndex::Reach::always) {
            index->reach = SolidIndex::Reach::always;
            break;
        }
        if (p.reach != SolidIndex::Reach::box) continue;
        if (index->reach == SolidIndex::Reach::never) {
            index->reach = SolidIndex::Reach::box;
            index->lo = p.lo;
            index->hi = p.hi;
        }
        index->lo = {std::min(index->lo.x, p.lo.x), std::min(index->lo.y, p.lo.y), std::min(index->lo.z, p.lo.z)};
        index->hi = {std::max(index->hi.x, p.hi.x), std::max(index->hi.y, p.hi.y), std::max(index->hi.z, p.hi.z)};
    }
    if (index->reach == SolidIndex::Reach::box) {
        const Vec3& a = index->lo;
        const Vec3& b = index->hi;
        index->radius = std::sqrt(std::max(a.x * a.x, b.x * b.x) + std::max(a.y * a.y, b.y * b.y) +
                                  std::max(a.z * a.z, b.z * b.z));
    }
    return index;
}

double axis(const Vec3& v, int k) { return k == 0 ? v.x : k == 1 ? v.y : v.z; }

// Whether the segment p0 + t d, t in 0…1, meets the box.
bool crosses(const Vec3& p0, const Vec3& d, const Vec3& lo, const Vec3& hi) {
    double t0 = 0.0, t1 = 1.0;
    for (int k = 0; k < 3; ++k) {
        const double s = axis(p0, k), v = axis(d, k), a = axis(lo, k), b = axis(hi, k);
        if (v == 0.0) {
            if (s < a || s > b) return false;
            continue;
        }
        double ta = (a - s) / v, tb = (b - s) / v;
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
        if (t0 > t1) return false;
    }
    return true;
}

// Entity ids of "ignore": its non-negative integers, low 32 bits; any other
// element, or another kind of "ignore", is passed over.
std::set<std::uint32_t> ignored(const json& body) {
    std::set<std::uint32_t> ids;
    const json& list = wp::member(body, "ignore");
    if (!list.is_array()) return ids;
    for (const json& v : list)
        if (v.is_number_unsigned()) ids.insert(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
    return ids;
}

bool finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// The part's entry as enter_hull finds it; a part with a fault raises it
// when the segment is still inside all planes before it.
std::optional<HullEntry> enter_part(const SolidIndex::Part& part, const Vec3& p0, const Vec3& d, std::uint64_t& tests) {
    std::optional<HullEntry> entry = enter_hull(part.planes, p0, d, &tests);
    if (entry && part.fault) {
        ++tests;
        std::rethrow_exception(part.fault);
    }
    return entry;
}

}  // namespace

// What a question reads of one posed entity, kept together.
struct PosedSolid {
    const WorldHost::EntityState* entity;
    const SolidIndex* index;
    Vec3 at;  // the last pose
    wp::Quat quat;
    SolidIndex::Reach reach;  // the index's, for a plain one (else anywhere)
    Vec3 lo, hi;
};

std::vector<PosedSolid> WorldHost::posed_solids(std::uint64_t own, const std::set<std::uint32_t>& ignore) const {
    std::vector<PosedSolid> out;
    for (const auto& [id, entity] : entities_) {
        const wp::Solid& solid = entity.description.solid;
        if (solid.is_null() || !entity.last_pose || ignore.contains(id)) continue;
        if (own != 0 && entity.owner == own) continue;
        if (!solid.has_convex_list()) continue;
        if (!entity.solid_index) entity.solid_index = index_solid(solid);
        const SolidIndex& index = *entity.solid_index;
        const wp::Pose& pose = entity.last_pose->pose;
        out.push_back({&entity, &index, pose.pos, pose.quat,
                       index.plain ? index.reach : SolidIndex::Reach::always, index.lo, index.hi});
    }
    return out;
}

json WorldHost::first_hit(const Vec3& from, const Vec3& to, const std::vector<PosedSolid>& posed,
                          const std::vector<std::uint32_t>* which, QuestionWork& work) const {
    std::optional<RayHit> best;
    if (world_query) best = world_query->raycast(from, to);
    else best = world_service::flat_raycast(from, to);

    const bool cull_query = modest(from) && modest(to);
    const EntityState* hit_entity = nullptr;
    const std::size_t count = which ? which->size() : posed.size();
    for (std::size_t w = 0; w < count; ++w) {
        const PosedSolid& ps = posed[which ? (*which)[w] : w];
        ++work.boxes;
        work.check();
        const Vec3 p0 = rotate(ps.quat, from - ps.at, true);
        const Vec3 d = rotate(ps.quat, to - ps.at, true) - p0;
        const bool cull = cull_query && modest(ps.at);
        if (cull && ps.reach == SolidIndex::Reach::never) continue;
        if (cull && ps.reach == SolidIndex::Reach::box && !crosses(p0, d, ps.lo, ps.hi)) continue;
        std::optional<HullEntry> first;
        const bool cull_parts = cull && ps.index->plain;
        for (const SolidIndex::Part& part : ps.index->parts) {
            ++work.boxes;
            work.check();
            if (cull_parts && part.reach == SolidIndex::Reach::never) continue;
            if (cull_parts && part.reach == SolidIndex::Reach::box && !crosses(p0, d, part.lo, part.hi)) continue;
            const std::uint64_t before = work.planes;
            const std::optional<HullEntry> h = enter_part(part, p0, d, work.planes);
            plane_tests_ += work.planes - before;
            work.check();
            if (h && (!first || h->t < first->t)) first = h;
        }
        // The world wins a tie, and so does the lower entity id.
        if (!first || (best && !(first->t < best->fraction))) continue;
        const double len = length(first->normal);
        const Vec3 body_normal = len > 0.0 ? first->normal * (1.0 / len) : Vec3{0.0, 0.0, -1.0};
        RayHit h;
        h.fraction = first->t;
        h.point = from + first->t * (to - from);
        h.normal = rotate(ps.quat, body_normal, false);
        h.kind = "entity";
        best = std::move(h);
        hit_entity = ps.entity;
    }

    if (!best) return {{"hit", false}};
    json out = {{"hit", true},
                {"at", wp::vec3_json(best->point)},
                {"normal", wp::vec3_json(best->normal)},
                {"kind", best->kind},
                {"distance", length(to - from) * best->fraction},
                {"entity_id", hit_entity ? hit_entity->entity_id : 0u}};
    if (hit_entity) {
        out["owner"] = hit_entity->owner;
        const wp::Solid& solid = hit_entity->description.solid;
        if (solid.contains("mass_kg")) out["mass_kg"] = solid.member("mass_kg");
    }
    return out;
}

json WorldHost::raycast(const Vec3& from, const Vec3& to, std::uint64_t own,
                        const std::set<std::uint32_t>& ignore) const {
    QuestionWork work;
    return first_hit(from, to, posed_solids(own, ignore), nullptr, work);
}

namespace {

// The posed solids a vertical segment at (north, east) may meet: a grid of
// cells over north and east, each listing the solids whose reach covers it,
// and the solids that may be met anywhere. Lists are in entity id order.
class Columns {
public:
    explicit Columns(const std::vector<PosedSolid>& posed) : posed_(posed), reach_(posed.size(), -1.0) {
        // Reach about the entity's position: the box radius, over the least
        // stretch of the pose's rotation (its quaternion's length squared
        // within 1 % of 1; otherwise the solid counts as met anywhere).
        std::vector<double>& reach = reach_;
        std::vector<double> sizes;
        for (std::size_t i = 0; i < posed.size(); ++i) {
            const PosedSolid& ps = posed[i];
            if (ps.reach == SolidIndex::Reach::never) {
                reach[i] = 0.0;  // left out below
                continue;
            }
            const auto& q = ps.quat;
            const double s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
            if (ps.reach == SolidIndex::Reach::always || !modest(ps.at) || !(s >= 0.99 && s <= 1.01)) continue;
            const double r = ps.index->radius * 1.03 + 1e-3;
            if (!(r <= 1e9)) continue;
            reach[i] = r;
            sizes.push_back(r);
        }
        // Cells about as wide as most solids.
        if (!sizes.empty()) {
            const auto nth = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() * 9 / 10);
            std::nth_element(sizes.begin(), nth, sizes.end());
            cell_ = std::clamp(2.0 * *nth, 1.0, 1e6);
        }
        for (std::size_t i = 0; i < posed.size(); ++i) {
            const auto id = static_cast<std::uint32_t>(i);
            if (reach[i] < 0.0) {
                anywhere_.push_back(id);
                continue;
            }
            if (posed[i].reach == SolidIndex::Reach::never) continue;  // met nowhere
            const Vec3& at = posed[i].at;
            const std::int64_t n0 = cell_of(at.x - reach[i]), n1 = cell_of(at.x + reach[i]);
            const std::int64_t e0 = cell_of(at.y - reach[i]), e1 = cell_of(at.y + reach[i]);
            if ((n1 - n0 + 1) * (e1 - e0 + 1) > 256) {
                anywhere_.push_back(id);
                continue;
            }
            for (std::int64_t n = n0; n <= n1; ++n)
                for (std::int64_t e = e0; e <= e1; ++e) cells_.push_back({key(n, e), id});
        }
        // By cell, each cell's solids in ascending order.
        std::sort(cells_.begin(), cells_.end());
    }

    // The solids the vertical segment may meet, ascending; null (all of
    // them) for a segment too far out, or not finite. Each solid of the
    // segment's cell is a box test of `work`.
    const std::vector<std::uint32_t>* near(const Vec3& from, const Vec3& to, std::vector<std::uint32_t>& out,
                                           QuestionWork& work) const {
        if (!modest(from) || !modest(to)) return nullptr;
        out.clear();
        const std::uint64_t k = key(cell_of(from.x), cell_of(from.y));
        const auto lo = std::lower_bound(cells_.begin(), cells_.end(), Cell{k, 0});
        const auto hi = std::upper_bound(lo, cells_.end(), Cell{k, std::numeric_limits<std::uint32_t>::max()});
        std::size_t i = 0;
        for (auto it = lo; it != hi; ++it) {
            ++work.boxes;
            work.check();
            // Only the solids whose circle holds the point.
            const Vec3& at = posed_[it->second].at;
            const double r = reach_[it->second];
            if ((from.x - at.x) * (from.x - at.x) + (from.y - at.y) * (from.y - at.y) > r * r) continue;
            while (i < anywhere_.size() && anywhere_[i] < it->second) out.push_back(anywhere_[i++]);
            out.push_back(it->second);
        }
        out.insert(out.end(), anywhere_.begin() + static_cast<std::ptrdiff_t>(i), anywhere_.end());
        return &out;
    }

private:
    std::int64_t cell_of(double v) const { return static_cast<std::int64_t>(std::floor(v / cell_)); }
    static std::uint64_t key(std::int64_t n, std::int64_t e) {
        return (static_cast<std::uint64_t>(n) << 32) ^ (static_cast<std::uint64_t>(e) & 0xFFFFFFFFull);
    }

    using Cell = std::pair<std::uint64_t, std::uint32_t>;  // cell key, solid
    const std::vector<PosedSolid>& posed_;
    std::vector<double> reach_;  // per solid: how far from its position it may be met; -1 anywhere
    double cell_ = 1.0;
    std::vector<Cell> cells_;
    std::vector<std::uint32_t> anywhere_;
};

}  // namespace

// "ignore" and "ignore_own" are read for every question, so a value of the
// wrong kind is refused the same way by each.
void WorldHost::on_query(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const std::set<std::uint32_t> ignore = ignored(e.body);
    const std::uint64_t own = flag_member(e.body, "ignore_own", false) ? p.number : 0;
    if (e.type == "height") return on_height(c, e, own, ignore);
    if (e.type == "raycast") return on_raycast(c, e, own, ignore);
    on_ground(c, e);
}

void WorldHost::on_height(std::uint64_t c, const wp::Envelope& e, std::uint64_t own,
                          const std::set<std::uint32_t>& ignore) {
    const json& body = e.body;
    const json& points = wp::member(body, "points");
    if (!points.is_array()) fail(ErrorCode::bad_message, "height needs points: [[n, e], ...]");
    if (points.size() > kMaxPoints) fail(ErrorCode::limit, "height: at most 1000 points");
    const bool objects = flag_member(body, "objects", false);
    std::vector<PosedSolid> posed;
    std::optional<Columns> columns;
    std::vector<std::uint32_t> near;
    QuestionWork work;  // of all the points together
    if (objects) {
        posed = posed_solids(own, ignore);
        columns.emplace(posed);
    }
    json down = json::array(), kinds = json::array(), ids = json::array();
    for (const json& pt : points) {
        if (!pt.is_array() || pt.size() != 2 || !pt[0].is_number() || !pt[1].is_number())
            fail(ErrorCode::bad_message, "a point is [n, e]");
        const double n = pt[0].get<double>(), east = pt[1].get<double>();
        double v = 0.0;
        if (world_query)
            if (const auto h = world_query->height(n, east)) v = *h;
        if (objects) {
            const Vec3 from{n, east, v - 500.0}, to{n, east, v + 0.05};
            const json hit = first_hit(from, to, posed, columns->near(from, to, near, work), work);
            const bool met = hit["hit"].get<bool>();
            if (met) v = hit["at"][2].get<double>();
            kinds.push_back(met ? hit["kind"] : json("ground"));
            ids.push_back(met ? hit["entity_id"] : json(0u));
        }
        down.push_back(v);
    }
    if (!e.id) return;
    json reply = {{"down", std::move(down)}, {"flat", !world_query}};
    if (objects) {
        reply["kind"] = std::move(kinds);
        reply["entity_id"] = std::move(ids);
    }
    send(c, wp::make_result(*e.id, reply));
}

void WorldHost::on_raycast(std::uint64_t c, const wp::Envelope& e, std::uint64_t own,
                           const std::set<std::uint32_t>& ignore) {
    const json& body = e.body;
    if (body.contains("rays")) {
        const json& rays = body["rays"];
        if (!rays.is_array() || rays.size() > kMaxRays) fail(ErrorCode::bad_message, "rays: up to 64 [[n,e,d], [n,e,d]] pairs");
        json hits = json::array();
        const std::vector<PosedSolid> posed = posed_solids(own, ignore);
        QuestionWork work;  // of all the rays together
        for (const json& ray : rays) {
            if (!ray.is_array() || ray.size() != 2) fail(ErrorCode::bad_message, "a ray is [from, to]");
            const Vec3 to = read_vector(ray[1], "to");
            const Vec3 from = read_vector(ray[0], "from");
            hits.push_back(first_hit(from, to, posed, nullptr, work));
        }
        if (e.id) send(c, wp::make_result(*e.id, {{"hits", std::move(hits)}}));
        return;
    }
    if (!body.contains("from") || !body.contains("to")) fail(ErrorCode::bad_message, "raycast needs from and to: [n, e, d]");
    const Vec3 to = read_vector(body["to"], "to");
    const Vec3 from = read_vector(body["from"], "from");
    const json hit = raycast(from, to, own, ignore);
    if (e.id) send(c, wp::make_result(*e.id, hit));
}

void WorldHost::on_ground(std::uint64_t c, const wp::Envelope& e) {
    const json& body = e.body;
    double n = 0.0, east = 0.0;
    if (const auto at = body.find("at"); at != body.end()) {
        if (!at->is_array() || at->size() < 2 || !finite_number((*at)[0]) || !finite_number((*at)[1]))
            fail(ErrorCode::bad_message, "ground: at needs [n, e]");
        n = (*at)[0].get<double>();
        east = (*at)[1].get<double>();
    } else {
        const json& idv = wp::member(body, "entity_id");
        const std::uint32_t id = idv.is_null() ? 0u : read_u32(idv, "entity_id");
        if (id != 0) {
            const auto it = entities_.find(id);
            if (it == entities_.end()) fail(ErrorCode::unknown_entity, "no entity " + std::to_string(id));
            const EntityState& entity = it->second;
            if (entity.last_pose) {
                n = entity.last_pose->pose.pos.x;
                east = entity.last_pose->pose.pos.y;
            } else if (entity.description.pose) {
                n = entity.description.pose->pos.x;
                east = entity.description.pose->pos.y;
            }
        }
    }
    const double radius = std::clamp(number_member(body, "radius", 2000.0), 50.0, 4000.0);
    std::optional<json> grid;
    if (world_query && world_query->supplies(IWorldQuery::Slot::ground)) grid = world_query->ground(n, east, radius);
    if (!grid) fail(ErrorCode::not_allowed, "this host has no world: the ground is flat (z = 0)");
    if (e.id) send(c, wp::make_result(*e.id, {{"ground", std::move(*grid)}}));
}

}  // namespace kvo::world_host
