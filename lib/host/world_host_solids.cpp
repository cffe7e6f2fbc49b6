// Solids subscriptions: the shapes of the other participants' entities
// around a centre, and the participant's own world solid feed, as one
// numbered stream of "solids" messages.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "host/world_host.hpp"

namespace kvo::world_host {

namespace {

using nlohmann::json;

// Updates between forced ones come at most this often (host seconds).
constexpr double kShapesInterval = 0.05;
// A placement is announced again after this much movement or turn.
constexpr double kMovedM = 0.02;
constexpr double kTurnedRad = 0.005;
// The feed is asked again after this long and this far.
constexpr double kFeedInterval = 0.2;
constexpr double kFeedMovedM = 2.0;

const Vec3 kFarAway{1e18, 1e18, 1e18};

double yaw_of(const wp::Quat& q) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    return std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z));
}

std::uint64_t tag(const json& id) { return id.get<std::uint64_t>() ^ WorldHost::kWorldSolidTag; }

void reset_subscription(WorldHost::Participant& p) {
    p.shapes_placed.clear();
    p.shapes_described.clear();
    p.feed.reset();
    p.feed_request_time = -1e9;
    p.feed_request_centre = {kFarAway.x, kFarAway.y, kFarAway.z};
}

}  // namespace

void WorldHost::on_solids(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const json& body = e.body;
    // Every option is read before anything changes.
    const bool on = flag_member(body, "on", true);
    const json& idv = wp::member(body, "entity_id");
    const std::uint32_t entity = idv.is_null() ? 0u : read_u32(idv, "entity_id");
    const double radius = std::clamp(number_member(body, "radius", 300.0), 1.0, 5000.0);
    const bool world = flag_member(body, "world", false);
    if (entity != 0 && !entities_.contains(entity)) fail(ErrorCode::unknown_entity, "no entity " + std::to_string(entity));

    p.solids_on = on;
    roster_stale_ = true;
    p.solids_entity = entity;
    p.solids_radius = radius;
    reset_subscription(p);
    if (on && world && world_query && world_query->supplies(IWorldQuery::Slot::make_feed))
        p.feed = std::shared_ptr<IWorldFeed>(world_query->make_feed());
    if (e.id) send(c, wp::make_result(*e.id, {{"world", p.feed != nullptr}}));
    if (!on) return;
    send(c, {{"type", "solids"}, {"update", {{"clear", true}, {"seq", ++p.solids_seq}}}});
    send_world_solids(c, p, true);
}

void WorldHost::send_world_solids_all(bool full) {
    refresh_roster();
    for (const std::uint64_t c : solids_subscribers_) {
        // An update sends nothing that changes the roster.
        const auto it = participants_.find(c);
        if (it != participants_.end() && it->second.solids_on) send_world_solids(c, it->second, full);
    }
}

