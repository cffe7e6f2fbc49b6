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
// changes so that the sync cannot fail half-way. Returns the planes of its
// convex parts, the body's and the world questions' work.
std::uint64_t check_solid(const wp::Solid& solid, const std::string& name) {
    if (!solid.is_object()) return 0;
    if (solid.contains("mass_kg") && !finite_number(solid.member("mass_kg")))
        fail(ErrorCode::bad_message, "entity " + name + ": mass_kg is a number");
    if (!solid.has_convex_list()) return 0;
    std::uint64_t all = 0;
    for (std::size_t k = 0; k < solid.part_count(); ++k) {
        const wp::Solid::Part part = solid.part(k);
        if (!part.list) continue;
        // Element by element, so that the first fault in the part is the one told.
        std::size_t planes = 0;
        const auto bad_plane = [&] { fail(ErrorCode::bad_message, "entity " + name + ": a solid plane is four numbers [a, b, c, d]"); };
        part.each(
            [&](const Plane& p) {
                if (!std::isfinite(p.nx) || !std::isfinite(p.ny) || !std::isfinite(p.nz) || !std::isfinite(p.d)) bad_plane();
                if (++planes > WorldHost::kMaxConvexPlanes)
                    fail(ErrorCode::limit, "entity " + name + ": a convex part has at most " +
                                              std::to_string(WorldHost::kMaxConvexPlanes) + " planes");
            },
            [&](const json& other) {
                if (plane_shaped(other)) bad_plane();
            });
        all += planes;
    }
    return all;
}

// Every question and the physics pay for the planes of all solids: a
// session holds a bounded number of them.
void check_session_planes(std::uint64_t planes) {
    if (planes > wp::max_session_planes)
        fail(ErrorCode::limit, "the session holds at most " + std::to_string(wp::max_session_planes) + " solid planes");
}

bool has_convexes(const wp::Solid& solid) { return solid.has_convex_list() && solid.part_count() > 0; }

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
    if (!value.is_number_integer()) fail(ErrorCode::bad_message, "entity_id is a number");
    // The low 32 bits address the entity, whatever the sign or width.
    const auto id = value.is_number_unsigned() ? static_cast<std::uint32_t>(value.get<std::uint64_t>())
                                               : static_cast<std::uint32_t>(value.get<std::int64_t>());
    const auto it = entities_.find(id);
    if (it == entities_.end()) fail(ErrorCode::unknown_entity, "no entity " + value.dump());
    if (it->second.owner != p.number) fail(ErrorCode::not_owner, "entity " + value.dump() + " belongs to another participant");
    return it->second;
}

