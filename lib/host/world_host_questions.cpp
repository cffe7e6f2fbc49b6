// World questions of the participants: "height", "raycast" and "ground",
// answered from the world query (or flat ground at down 0 without one), with
// the solids of the session's posed entities added to every ray.
#include <algorithm>
#include <cmath>

#include "host/world_host.hpp"
#include "service/world_query.hpp"

namespace kvo::world_host {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxPoints = 1000;
constexpr std::size_t kMaxRays = 64;

json vec_json(const Vec3& v) { return json::array({v.x, v.y, v.z}); }

Vec3 vec_of(const wp::Vec3& v) { return {v[0], v[1], v[2]}; }

// The entry of the segment p0 + t d (t in 0…1) into one convex part, in the
// body frame: the fraction and the plane normal it enters through; none
// when the segment misses the part.
struct PartHit {
    double t = 0.0;
    Vec3 normal;
};

std::optional<PartHit> enter_part(const json& part, const Vec3& p0, const Vec3& d) {
    double enter = 0.0, leave = 1.0;
    Vec3 normal = -d;
    for (const json& plane : part) {
        if (!plane.is_array() || plane.size() != 4) continue;
        const Vec3 n{plane[0].get<double>(), plane[1].get<double>(), plane[2].get<double>()};
        const double k = plane[3].get<double>();
        const double den = dot(n, d);
        const double dist = k - dot(n, p0);
        if (std::abs(den) < 1e-12) {
            if (dist < 0.0) return std::nullopt;  // parallel and outside
            continue;
        }
        const double t = dist / den;
        if (den < 0.0) {
            if (t > enter) {
                enter = t;
                normal = n;
            }
        } else {
            leave = std::min(leave, t);
        }
        if (enter > leave) return std::nullopt;
    }
    return PartHit{enter, normal};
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

}  // namespace

json WorldHost::raycast(const Vec3& from, const Vec3& to, std::uint64_t own,
                        const std::set<std::uint32_t>& ignore) const {
    std::optional<RayHit> best;
    if (world_query) best = world_query->raycast(from, to);
    else best = world_service::flat_raycast(from, to);

    const EntityState* hit_entity = nullptr;
    for (const auto& [id, entity] : entities_) {
        const json& solid = entity.description.solid;
        if (solid.is_null() || !entity.last_pose || ignore.contains(id)) continue;
        if (own != 0 && entity.owner == own) continue;
        if (!solid.is_object()) continue;
        const auto convexes = solid.find("convexes");
        if (convexes == solid.end() || !convexes->is_array()) continue;

        const wp::Pose& pose = entity.last_pose->pose;
        const Vec3 at = vec_of(pose.pos);
        const Vec3 p0 = rotate(pose.quat, from - at, true);
        const Vec3 d = rotate(pose.quat, to - at, true) - p0;
        std::optional<PartHit> first;
        for (const json& part : *convexes) {
            if (!part.is_array()) continue;
            const auto h = enter_part(part, p0, d);
            if (h && (!first || h->t < first->t)) first = h;
        }
        // The world wins a tie, and so does the lower entity id.
        if (!first || (best && !(first->t < best->fraction))) continue;
        const double len = length(first->normal);
        const Vec3 body_normal = len > 0.0 ? first->normal * (1.0 / len) : Vec3{0.0, 0.0, -1.0};
        RayHit h;
        h.fraction = first->t;
        h.point = from + first->t * (to - from);
        h.normal = rotate(pose.quat, body_normal, false);
        h.kind = "entity";
        best = std::move(h);
        hit_entity = &entity;
    }

    if (!best) return {{"hit", false}};
    json out = {{"hit", true},
                {"at", vec_json(best->point)},
                {"normal", vec_json(best->normal)},
                {"kind", best->kind},
                {"distance", length(to - from) * best->fraction},
                {"entity_id", hit_entity ? hit_entity->entity_id : 0u}};
    if (hit_entity) {
        out["owner"] = hit_entity->owner;
        const json& solid = hit_entity->description.solid;
        if (const auto m = solid.find("mass_kg"); m != solid.end()) out["mass_kg"] = *m;
    }
    return out;
}

void WorldHost::on_query(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const json& body = e.body;
    const std::set<std::uint32_t> ignore = ignored(body);
    const std::uint64_t own = body.value("ignore_own", false) ? p.number : 0;

    if (e.type == "height") {
        const json& points = wp::member(body, "points");
        if (!points.is_array()) fail("bad_message", "height needs points: [[n, e], ...]");
        if (points.size() > kMaxPoints) fail("limit", "height: at most 1000 points");
        const bool objects = body.value("objects", false);
        json down = json::array(), kinds = json::array(), ids = json::array();
        for (const json& pt : points) {
            if (!pt.is_array() || pt.size() != 2 || !pt[0].is_number() || !pt[1].is_number())
                fail("bad_message", "a point is [n, e]");
            const double n = pt[0].get<double>(), east = pt[1].get<double>();
            double v = 0.0;
            if (world_query)
                if (const auto h = world_query->height(n, east)) v = *h;
            if (objects) {
                const json hit = raycast({n, east, v - 500.0}, {n, east, v + 0.05}, own, ignore);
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
        return;
    }

    if (e.type == "raycast") {
        if (body.contains("rays")) {
            const json& rays = body["rays"];
            if (!rays.is_array() || rays.size() > kMaxRays) fail("bad_message", "rays: up to 64 [[n,e,d], [n,e,d]] pairs");
            json hits = json::array();
            for (const json& ray : rays) {
                if (!ray.is_array() || ray.size() != 2) fail("bad_message", "a ray is [from, to]");
                const Vec3 to = read_vector(ray[1], "to");
                const Vec3 from = read_vector(ray[0], "from");
                hits.push_back(raycast(from, to, own, ignore));
            }
            if (e.id) send(c, wp::make_result(*e.id, {{"hits", std::move(hits)}}));
            return;
        }
        if (!body.contains("from") || !body.contains("to")) fail("bad_message", "raycast needs from and to: [n, e, d]");
        const Vec3 to = read_vector(body["to"], "to");
        const Vec3 from = read_vector(body["from"], "from");
        const json hit = raycast(from, to, own, ignore);
        if (e.id) send(c, wp::make_result(*e.id, hit));
        return;
    }

    // "ground"
    double n = 0.0, east = 0.0;
    if (const auto at = body.find("at"); at != body.end()) {
        if (!at->is_array() || at->size() < 2 || !finite_number((*at)[0]) || !finite_number((*at)[1]))
            fail("bad_message", "ground: at needs [n, e]");
        n = (*at)[0].get<double>();
        east = (*at)[1].get<double>();
    } else {
        const json& idv = wp::member(body, "entity_id");
        const std::uint32_t id = idv.is_null() ? 0u : read_u32(idv, "entity_id");
        if (id != 0) {
            const auto it = entities_.find(id);
            if (it == entities_.end()) fail("unknown_entity", "no entity " + std::to_string(id));
            const EntityState& entity = it->second;
            if (entity.last_pose) {
                n = entity.last_pose->pose.pos[0];
                east = entity.last_pose->pose.pos[1];
            } else if (entity.description.pose) {
                n = entity.description.pose->pos[0];
                east = entity.description.pose->pos[1];
            }
        }
    }
    const double radius = std::clamp(body.value("radius", 2000.0), 50.0, 4000.0);
    std::optional<json> grid;
    if (world_query && world_query->supplies(IWorldQuery::Slot::ground)) grid = world_query->ground(n, east, radius);
    if (!grid) fail("not_allowed", "this host has no world: the ground is flat (z = 0)");
    if (e.id) send(c, wp::make_result(*e.id, {{"ground", std::move(*grid)}}));
}

}  // namespace kvo::world_host
