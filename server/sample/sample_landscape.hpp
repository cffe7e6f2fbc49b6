#pragma once
// The synthetic place that both samples describe, the level data and the
// source catalog: its ground (heights and land-cover classes at any point)
// and its map, laid out in metres north and east of the frame.
//
// Everything is deterministic: the same numbers on every run and machine
// (no clock, no random source). A valley running north with a river, hills
// with forest on both sides, fields on the valley floor, a village with
// streets, houses, a church, a parking lot and a pitch, a main road and a
// railway along the valley, farm tracks, a power line across it all, a water
// tower, a mast and silos.
#include <cstdint>
#include <vector>

namespace kvo::server::sample {

// The frame the map is laid out in (the session origin of the example place).
inline constexpr double kOriginLat = 47.4;
inline constexpr double kOriginLon = 8.6;
// The example place: the village.
inline constexpr double kPlaceLat = 47.43;
inline constexpr double kPlaceLon = 8.56;

// Kinds of the map blocks' kind table (group << 16 | index).
namespace kind {
inline constexpr std::uint32_t kRiver = 0x00010004, kPond = 0x00010008;
inline constexpr std::uint32_t kPrimary = 0x00020003, kResidential = 0x00020006, kTrack = 0x00020008;
inline constexpr std::uint32_t kRail = 0x00030000, kFootway = 0x00040001;
inline constexpr std::uint32_t kParking = 0x00050001, kPitch = 0x00060013;
inline constexpr std::uint32_t kHouse = 0x00070001, kBarn = 0x00070005, kChurchBuilding = 0x00070008;
inline constexpr std::uint32_t kPowerLine = 0x00080001;
inline constexpr std::uint32_t kMast = 0x00090005, kWaterTower = 0x00090006, kSilo = 0x00090009,
                               kChurch = 0x0009000A;
}  // namespace kind

// Land-cover classes of the ground.
namespace cover {
inline constexpr std::uint8_t kTrees = 10, kGrass = 30, kCropland = 40, kBuiltUp = 50, kWater = 80;
}

// Metres north and east of the frame's origin.
struct Local {
    double n = 0.0, e = 0.0;
};
using Points = std::vector<Local>;

Local local_of(double lat, double lon);
double lat_of(const Local& p);
double lon_of(const Local& p);

// Metres above sea of the ground at a point, and its land-cover class.
double ground_height(double lat, double lon);
std::uint8_t ground_cover(double lat, double lon);

// The map. Ids are unique over all layers and given in the order the map is
// laid out; rings are counter-clockwise seen from above and not closed.
struct WaterWay {
    std::uint64_t id = 0;
    std::uint32_t kind = 0;
    Points points;
    bool area = false;  // a ring, else a line
    float width = 0.0f;
};
struct Road {
    std::uint64_t id = 0;
    std::uint32_t kind = 0;
    Points points;
    std::uint8_t lanes = 0;
    std::uint8_t surface = 0;  // 1 paved, 2 unpaved, 0 none (rail)
    std::uint8_t service = 8;  // railway service; 8 none
    float width = 0.0f;        // 0: the kind's own
};
struct Outline {
    std::uint64_t id = 0;
    std::uint32_t kind = 0;
    Points ring;
    float height = 0.0f;
};
struct GroundArea {
    std::uint64_t id = 0;
    std::uint32_t kind = 0;
    Points ring;
};
struct Structure {
    std::uint64_t id = 0;
    std::uint32_t kind = 0;
    Local at;
    float height = 0.0f;
    float radius = 0.0f;
    std::uint8_t denomination = 0;
};
struct PowerLine {
    std::uint64_t id = 0;
    std::uint32_t kind = 0;
    Points points;
    float voltage = 0.0f;
    std::uint8_t cables = 0;
};
struct SampleMap {
    std::vector<WaterWay> water;
    std::vector<Road> roads;
    std::vector<Outline> buildings;
    std::vector<GroundArea> ground;
    std::vector<Structure> structures;
    std::vector<PowerLine> power;
};

SampleMap sample_map();

}  // namespace kvo::server::sample