Vec3 WorldHost::read_vector(const json& value, const std::string& name) {
    if (!value.is_array() || value.size() != 3) fail(ErrorCode::bad_message, name + " must be [n, e, d]");
    double v[3];
    for (std::size_t k = 0; k < 3; ++k) {
        if (!value[k].is_number()) fail(ErrorCode::bad_message, name + " must be numbers");
        v[k] = value[k].get<double>();
        if (!std::isfinite(v[k])) fail(ErrorCode::bad_message, name + " must be finite");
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
    body.convexes.reserve(d.solid.part_count());
    for (std::size_t k = 0; k < d.solid.part_count(); ++k) {
        const wp::Solid::Part part = d.solid.part(k);
        IBodyPhysics::Body::Convex& convex = body.convexes.emplace_back();
        convex.reserve(part.planes.size());
        // The entity checks refused planes with anything but finite numbers.
        for (const Plane& p : part.planes)
            if (std::isfinite(p.nx) && std::isfinite(p.ny) && std::isfinite(p.nz) && std::isfinite(p.d)) convex.push_back(p);
    }
    if (const json& m = d.solid.member("mass_kg"); finite_number(m)) body.mass_kg = m.get<double>();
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
        fail(ErrorCode::bad_message, "define needs template: <name>");
    if (!e.body.contains("entity")) fail(ErrorCode::bad_message, "define needs entity: {...}");
    const std::string& key = name.get_ref<const std::string&>();
    if (p.templates.size() >= kMaxTemplates && !p.templates.contains(key))
        fail(ErrorCode::limit, std::to_string(kMaxTemplates) + " templates per participant");
    wp::Entity entity = wp::read_entity(e.body["entity"], config_.limits);
    p.templates.insert_or_assign(key, std::move(entity));
    if (e.id) send(c, wp::make_result(*e.id, json::object()));
}

// ---- Spawn ----

void WorldHost::on_spawn(std::uint64_t c, Participant& p, const wp::Envelope& e) {
    const json& items = wp::member(e.body, "entities");
    if (!items.is_array() || items.empty()) fail(ErrorCode::bad_message, "spawn needs entities: [...]");

    // First pass: read and check everything. A template copy is only
    // pointed at here, so a refused spawn makes no copy at all.
    std::map<std::string, std::uint32_t> names = names_of(entities_, p.number);
    struct New {
        std::optional<wp::Entity> description;  // a whole description; else a copy of `from`
        const wp::Entity* from = nullptr;
        std::string name;  // the copy's name
        std::optional<wp::Pose> pose;  // the copy's pose, when the item gives one
        wp::PhysicsMode mode;
        std::uint64_t planes = 0;
    };
    // A spawn past the session limit is refused once its items are checked;
    // they are read then, but not kept.
    const std::uint64_t max = config_.limits.max_entities;
    const bool over = max < entities_.size() + items.size();
    std::vector<New> made;
    if (!over) made.reserve(items.size());
    std::map<const wp::Entity*, std::uint64_t> checked;  // templates whose solid passed, with its planes
    std::uint64_t planes = solid_planes_;                 // the session's with the new ones
    for (const json& item : items) {
        wp::SpawnItem si = wp::read_spawn_item(item, config_.limits);
        New n;
        const wp::Entity* d = nullptr;
        if (si.entity) {
            n.description = std::move(si.entity);
            d = &*n.description;
        } else {
            const auto t = p.templates.find(si.template_name);
            if (t == p.templates.end()) fail(ErrorCode::unknown_template, "no template " + si.template_name);
            n.from = d = &t->second;
            n.name = std::move(si.name);
            n.pose = si.pose;
        }
        const std::string& name = n.from ? n.name : d->name;
        if (!names.emplace(name, 0).second) fail(ErrorCode::bad_message, "you already have an entity named " + name);
        n.mode = d->physics ? d->physics->mode : p.physics_mode;
        if (n.mode == wp::PhysicsMode::server &&
            !(d->solid.is_object() && d->solid.contains("convexes") && d->solid.contains("mass_kg")))
            fail(ErrorCode::bad_message, "entity " + name + ": the server moves only a body with a solid of convexes and mass_kg");
        // A template's solid is the same for all its copies: checked once.
        if (!n.from) {
            n.planes = check_solid(d->solid, name);
        } else {
            const auto [at, fresh] = checked.try_emplace(n.from, 0);
            if (fresh) at->second = check_solid(d->solid, name);
            n.planes = at->second;
        }
        planes += n.planes;
        if (!over) made.push_back(std::move(n));
    }
    if (over) fail(ErrorCode::limit, "the session holds at most " + std::to_string(max) + " entities");
    check_session_planes(planes);
    // Ids are never given twice; a counter that would wrap refuses instead.
    if (std::uint64_t{next_entity_id_} + made.size() - 1 > std::numeric_limits<std::uint32_t>::max())
        fail(ErrorCode::limit, "no entity ids left in this session");

    // Second pass: create.
    json ids = json::array();
    json announced = json::array();
    for (New& n : made) {
        EntityState s;
        s.entity_id = next_entity_id_++;
        s.owner = p.number;
        s.physics_mode = n.mode;
        s.solid_planes = n.planes;
        if (n.from) {
            s.description = *n.from;
            s.description.name = std::move(n.name);
            if (n.pose) s.description.pose = n.pose;
        } else {
            s.description = std::move(*n.description);
        }
        s.joints = wp::joint_count(s.description);
        if (s.description.pose) {
            wp::EntityPose pose;
            pose.id = s.entity_id;
            pose.pose = *s.description.pose;
            pose.joints.assign(s.joints, 0.0f);
            s.last_pose = std::move(pose);
        }
        EntityState& rec = entities_.emplace(s.entity_id, std::move(s)).first->second;
        entity_at_[rec.entity_id] = &rec;
        solid_planes_ += rec.solid_planes;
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
    if (!items.is_array() || items.empty()) fail(ErrorCode::bad_message, "update needs entities: [...]");

    // First pass: every item is read over its entity's description as it is
    // before this message, holding only what the item itself names.
    struct Changed {
        EntityState* record;
        wp::EntityChangeReader reader;
        wp::EntityChange last;  // the change of the last item naming the entity
        std::uint64_t planes = 0;  // of the solid it ends with
    };
    std::vector<Changed> changed;                    // one per entity, in the order of its first item
    std::map<std::uint32_t, std::size_t> slot;       // entity id -> its place in `changed`
    std::optional<std::map<std::string, std::uint32_t>> current;  // the sender's names before this update
    std::map<std::string, std::uint32_t> given;                    // new names of earlier items
    for (const json& item : items) {
        if (!item.is_object()) fail(ErrorCode::bad_message, "an update item is an object");
        EntityState& rec = owned_entity(p, wp::member(item, "entity_id"));
        auto [at, fresh] = slot.try_emplace(rec.entity_id, changed.size());
        if (fresh) changed.push_back({&rec, wp::EntityChangeReader(rec.description, config_.limits), {}});
        Changed& ch = changed[at->second];
        wp::EntityChange next = ch.reader.read(item);
        if (next.name && *next.name != rec.description.name) {
            if (!current) current = names_of(entities_, p.number);
            const auto held = current->find(*next.name);
            const auto earlier = given.find(*next.name);
            if ((held != current->end() && held->second != rec.entity_id) ||
                (earlier != given.end() && earlier->second != rec.entity_id))
                fail(ErrorCode::bad_message, "name " + *next.name + " is taken");
            given.emplace(*next.name, rec.entity_id);
        }
        // The solid kept passed when it was given.
        ch.planes = next.solid ? check_solid(*next.solid, next.name ? *next.name : rec.description.name)
                               : rec.solid_planes;
        ch.last = std::move(next);
    }
    std::uint64_t planes = solid_planes_;
    for (const Changed& ch : changed) planes = planes - ch.record->solid_planes + ch.planes;
    check_session_planes(planes);

    // Second pass: each entity takes the change of its last item (each item
    // replaces the members it names in the description as it was, so the
    // last one decides) and is announced once.
    json announced = json::array();
    for (Changed& ch : changed) {
        EntityState& rec = *ch.record;
        wp::EntityChange& next = ch.last;
        const wp::Entity& old = rec.description;
        const bool solid_changed = next.solid && *next.solid != old.solid;
        const std::optional<wp::Physics>& old_physics = old.physics;
        const std::optional<wp::Physics>& new_physics = next.physics ? *next.physics : old.physics;
        bool rebuild = solid_changed || old_physics.has_value() != new_physics.has_value();
        if (old_physics && new_physics)
            rebuild = rebuild || old_physics->mode != new_physics->mode ||
                      old_physics->friction != new_physics->friction ||
                      old_physics->restitution != new_physics->restitution;
        // The changed shape goes out again with the next world solids, and
        // the world questions index it again.
        if (solid_changed) {
            for (auto& [conn, q] : participants_) {
                q.shapes_described.erase(rec.entity_id);
                q.shapes_placed.erase(rec.entity_id);
            }
            rec.solid_index.reset();
        }
        wp::apply_entity_change(rec.description, std::move(next));
        rec.joints = wp::joint_count(rec.description);
        solid_planes_ = solid_planes_ - rec.solid_planes + ch.planes;
        rec.solid_planes = ch.planes;
        if (rec.description.physics) rec.physics_mode = rec.description.physics->mode;
        if (rec.last_pose) rec.last_pose->joints.resize(rec.joints, 0.0f);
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
    if (!list.is_array()) fail(ErrorCode::bad_message, "remove needs entity_ids: [...]");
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
        solid_planes_ -= it->second.solid_planes;
        entity_at_.erase(it->first);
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
