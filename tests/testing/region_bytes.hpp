/*
 * Flattens a finished region into named byte strings and compares two such sets, so that a test
 * can tell which part differs. The constructor walks the region in a fixed order; part selects the
 * byte string that put, list and the other helpers then append to, so a part call must come before
 * the fields it covers. expect_same works on the finished maps alone and does not look at the
 * regions again.
 */
#pragma once
// Every field of a finished region as bytes, part by part, and the check
// that two regions are the same, naming the part where they differ.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "map/road_map.hpp"
#include "model/world_patch.hpp"
#include "nature/street_props.hpp"
#include "structures/power_set.hpp"
#include "structures/structure_set.hpp"

namespace zwtest {

// A difference names the part it is in.
class RegionBytes {
public:
    // A null pointer in the region leaves its part present but empty, just as an object without
    // items does. The road raster and deck lines parts are opened inside the null checks, so
    // without roads or structures they are missing altogether, which changes the count of parts.
    explicit RegionBytes(const kvo::WorldPatch& r) {
        part("grid");
        put(r.n0, r.e0, r.step, r.size, r.k);
        list(r.down);
        part("cover");
        list(r.cover);
        list(r.zones);
        part("road lines");
        if (r.roads) {
            for (const kvo::RoadLine& l : r.roads->lines) line(l);
            part("road raster");
            for (const kvo::RoadGrid* g : {&r.roads->fine, &r.roads->coarse}) {
                put(g->north0, g->east0, g->cell, g->size);
                list(g->dist);
                list(g->cls);
                list(g->side);
                list(g->dir);
            }
        }
        part("buildings");
        if (r.buildings) {
            for (const kvo::Building& b : r.buildings->buildings) {
                // The outline's content is written, not its shared pointer, so regions built apart
                // can match; each building needs an outline here.
                footprint(*b.outline);
                put(b.height, b.min_height, b.imported, b.landmark, b.base, b.eaves, b.roof_rise, b.seed, b.kind,
                    b.roof, b.climate_group);
            }
            for (const kvo::BuildingIndexEntry& e : r.buildings->index) put(e.key, e.building);
        }
        part("water");
        if (r.water)
            for (const kvo::Footprint& f : *r.water) footprint(f);
        part("ground");
        if (r.ground)
            for (const kvo::GroundArea& g : *r.ground) {
                footprint(g.footprint);
                put(g.ground_class, g.aux);
            }
        part("structures");
        if (r.structures) {
            for (const kvo::Structure& s : r.structures->structures) {
                put(s.id, s.x, s.y, s.z, s.radius, s.height);
                for (const auto& hull : s.hulls)
                    for (const kvo::HullPlane& p : hull) put(p.nx, p.ny, p.nz, p.d, p.joined);
                for (const kvo::MeshVertex& v : s.vertices)
                    put(v.position.x, v.position.y, v.position.z, v.normal.x, v.normal.y, v.normal.z, v.u, v.v,
                        v.layer, v.material);
                list(s.indices);
            }
            part("deck lines");
            for (const kvo::DeckLine& d : r.structures->deck_lines) {
                line(d.line);
                list(d.heights);
                put(d.ramp);
            }
        }
        part("power");
        if (r.power)
            for (const kvo::PowerItem& p : r.power->items) {
                put(p.id, p.x, p.y, p.z, p.radius, p.height);
                for (const kvo::PowerSegment& g : p.segments)
                    put(g.kind, g.a.x, g.a.y, g.a.z, g.b.x, g.b.y, g.b.z, g.radius);
            }
        part("street props");
        if (r.props) {
            for (const kvo::StreetProp& p : r.props->props)
                put(p.type, p.variant, p.north, p.east, p.down, p.yaw, p.variation, p.size);
            for (const auto& [key, at] : r.props->buckets) put(key, at);
        }
        part("stations and platforms");
        for (const auto& s : r.stations) put(s[0], s[1]);
        for (const auto& p : r.platforms) list(p);
    }

    std::map<std::string, std::vector<std::uint8_t>> parts;

private:
    // The pointer stays valid as more parts are added, since std::map does not move its elements.
    void part(const char* name) { at_ = &parts[name]; }
    // Copies the bytes of each argument as they lie in memory, so floats compare by bits: 0.0 and
    // -0.0 differ. Padding inside a struct would count too, hence the fields are passed one by
    // one.
    template <class... T>
    void put(const T&... v) {
        (raw(&v, sizeof v), ...);
    }
    template <class T>
    void list(const std::vector<T>& v) {
        static_assert(std::is_arithmetic_v<T>);
        // The length goes first, so values cannot shift between neighbouring lists unseen: {1},
        // {2, 3} and {1, 2}, {3} give different bytes.
        put(v.size());
        raw(v.data(), v.size() * sizeof(T));
    }
    void raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        at_->insert(at_->end(), b, b + n);
    }
    void line(const kvo::RoadLine& l) {
        put(l.road_class, l.width, l.lanes, l.oneway, l.bridge_layer, l.track_kind);
        list(l.points);
    }
    void footprint(const kvo::Footprint& f) {
        put(f.rings.size(), f.min_x, f.max_x, f.min_y, f.max_y);
        for (const auto& ring : f.rings) list(ring);
    }
    std::vector<std::uint8_t>* at_ = nullptr;
};

inline void expect_same(const RegionBytes& a, const RegionBytes& b) {
    // With equal counts, finding each name of a in b proves that both hold the same parts.
    ASSERT_EQ(a.parts.size(), b.parts.size());
    for (const auto& [name, bytes] : a.parts) {
        const auto it = b.parts.find(name);
        ASSERT_NE(it, b.parts.end()) << name;
        // EXPECT lets the loop go on to report every part that differs, and the plain bool keeps
        // the message to sizes instead of whole byte vectors.
        EXPECT_TRUE(bytes == it->second) << "the " << name << " differ (" << bytes.size() << " and "
                                         << it->second.size() << " bytes)";
    }
}

}  // namespace zwtest
