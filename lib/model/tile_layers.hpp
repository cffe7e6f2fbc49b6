#pragma once
// The layers carried in the sections of a data tile: elevation codes, land-cover
// windows, vector map tiles, building footprints and stored map-service replies.
// Each layout has a decoder (section bytes -> record, or DataError) and an encoder.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/data_tile.hpp"
#include "model/geo.hpp"

namespace kvo {

// One building footprint as a source gives it, before it is merged into a region.
struct RawBuilding {
    double height = -1.0;        // metres; -1 when the source gives none
    std::vector<GeoPoint> ring;  // outline, latitude and longitude in degrees
};

// A rectangle of land-cover classes cut from one GeoTIFF file, with the whole
// image's size and georeference.
struct CoverWindow {
    std::string name;                // file name of the source square
    std::uint32_t image_width = 0;   // pixel columns of the whole image
    std::uint32_t image_height = 0;  // pixel rows of the whole image
    double west = 0.0;               // longitude of the image's left edge
    double north = 0.0;              // latitude of its top edge
    double pixel_width = 0.0;        // degrees of longitude per pixel
    double pixel_height = 0.0;       // degrees of latitude per pixel
    std::int32_t col = 0;            // first pixel column of the window
    std::int32_t row = 0;            // first pixel row of the window
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> classes;  // width*height, top row first
};

}  // namespace kvo

namespace kvo::world_data {

// Elevation tiles covering a data tile: k*k subtiles, row i southwards and
// column j eastwards from tile (x, y) at `zoom`.
struct HeightsLayer {
    std::uint8_t zoom = 13;
    std::uint8_t kind = 0;  // 0 terrarium, 1 mapbox
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint16_t k = 1;
    // Each empty or 65536 codes (256 rows of 256 pixels, north row first),
    // a code being red*65536 + green*256 + blue.
    std::vector<std::vector<std::uint32_t>> subtiles;
};

struct VectorPiece {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::string bytes;  // the vector tile exactly as the map source gave it
};

struct VectorLayer {
    std::uint8_t zoom = 14;
    std::vector<VectorPiece> pieces;
};

struct BuildingCell {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::vector<RawBuilding> buildings;
};

struct QueryCell {
    std::int32_t la = 0;  // floor(latitude * 10)
    std::int32_t lo = 0;  // floor(longitude * 10)
    std::string reply;
};

inline constexpr std::size_t kSubtileCodes = 65536;
inline constexpr std::size_t kSubtileBytes = kSubtileCodes * 3;

HeightsLayer decode_heights(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_heights(const HeightsLayer& layer);

std::vector<CoverWindow> decode_cover(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_cover(const std::vector<CoverWindow>& windows);

VectorLayer decode_vector(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_vector(const VectorLayer& layer);

std::vector<BuildingCell> decode_buildings(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_buildings(const std::vector<BuildingCell>& cells);

std::vector<QueryCell> decode_query(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_query(const std::vector<QueryCell>& cells);

}  // namespace kvo::world_data
