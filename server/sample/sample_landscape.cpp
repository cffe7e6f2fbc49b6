#include "server/sample/sample_landscape.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

#include "model/geo.hpp"
#include "util/noise.hpp"

namespace kvo::server::sample {

namespace {

const GeoPoint kFrame{kOriginLat, kOriginLon, 0.0};

// The river runs north, swinging east and west.
double river_east(double n) { return -2200.0 + 500.0 * std::sin(n / 2100.0 + 0.5); }

const Local kVillage = local_of(kPlaceLat, kPlaceLon);

double smoothstep(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// 0 on the valley floor, 1 up on the hills.
double hill_share(double n, double e) { return smoothstep((std::fabs(e - river_east(n)) - 900.0) / 2600.0); }

double height_local(double n, double e) {
    const double d = std::fabs(e - river_east(n));
    const double hills = 70.0 * value_noise64(n / 2200.0, e / 2200.0, 1) +
                         25.0 * value_noise64(n / 700.0, e / 700.0, 2) + 6.0 * value_noise64(n / 180.0, e / 180.0, 3);
    const double floor = 405.0 - 0.002 * n + 3.0 * value_noise64(n / 400.0, e / 400.0, 4);
    const double s = hill_share(n, e);
    // The river bed lies a little below the floor.
    const double bed = 2.5 * std::max(0.0, 1.0 - d / 20.0);
    return floor + s * (90.0 + hills) - bed;
}

std::uint8_t cover_local(double n, double e) {
    const double d = std::fabs(e - river_east(n));
    if (d < 12.0) return cover::kWater;
    const double village = std::hypot(n - kVillage.n, e - kVillage.e);
    if (village < 420.0 + 80.0 * value_noise64(n / 150.0, e / 150.0, 5)) return cover::kBuiltUp;
    if (hill_share(n, e) > 0.45 || value_noise64(n / 900.0, e / 900.0, 7) > 0.8) return cover::kTrees;
    // Fields of about 260 by 180 metres, most of them crops.
    const auto i = static_cast<std::int64_t>(std::floor(n / 260.0));
    const auto j = static_cast<std::int64_t>(std::floor(e / 180.0));
    return value_noise64_corner(i, j, 9) < 0.65 ? cover::kCropland : cover::kGrass;
}

// A line sampled every `step` metres of north from n0 to n1.
Points along_north(double n0, double n1, double step, const std::function<double(double)>& east_of) {
    Points out;
    for (double n = n0; n <= n1 + 1e-9; n += step) out.push_back({n, east_of(n)});
    return out;
}

Points straight(Local a, Local b, double step) {
    const double len = std::hypot(b.n - a.n, b.e - a.e);
    const int k = std::max(1, static_cast<int>(std::ceil(len / step)));
    Points out;
    for (int i = 0; i <= k; ++i) {
        const double t = static_cast<double>(i) / k;
        out.push_back({a.n + (b.n - a.n) * t, a.e + (b.e - a.e) * t});
    }
    return out;
}

// A rectangle of `length` along the heading (radians from north) by `width`,
// counter-clockwise seen from above, not closed.
Points rectangle(Local centre, double length, double width, double heading) {
    const double cn = std::cos(heading), ce = std::sin(heading);
    const double hl = length / 2, hw = width / 2;
    const double corners[4][2] = {{-hl, -hw}, {hl, -hw}, {hl, hw}, {-hl, hw}};
    Points out;
    for (const auto& c : corners) out.push_back({centre.n + c[0] * cn - c[1] * ce, centre.e + c[0] * ce + c[1] * cn});
    return out;
}

Points circle(Local centre, double radius, int count) {
    Points out;
    for (int i = 0; i < count; ++i) {
        const double a = 2.0 * kPi * i / count;
        out.push_back({centre.n + radius * std::cos(a), centre.e + radius * std::sin(a)});
    }
    return out;
}

double main_road_east(double n) { return river_east(n) - 450.0; }
double railway_east(double n) { return river_east(n) + 500.0; }

// The map's extent north and south: beyond the detail cells on both sides.
constexpr double kSouthEnd = -3000.0, kNorthEnd = 11000.0;

// Village streets: three running east and three running north.
constexpr double kStreetsEast[3] = {-150.0, 0.0, 150.0};  // north offsets of the east-running streets
constexpr double kStreetsNorth[3] = {-200.0, 0.0, 200.0};  // east offsets of the north-running streets
constexpr double kStreetHalfEast = 350.0, kStreetHalfNorth = 250.0;

struct Layout {
    SampleMap map;
    std::uint64_t next_id = 1;

    void road(std::uint32_t k, Points line, std::uint8_t lanes, std::uint8_t surface, std::uint8_t service = 8,
              float width = 0.0f) {
        map.roads.push_back(Road{next_id++, k, std::move(line), lanes, surface, service, width});
    }
    void building(std::uint32_t k, Points ring, float height) {
        map.buildings.push_back(Outline{next_id++, k, std::move(ring), height});
    }
    void structure(std::uint32_t k, Local at, float height, float radius, std::uint8_t denomination = 0) {
        map.structures.push_back(Structure{next_id++, k, at, height, radius, denomination});
    }
    void area(std::uint32_t k, Points ring) { map.ground.push_back(GroundArea{next_id++, k, std::move(ring)}); }
};

}  // namespace

Local local_of(double lat, double lon) {
    Local p;
    geo_to_local(kFrame, lat, lon, p.n, p.e);
    return p;
}

double lat_of(const Local& p) { return local_lat(kFrame, p.n); }
double lon_of(const Local& p) { return local_lon(kFrame, p.e); }

double ground_height(double lat, double lon) {
    const Local p = local_of(lat, lon);
    return height_local(p.n, p.e);
}

std::uint8_t ground_cover(double lat, double lon) {
    const Local p = local_of(lat, lon);
    return cover_local(p.n, p.e);
}

SampleMap sample_map() {
    using namespace kind;
    Layout m;
    const Local v = kVillage;

    // Water: the river and a village pond.
    m.map.water.push_back(WaterWay{m.next_id++, kRiver, along_north(kSouthEnd, kNorthEnd, 100.0, river_east), false,
                                   18.0f});
    m.map.water.push_back(WaterWay{m.next_id++, kPond, circle({v.n - 260.0, v.e + 260.0}, 35.0, 20), true, 0.0f});

    // The main road and the railway along the valley, on either side of the river.
    m.road(kPrimary, along_north(kSouthEnd, kNorthEnd, 100.0, main_road_east), 2, 1);
    m.road(kRail, along_north(kSouthEnd, kNorthEnd, 100.0, railway_east), 0, 0, 0);

    // The village streets, and the street out to the main road.
    for (const double dn : kStreetsEast)
        m.road(kResidential, straight({v.n + dn, v.e - kStreetHalfEast}, {v.n + dn, v.e + kStreetHalfEast}, 50.0), 0,
               1);
    for (const double de : kStreetsNorth)
        m.road(kResidential,
               straight({v.n - kStreetHalfNorth, v.e + de}, {v.n + kStreetHalfNorth, v.e + de}, 50.0), 0, 1);
    m.road(kResidential, straight({v.n, v.e + kStreetHalfEast}, {v.n, main_road_east(v.n)}, 50.0), 0, 1);
    // Farm tracks into the fields and up the hill, a footpath to the pond.
    m.road(kTrack, straight({v.n + kStreetHalfNorth, v.e + 100.0}, {v.n + 2400.0, v.e + 100.0}, 50.0), 0, 2);
    m.road(kTrack, straight({v.n - 1200.0, v.e - 900.0}, {v.n - 1200.0, main_road_east(v.n - 1200.0)}, 50.0), 0, 2);
    m.road(kTrack, straight({v.n - kStreetHalfNorth, v.e - 200.0}, {v.n - 1200.0, v.e - 200.0}, 50.0), 0, 2);
    m.road(kFootway, straight({v.n - 150.0, v.e + 200.0}, {v.n - 220.0, v.e + 230.0}, 10.0), 0, 1, 8, 2.0f);

    // Houses on both sides of the east-running streets, clear of the crossings.
    for (const double dn : kStreetsEast)
        for (const int side : {-1, 1})
            for (double de = -kStreetHalfEast + 30.0; de <= kStreetHalfEast - 30.0; de += 40.0) {
                if (std::any_of(std::begin(kStreetsNorth), std::end(kStreetsNorth),
                                [&](double s) { return std::fabs(de - s) < 25.0; }))
                    continue;
                // The church and its square take the middle of the middle street's north side.
                if (dn == 0.0 && side == 1 && std::fabs(de - 100.0) < 60.0) continue;
                const Local at{v.n + dn + side * 17.0, v.e + de};
                const double shade = value_noise64_corner(static_cast<std::int64_t>(dn),
                                                          static_cast<std::int64_t>(de * side), 11);
                m.building(kHouse, rectangle(at, 11.0 + 3.0 * shade, 9.0, 0.5 * kPi),
                           static_cast<float>(6.5 + 3.0 * shade));
            }
    const Local church{v.n + 40.0, v.e + 100.0};
    m.building(kChurchBuilding, rectangle(church, 28.0, 14.0, 0.5 * kPi), 12.0f);
    m.structure(kChurch, {church.n, church.e - 16.0}, 38.0f, 3.0f, 1);
    m.area(kParking, rectangle({v.n + 60.0, v.e + 160.0}, 20.0, 30.0, 0.0));
    m.area(kPitch, rectangle({v.n - 330.0, v.e - 120.0}, 100.0, 64.0, 0.5 * kPi));

    // Farms in the fields, each with a barn and a silo.
    const Local farms[] = {{v.n - 1150.0, v.e + 500.0}, {v.n + 1300.0, v.e + 140.0}, {v.n - 1250.0, v.e - 600.0}};
    for (const Local& f : farms) {
        m.building(kBarn, rectangle(f, 32.0, 16.0, 0.2), 9.0f);
        m.structure(kSilo, {f.n + 20.0, f.e + 14.0}, 18.0f, 4.0f);
    }

    // A water tower on the hill west of the village, a mast on a hill east of the river.
    m.structure(kWaterTower, {v.n + 600.0, v.e - 1600.0}, 30.0f, 6.0f);
    m.structure(kMast, {v.n - 1800.0, river_east(v.n - 1800.0) + 2600.0}, 80.0f, 2.0f);

    // A 110 kV line across the valley, a pylon every 300 m or so.
    m.map.power.push_back(
        PowerLine{m.next_id++, kPowerLine, straight({-1500.0, -8000.0}, {8500.0, 1500.0}, 300.0), 110000.0f, 3});
    return std::move(m.map);
}

}  // namespace kvo::server::sample
