#include "nature/solid_sources.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "nature/solid_feed.hpp"
#include "nature/solid_shapes.hpp"
#include "nature/tree_document.hpp"

namespace kvo {

using nlohmann::json;

namespace {

// Beyond this distance from the region origin no region has anything to find.
constexpr double kFarOff = 1e8;

}  // namespace

Terrain empty_terrain() {
    // The constructor refuses a grid without nodes; the empty terrain is the
    // smallest grid emptied afterwards, which samples as flat ground at 0.
    Terrain t(0.0, 0.0, 1.0, 2, std::vector<double>(4, 0.0));
    t.size = 0;
    t.down.clear();
    t.down.shrink_to_fit();
    t.min = 0.0;
    return t;
}

bool solid_centre_usable(const Vec3& c, double radius) {
    return std::isfinite(c.x) && std::isfinite(c.y) && std::abs(c.x) <= kFarOff && std::abs(c.y) <= kFarOff &&
           std::isfinite(radius);
}

void SolidSourceSet::set_data(const std::shared_ptr<const WorldPatch>& patch) {
    forest.set_data(patch);
    houses.set_data(patch);
    buildings.set_data(patch);
    power.set_data(patch ? patch->power : nullptr);
    structures.set_data(patch ? patch->structures : nullptr);
    props.set_data(patch ? patch->props : nullptr);
    rocks.set_data(patch);
}

std::array<ISolidSource*, 7> SolidSourceSet::sources() {
    return {&forest, &houses, &buildings, &power, &structures, &props, &rocks};
}

std::array<const ISolidSource*, 7> SolidSourceSet::sources() const {
    return {&forest, &houses, &buildings, &power, &structures, &props, &rocks};
}

std::array<std::uint64_t, 7> SolidSourceSet::generations() const {
    std::array<std::uint64_t, 7> out{};
    const auto all = sources();
    for (std::size_t k = 0; k < all.size(); ++k) out[k] = all[k]->generation();
    return out;
}

SolidSources::SolidSources() : SolidSourceSet(empty_terrain()) {}

void SolidSources::set_patch(std::shared_ptr<const WorldPatch> patch) {
    // Built first: an inconsistent grid throws before anything changes.
    Terrain t = patch && patch->size > 1 ? Terrain(patch->n0, patch->e0, patch->step, patch->size, patch->down)
                                         : empty_terrain();
    terrain = std::move(t);
    memo_.valid = false;
    set_data(patch);
}

void SolidSources::set_detail(std::int32_t level) {
    if (level == forest.level) return;
    forest.set_detail(level);
    clear();
}

void SolidSources::set_built(bool on) {
    built = on ? 1 : 0;
    memo_.valid = false;
    houses.set_enabled(on);
    buildings.set_enabled(on);
    structures.set_enabled(on);
    props.set_enabled(on);
}

void SolidSources::clear() {
    sent.clear();
    shapes_sent.clear();
    clear_pending = 1;
    memo_.valid = false;
}

bool SolidSources::update_unchanged(const Vec3& centre, double radius, bool usable, std::vector<std::string>& out) {
    if (!memo_.valid || memo_.usable != usable || clear_pending || memo_.generations != generations() ||
        memo_.level != forest.level || memo_.library != static_cast<const void*>(forest.library.data()))
        return false;
    for (const std::string& key : memo_.keys) {
        const auto it = shapes_sent.find(key);
        if (it == shapes_sent.end() || !it->second) return false;
    }
    // Every object of the memo must be held exactly as noted; the others go
    // by the removal rule.
    std::vector<std::uint64_t> gone;
    auto m = memo_.current.begin();
    for (const auto& [id, e] : sent) {
        if (m != memo_.current.end() && m->first < id) return false;  // not held: it would be sent again
        if (m != memo_.current.end() && m->first == id) {
            const FeedEntry& f = m->second;
            if (!(f.hash == e.hash && f.north == e.north && f.east == e.east && f.radius == e.radius)) return false;
            ++m;
            continue;
        }
        const double edge = std::hypot(e.north - centre.x, e.east - centre.y) - e.radius;
        if (std::isnan(edge)) continue;
        if (radius - kFeedKeepInside <= edge && edge <= radius + kFeedKeepOutside) continue;
        gone.push_back(id);
    }
    if (m != memo_.current.end()) return false;
    json removes = json::array();
    for (std::uint64_t id : gone) removes.push_back(id);
    std::uint64_t next_seq = seq;
    out = feed_messages(next_seq, false, json::array(), {}, std::move(removes));
    for (std::uint64_t id : gone) sent.erase(id);
    seq = next_seq;
    return true;
}

std::vector<SolidObject> SolidSources::collect() const {
    std::vector<SolidObject> out;
    if (off_map_) return out;
    const ISolidSource* five[] = {&houses, &buildings, &structures, &props, &rocks};
    std::size_t n = 0;
    for (const ISolidSource* s : five) n += s->solids().size();
    out.reserve(n);
    for (const ISolidSource* s : five) out.insert(out.end(), s->solids().begin(), s->solids().end());
    return out;
}

std::vector<std::string> SolidSources::update(const Vec3& centre, double radius) {
    // A damaged or far-off centre finds nothing: the sources are not asked to
    // search an unbounded range, and what the receiver holds goes by the
    // usual removal rule.
    const bool usable = solid_centre_usable(centre, radius);
    if (usable) {
        forest.update(centre, terrain, radius);
        houses.update(centre, terrain, radius);
        buildings.update(centre, terrain, radius);
        power.update(centre, terrain, radius);
        structures.update(centre, terrain, radius);
        props.update(centre, terrain, radius);
        rocks.update(centre, terrain, radius);
    }
    off_map_ = usable ? 0 : 1;
    {
        std::vector<std::string> out;
        if (update_unchanged(centre, radius, usable, out)) return out;
    }

    // The feed state changes only once every message is made.
    json shapes = json::array();
    std::vector<json> adds;
    std::map<std::uint64_t, FeedEntry> current;
    std::set<std::string> new_keys;
    std::set<std::string> keys;  // every shape key an item names
    std::string last_key;
    std::size_t noted = 0;
    FeedContext ctx{*this, adds, current};
    const auto is_new = [&](const std::string& key) {
        const auto it = shapes_sent.find(key);
        if (it != shapes_sent.end() && it->second) return false;
        return new_keys.insert(key).second;
    };

    if (usable) {
        // Trees: instances of the forest's models.
        const TreeModel* lib = forest.library.data();
        for (const TreeInstance& t : forest.trees) {
            if (!t.model) continue;
            const std::string key = tree_shape_key(forest.level, t.kind, t.model - lib);
            if (is_new(key)) shapes.push_back(tree_json(*t.model, key));
            if (key != last_key) {
                keys.insert(key);
                last_key = key;
            }
            ++noted;
            const std::uint64_t id = tree_solid_id(t.i, t.j);
            json item = json::object();
            item["id"] = id;
            item["shape"] = key;
            item["at"] = json::array({feed_r4(t.north), feed_r4(t.east), feed_r4(t.base)});
            item["yaw"] = feed_r4(-std::atan2(t.sin_yaw, t.cos_yaw));
            item["scale"] = json::array({feed_r4(t.hscale), feed_r4(t.vscale)});
            note_item(ctx, id, std::move(item), t.north, t.east, t.radius);
        }
        // Solids that carry their own parts.
        for (const ISolidSource* src : {static_cast<const ISolidSource*>(&houses),
                                        static_cast<const ISolidSource*>(&buildings),
                                        static_cast<const ISolidSource*>(&structures),
                                        static_cast<const ISolidSource*>(&props)})
            for (const SolidObject& s : src->solids()) {
                solid_item_json(ctx, s);
                ++noted;
            }
        // Rocks: instances of the rock library's models.
        const std::size_t nr = std::min({rocks.rocks.size(), rocks.ids.size(), rocks.solids().size()});
        for (std::size_t i = 0; i < nr; ++i) {
            const Rock& r = rocks.rocks[i];
            const std::string key = rock_shape_key(r.variant);
            if (is_new(key)) shapes.push_back(rock_shape_json(r.variant));
            keys.insert(key);
            ++noted;
            json item = json::object();
            item["id"] = rocks.ids[i];
            item["shape"] = key;
            item["at"] = json::array({feed_r4(-r.z), feed_r4(r.x), feed_r4(-r.y)});
            item["yaw"] = feed_r4(r.yaw);
            item["scale"] = json::array({feed_r4(r.hscale), feed_r4(r.vscale)});
            note_item(ctx, rocks.ids[i], std::move(item), -r.z, r.x, rocks.solids()[i].radius);
        }
        // Pylons, with their own capsules.
        for (const SolidObject& s : power.solids()) {
            note_item(ctx, s.id, power_item_json(s), s.x, s.y, s.radius);
            ++noted;
        }
    }

    // Vanished objects go, except those in the keep band around the reach
    // (and those whose distance is not a number).
    json removes = json::array();
    std::vector<std::uint64_t> gone;
    for (const auto& [id, e] : sent) {
        if (current.count(id)) continue;
        const double edge = std::hypot(e.north - centre.x, e.east - centre.y) - e.radius;
        if (std::isnan(edge)) continue;
        if (radius - kFeedKeepInside <= edge && edge <= radius + kFeedKeepOutside) continue;
        removes.push_back(id);
        gone.push_back(id);
    }

    std::uint64_t next_seq = seq;
    std::vector<std::string> out =
        feed_messages(next_seq, clear_pending != 0, std::move(shapes), std::move(adds), std::move(removes));

    for (std::uint64_t id : gone) sent.erase(id);
    for (auto& [id, e] : current) sent.insert_or_assign(id, e);
    for (const std::string& k : new_keys) shapes_sent[k] = 1;
    if (!out.empty()) clear_pending = 0;
    seq = next_seq;

    // Two objects under one id make the items depend on what was sent in
    // between: such an update is always made in full.
    memo_.valid = noted == current.size();
    memo_.usable = usable;
    memo_.generations = generations();
    memo_.level = forest.level;
    memo_.library = forest.library.data();
    memo_.current.assign(current.begin(), current.end());
    memo_.keys.assign(keys.begin(), keys.end());
    return out;
}

}  // namespace kvo
