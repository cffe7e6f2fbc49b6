// The map stages over a synthetic city: the same region for every thread
// count and for every order of the features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "loader/map_raster.hpp"
#include "loader/map_stages.hpp"
#include "testing/synthetic_city.hpp"
#include "map/road_map.hpp"
#include "nature/street_props.hpp"
#include "structures/structure_set.hpp"

namespace {

// Every field of a finished region as bytes, part by part, so that a
// difference names the part it is in.
class RegionBytes {
public:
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
    void part(const char* name) { at_ = &parts[name]; }
    template <class... T>
    void put(const T&... v) {
        (raw(&v, sizeof v), ...);
    }
    template <class T>
    void list(const std::vector<T>& v) {
        static_assert(std::is_arithmetic_v<T>);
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

void expect_same(const RegionBytes& a, const RegionBytes& b) {
    ASSERT_EQ(a.parts.size(), b.parts.size());
    for (const auto& [name, bytes] : a.parts) {
        const auto it = b.parts.find(name);
        ASSERT_NE(it, b.parts.end()) << name;
        EXPECT_TRUE(bytes == it->second) << "the " << name << " differ (" << bytes.size() << " and "
                                         << it->second.size() << " bytes)";
    }
}

// A smaller city than the benchmark's, with every kind of content.
zwtest::CityOptions test_city() {
    zwtest::CityOptions o;
    o.nodes = 193;
    o.centre_north = 1920;
    o.centre_east = -960;
    o.buildings = 3000;
    o.road_lines = 500;
    return o;
}

kvo::WorldPatch build(zwtest::CityInputs in, int threads) {
    kvo::apply_vector_map(in.region, std::move(in.map), std::move(in.extras), false, 0.0, {}, threads);
    return std::move(in.region);
}

TEST(MapStagesCity, OneThreadGivesTheRegionOfEight) {
    const zwtest::CityInputs in = zwtest::synthetic_city(test_city());
    ASSERT_GE(in.map.buildings.size(), 3000u);
    ASSERT_GE(in.map.lines.size() + in.map.bridges.size(), 500u);
    const kvo::WorldPatch one = build(in, 1);
    const kvo::WorldPatch eight = build(in, 8);
    // The city has something in every part.
    ASSERT_TRUE(one.roads && one.buildings && one.structures && one.props && one.water && one.ground);
    EXPECT_GT(one.buildings->buildings.size(), 2500u);
    EXPECT_LT(one.buildings->buildings.size(), in.map.buildings.size());  // some stood on roads or water
    EXPECT_FALSE(one.structures->structures.empty());
    EXPECT_FALSE(one.structures->deck_lines.empty());
    EXPECT_FALSE(one.props->props.empty());
    EXPECT_FALSE(one.water->empty());
    EXPECT_EQ(one.stations.size(), 3u);
    for (std::uint8_t cls : {10, 30, 40, 50, 51, 80}) EXPECT_NE(std::count(one.cover.begin(), one.cover.end(), cls), 0);
    expect_same(RegionBytes(one), RegionBytes(eight));
}

// The features in another order (areas of one burn rank keep theirs) give
// the same region.
TEST(MapStagesCity, FeatureOrderDoesNotChangeTheRegion) {
    const zwtest::CityInputs in = zwtest::synthetic_city(test_city());
    zwtest::CityInputs shuffled = in;
    kvo::VectorMap& m = shuffled.map;
    const auto mix = [](auto& v) {
        // A fixed interleaving: the back half reversed before the front half.
        std::reverse(v.begin(), v.end());
        std::rotate(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 3), v.end());
    };
    mix(m.lines);
    mix(m.buildings);
    mix(m.bridges);
    mix(m.stations);
    mix(m.platforms);
    mix(m.ground_areas);
    mix(shuffled.extras.landmarks);
    mix(shuffled.extras.lane_counts);
    // Areas: the ranks in reverse order, each rank's areas in their own order.
    std::stable_sort(m.areas.begin(), m.areas.end(), [](const kvo::MapArea& a, const kvo::MapArea& b) {
        return kvo::burn_rank(a.cover_class) > kvo::burn_rank(b.cover_class);
    });
    expect_same(RegionBytes(build(in, 8)), RegionBytes(build(std::move(shuffled), 8)));
}

}  // namespace