void WorldHost::send_world_solids(std::uint64_t c, Participant& p, bool full) {
    const double t = now();
    if (!full && t - p.shapes_time < kShapesInterval) return;

    Vec3 centre{0.0, 0.0, 0.0};
    if (const auto it = entities_.find(p.solids_entity); it != entities_.end() && it->second.last_pose) {
        const Vec3& pos = it->second.last_pose->pose.pos;
        centre = {pos.x, pos.y, pos.z};
    }

    json shapes = json::array(), add = json::array(), remove = json::array();
    const double r2 = p.solids_radius * p.solids_radius;
    // Walked in id order alongside the entity map: what is placed but no
    // longer in range goes out as "remove".
    auto placed = p.shapes_placed.begin();
    const auto drop_placed_before = [&](std::uint32_t id) {
        while (placed != p.shapes_placed.end() && placed->first < id) {
            remove.push_back(placed->first);
            p.shapes_described.erase(placed->first);
            placed = p.shapes_placed.erase(placed);
        }
    };
    for (const auto& [id, entity] : entities_) {
        if (entity.owner == p.number || entity.description.solid.is_null() || !entity.last_pose) continue;
        const wp::Pose& pose = entity.last_pose->pose;
        const double dn = pose.pos.x - centre.x, de = pose.pos.y - centre.y;
        if (dn * dn + de * de > r2) continue;
        drop_placed_before(id);
        const double yaw = yaw_of(pose.quat);
        bool changed = true;
        if (placed != p.shapes_placed.end() && placed->first == id) {
            const auto& was = placed->second;
            const double dx = pose.pos.x - was[0], dy = pose.pos.y - was[1], dz = pose.pos.z - was[2];
            if (std::sqrt(dx * dx + dy * dy + dz * dz) <= kMovedM)
                changed = std::abs(std::remainder(yaw - was[3], 2.0 * std::numbers::pi)) > kTurnedRad;
        }
        const bool described = p.shapes_described.insert(id).second;
        if (!described && !changed) {
            if (placed != p.shapes_placed.end() && placed->first == id) ++placed;
            continue;
        }
        std::string name = std::to_string(id);
        name.insert(name.begin(), 'e');
        if (described) {
            json shape = entity.description.solid.to_json();
            shape["name"] = name;
            shapes.push_back(std::move(shape));
        }
        if (changed) {
            // Built member by member: a thousand items per update are common.
            json item(json::value_t::object);
            json at(json::value_t::array);
            at.get_ref<json::array_t&>().assign({json(pose.pos.x), json(pose.pos.y), json(pose.pos.z)});
            auto& members = item.get_ref<json::object_t&>();
            members.emplace("at", std::move(at));
            members.emplace("id", id);
            members.emplace("shape", std::move(name));
            members.emplace("yaw", yaw);
            add.push_back(std::move(item));
            const std::array<double, 4> now_placed{pose.pos.x, pose.pos.y, pose.pos.z, yaw};
            if (placed != p.shapes_placed.end() && placed->first == id) placed->second = now_placed;
            else placed = p.shapes_placed.emplace_hint(placed, id, now_placed);
        }
        if (placed != p.shapes_placed.end() && placed->first == id) ++placed;
    }
    // Whatever is left was placed before and is out of range now.
    while (placed != p.shapes_placed.end()) {
        remove.push_back(placed->first);
        p.shapes_described.erase(placed->first);
        placed = p.shapes_placed.erase(placed);
    }

    refresh_solids(c, p, centre, t);

    if (shapes.empty() && add.empty() && remove.empty()) return;
    json update = {{"seq", ++p.solids_seq}};
    if (!shapes.empty()) update["shapes"] = std::move(shapes);
    if (!add.empty()) update["add"] = std::move(add);
    if (!remove.empty()) update["remove"] = std::move(remove);
    send(c, {{"type", "solids"}, {"update", std::move(update)}});
    p.shapes_time = t;
}

void WorldHost::refresh_solids(std::uint64_t c, Participant& p, const Vec3& centre, double t) {
    if (!p.feed) return;
    // The feed may be dropped while its messages go out; keep it for this call.
    const std::shared_ptr<IWorldFeed> feed = p.feed;
    if (feed->supplies(IWorldFeed::Slot::take)) send_solids(c, p, feed->take());
    if (!(t - p.feed_request_time >= kFeedInterval) || !(length(centre - p.feed_request_centre) >= kFeedMovedM))
        return;
    p.feed_request_time = t;
    p.feed_request_centre = centre;
    send_solids(c, p, feed->request(centre, p.solids_radius));
}

void WorldHost::send_solids(std::uint64_t c, Participant& p, std::vector<json> messages) {
    for (json& m : messages) {
        // A feed writes objects only; anything else has nothing to relay.
        if (!m.is_object()) continue;
        // The participant's one clear went out when its subscription started.
        m.erase("clear");
        if (const auto add = m.find("add"); add != m.end() && add->is_structured())
            for (json& item : *add) {
                if (!item.is_object()) continue;
                const auto id = item.find("id");
                item["id"] = id == item.end() ? kWorldSolidTag : tag(*id);
            }
        if (const auto rm = m.find("remove"); rm != m.end()) {
            if (rm->is_structured())
                for (json& id : *rm) id = tag(id);
            else
                *rm = tag(*rm);
        }
        m["seq"] = ++p.solids_seq;
        send(c, {{"type", "solids"}, {"update", std::move(m)}});
    }
}

}  // namespace kvo::world_host
