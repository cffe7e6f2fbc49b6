// Entities and templates: the entity record's helpers, the body sync, and
// "define", "spawn", "update" and "remove". Every change is checked whole
// before the first record, template or body changes.
#include <cmath>
#include <limits>

#include "host/world_host.hpp"

namespace kvo::world_host {

namespace {

using nlohmann::json;

bool finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// A plane of a convex part: an array of exactly four elements.
bool plane_shaped(const json& v) { return v.is_array() && v.size() == 4; }

// The solid's values that the body sync reads, checked before anything
// changes so that the sync cannot fail half-way.
void check_solid(const wp::Entity& d) {
    const json& solid = d.solid;
    if (!solid.is_object()) return;
    if (const auto m = solid.find("mass_kg"); m != solid.end() && !finite_number(*m))
        fail("bad_message", "entity " + d.name + ": mass_kg is a number");
    const auto convexes = solid.find("convexes");
    if (convexes == solid.end() || !convexes->is_array()) return;
    for (const json& part : *convexes) {
        if (!part.is_array()) continue;
        for (const json& plane : part) {
            if (!plane_shaped(plane)) continue;
            for (const json& x : plane)
                if (!finite_number(x)) fail("bad_message", "entity " + d.name + ": a solid plane is four numbers [a, b, c, d]");
        }
    }
}

bool has_convexes(const json& solid) {
    if (!solid.is_object()) return false;
    const auto c = solid.find("convexes");
    return c != solid.end() && c->is_array() && !c->empty();
}

BodyMode body_mode(wp::PhysicsMode mode) {
    switch (mode) {
    case wp::PhysicsMode::server: return BodyMode::simulated;
    case wp::PhysicsMode::owner: return BodyMode::owner_driven;
    default: return BodyMode::static_;
    }
}

// Names of the participant's entities, each with its entity id.
std::map<std::string, std::uint32_t> names_of(const std::map<std::uint32_t, WorldHost::EntityState>& entities,
                                              std::uint64_t owner) {
    std::map<std::string, std::uint32_t> names;
    for (const auto& [id, e] : entities)
        if (e.owner == owner) names.emplace(e.description.name, id);
    return names;
}

}  // namespace

// ---- The record's helpers ----

json WorldHost::entity_json(const EntityState& entity) const {
    json j = wp::write_entity(entity.description);
    j["entity_id"] = entity.entity_id;
    j["owner"] = entity.owner;
    return j;
}

WorldHost::EntityState& WorldHost::owned_entity(const Participant& p, const json& value) {
    if (!value.is_number_integer()) fail("bad_message", "entity_id is a number");
    // The low 32 bits address the entity, whatever the sign or width.
    const auto id = value.is_number_unsigned() ? static_cast<std::uint32_t>(value.get<std::uint64_t>())
                                               : static_cast<std::uint32_t>(value.get<std::int64_t>());
    const auto it = entities_.find(id);
    if (it == entities_.end()) fail("unknown_entity", "no entity " + value.dump());
    if (it->second.owner != p.number) fail("not_owner", "entity " + value.dump() + " belongs to another participant");
    return it->second;
}

Vec3 WorldHost::read_vector(const json& value, const std::string& name) {
    if (!value.is_array() || value.size() != 3) fail("bad_message", name + " must be [n, e, d]");
    double v[3];
    for (std::size_t k = 0; k < 3; ++k) {
        if (!value[k].is_number()) fail("bad_message", name + " must be numbers");
        v[k] = value[k].get<double>();
        if (!std::isfinite(v[k])) fail("bad_message", name + " must be finite");
    }
    return {v[0], v[1], v[2]};
}

void WorldHost::sync_body(EntityState& entity) {
    if (!physics) return;
    if (entity.in_physics) {
        physics->remove(entity.entity_id);
        entity.in_physics = false;
    }
    const wp::Entity& d = entity.description;
    if (!has_convexes(d.solid)) return;

    IBodyPhysics::Body body;
    body.mode = body_mode(entity.physics_mode);
    for (const json& part : d.solid["convexes"]) {
        IBodyPhysics::Body::Convex convex;
        if (part.is_array())
            for (const json& plane : part) {
                // The entity checks refused planes with anything but finite numbers.
                if (!plane_shaped(plane) || !finite_number(plane[0]) || !finite_number(plane[1]) ||
                    !finite_number(plane[2]) || !finite_number(plane[3]))
                    continue;
                convex.push_back({plane[0].get<double>(), plane[1].get<double>(), plane[2].get<double>(),
                                  plane[3].get<double>()});
            }
        body.convexes.push_back(std::move(convex));
    }
    if (const auto m = d.solid.find("mass_kg"); m != d.solid.end() && finite_number(*m)) body.mass_kg = m->get<double>();
    if (d.physics) {
        body.friction = d.physics->friction;
        body.restitution = d.physics->restitution;
        body.vehicle = d.physics->vehicle;
    }
    if (entity.last_pose) body.pose = entity.last_pose->pose;
    else if (d.pose) body.pose = *d.pose;
    physics->add(entity.entity_id, body);
    entity.in_physics = true;
}

// ---- Define ----

void WorldHost::on_define(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const json& name = wp::member(e.body, "template");
    if (!name.is_string() || name.get_ref<const std::string&>().empty())
        fail("bad_message", "define needs template: <name>");
    if (!e.body.contains("entity")) fail("bad_message", "define needs entity: {...}");
    const std::string& key = name.get_ref<const std::string&>();
    if (p.templates.size() >= kMaxTemplates && !p.templates.contains(key))
        fail("limit", std::to_string(kMaxTemplates) + " templates per participant");
    wp::Entity entity = wp::read_entity(e.body["entity"], config_.limits);
    p.templates.insert_or_assign(key, std::move(entity));
    if (e.id) send(c, wp::make_result(*e.id, json::object()));
}

// ---- Spawn ----

void WorldHost::on_spawn(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const json& items = wp::member(e.body, "entities");
    if (!items.is_array() || items.empty()) fail("bad_message", "spawn needs entities: [...]");

    // First pass: read and check everything.
    std::map<std::string, std::uint32_t> names = names_of(entities_, p.number);
    struct New {
        wp::Entity description;
        wp::PhysicsMode mode;
    };
    std::vector<New> made;
    for (const json& item : items) {
        wp::SpawnItem si = wp::read_spawn_item(item, config_.limits);
        wp::Entity d;
        if (si.entity) {
            d = std::move(*si.entity);
        } else {
            const auto t = p.templates.find(si.template_name);
            if (t == p.templates.end()) fail("unknown_template", "no template " + si.template_name);
            d = t->second;
            d.name = si.name;
            if (si.pose) d.pose = si.pose;
        }
        if (!names.emplace(d.name, 0).second) fail("bad_message", "you already have an entity named " + d.name);
        const wp::PhysicsMode mode = d.physics ? d.physics->mode : p.physics_mode;
        if (mode == wp::PhysicsMode::server &&
            !(d.solid.is_object() && d.solid.contains("convexes") && d.solid.contains("mass_kg")))
            fail("bad_message", "entity " + d.name + ": the server moves only a body with a solid of convexes and mass_kg");
        check_solid(d);
        made.push_back({std::move(d), mode});
    }
    const std::uint64_t max = config_.limits.max_entities;
    if (max < entities_.size() + made.size())
        fail("limit", "the session holds at most " + std::to_string(max) + " entities");
    // Ids are never given twice; a counter that would wrap refuses instead.
    if (std::uint64_t{next_entity_id_} + made.size() - 1 > std::numeric_limits<std::uint32_t>::max())
        fail("limit", "no entity ids left in this session");

    // Second pass: create.
    json ids = json::array();
    json announced = json::array();
    for (New& n : made) {
        EntityState s;
        s.entity_id = next_entity_id_++;
        s.owner = p.number;
        s.physics_mode = n.mode;
        s.description = std::move(n.description);
        if (s.description.pose) {
            wp::EntityPose pose;
            pose.id = s.entity_id;
            pose.pose = *s.description.pose;
            pose.joints.assign(wp::joint_count(s.description), 0.0f);
            s.last_pose = std::move(pose);
        }
        EntityState& rec = entities_.emplace(s.entity_id, std::move(s)).first->second;
        sync_body(rec);
        ids.push_back(rec.entity_id);
        announced.push_back(entity_json(rec));
    }
    if (e.id) send(c, wp::make_result(*e.id, {{"entity_ids", std::move(ids)}}));
    broadcast(c, {{"type", "entities"}, {"entities", std::move(announced)}});
    send_world_solids_all(true);
}

// ---- Update ----

void WorldHost::on_update(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const json& items = wp::member(e.body, "entities");
    if (!items.is_array() || items.empty()) fail("bad_message", "update needs entities: [...]");

    struct Change {
        EntityState* record;
        wp::Entity next;
    };
    std::vector<Change> changes;
    std::optional<std::map<std::string, std::uint32_t>> current;  // the sender's names before this update
    std::map<std::string, std::uint32_t> given;                    // new names of earlier items
    for (const json& item : items) {
        if (!item.is_object()) fail("bad_message", "an update item is an object");
        EntityState& rec = owned_entity(p, wp::member(item, "entity_id"));
        json doc = wp::write_entity(rec.description);
        for (const auto& [key, value] : item.items())
            if (key != "entity_id" && key != "owner") doc[key] = value;
        wp::Entity next = wp::read_entity(doc, config_.limits);
        if (next.name != rec.description.name) {
            if (!current) current = names_of(entities_, p.number);
            const auto held = current->find(next.name);
            const auto earlier = given.find(next.name);
            if ((held != current->end() && held->second != rec.entity_id) ||
                (earlier != given.end() && earlier->second != rec.entity_id))
                fail("bad_message", "name " + next.name + " is taken");
            given.emplace(next.name, rec.entity_id);
        }
        check_solid(next);
        changes.push_back({&rec, std::move(next)});
    }

    json announced = json::array();
    for (Change& ch : changes) {
        EntityState& rec = *ch.record;
        const wp::Entity& old = rec.description;
        const wp::Entity& next = ch.next;
        const bool solid_changed = old.solid != next.solid;
        bool rebuild = solid_changed || old.physics.has_value() != next.physics.has_value();
        if (old.physics && next.physics)
            rebuild = rebuild || old.physics->mode != next.physics->mode ||
                      old.physics->friction != next.physics->friction ||
                      old.physics->restitution != next.physics->restitution;
        // The changed shape goes out again with the next world solids.
        if (solid_changed)
            for (auto& [conn, q] : participants_) {
                q.shapes_described.erase(rec.entity_id);
                q.shapes_placed.erase(rec.entity_id);
            }
        if (next.physics) rec.physics_mode = next.physics->mode;
        rec.description = std::move(ch.next);
        if (rec.last_pose) rec.last_pose->joints.resize(wp::joint_count(rec.description), 0.0f);
        // Nodes or wheels may have changed: the table is made again when next needed.
        rec.wheel_joints.clear();
        rec.wheel_joints_built = false;
        if (rebuild) sync_body(rec);
        announced.push_back(entity_json(rec));
    }
    if (e.id) send(c, wp::make_result(*e.id, json::object()));
    broadcast(c, {{"type", "entities"}, {"entities", std::move(announced)}});
    send_world_solids_all(true);
}

// ---- Remove ----

void WorldHost::on_remove(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const json& list = wp::member(e.body, "entity_ids");
    if (!list.is_array()) fail("bad_message", "remove needs entity_ids: [...]");
    std::vector<std::uint32_t> ids;
    ids.reserve(list.size());
    for (const json& v : list) ids.push_back(owned_entity(p, v).entity_id);
    remove_entities(ids, c);
    if (e.id) send(c, wp::make_result(*e.id, json::object()));
}

void WorldHost::remove_entities(const std::vector<std::uint32_t>& ids, std::uint64_t except) {
    if (ids.empty()) return;
    json removed = json::array();
    for (const std::uint32_t id : ids) {
        const auto it = entities_.find(id);
        if (it == entities_.end()) continue;
        if (it->second.in_physics && physics) physics->remove(id);
        entities_.erase(it);
        removed.push_back(id);
        for (auto& [conn, q] : participants_)
            if (q.focus == id) {
                q.focus = 0;
                q.focus_camera.clear();
            }
    }
    broadcast(except, {{"type", "removed"}, {"entity_ids", std::move(removed)}});
    for (auto& [conn, q] : participants_)
        if (q.solids_on) send_world_solids(conn, q, true);
}

}  // namespace kvo::world_host
