#pragma once
// The sampled ground of a region: a square grid of heights (metres down) with
// bilinear sampling and the unit surface normal, the JSON form of a grid and
// the terrain blob ZMBT handed to the viewer's scripts.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kvo {

// A square height grid. Node (r, c) lies at north n0 - H + r*step, east
// e0 - H + c*step with H = (size-1)*step/2, stored at r*size + c (row 0 south).
struct TerrainGrid {
    double n0 = 0.0;
    double e0 = 0.0;
    double step = 1.0;
    std::int32_t size = 0;
    std::vector<double> down;
};

struct TerrainSample {
    double height = 0.0;     // metres down
    double normal_n = 0.0;   // unit normal, north-east-down, pointing up
    double normal_e = 0.0;
    double normal_d = -1.0;
};

// An immutable terrain; shared as std::shared_ptr<const Terrain>.
class Terrain {
public:
    // Throws std::invalid_argument
    // "terrain patch: need size >= 2, step > 0 and size*size heights".
    explicit Terrain(TerrainGrid grid);
    Terrain(double n0, double e0, double step, std::int32_t size, std::vector<double> down);

    TerrainSample sample(double north, double east) const;
    bool contains(double north, double east) const;

    double n0 = 0.0;
    double e0 = 0.0;
    double step = 1.0;
    std::int32_t size = 0;
    std::vector<double> down;
    double min = 0.0;  // smallest value of down: the height of the highest node
};

// An abstract source of ground heights (metres down) and climate classes.
class TerrainHeight {
public:
    virtual ~TerrainHeight() = default;
    virtual double height(double north, double east) const = 0;
    // Koppen-Geiger class at the point; 0 when the source has none.
    virtual int koppen(double north, double east) const {
        (void)north;
        (void)east;
        return 0;
    }
};

// Reads {"n0","e0","step","size","down"}; throws std::invalid_argument with a
// "terrain patch: " message on any fault.
TerrainGrid terrain_from_json(std::string_view text);

// The terrain blob ZMBT of a grid (grid may be null: header only).
std::vector<std::uint8_t> encode_terrain(const TerrainGrid* grid, std::int32_t value);

}  // namespace kvo
