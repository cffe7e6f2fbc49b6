#pragma once
// Decoder for Mapbox Vector Tiles (protocol-buffers encoding). Only the layers,
// attributes and geometry that the map conversion uses are kept.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvo {

// Read cursor over a byte range; every fault is a std::runtime_error with a
// short text ("truncated", "bad varint", "bad wire type").
struct ProtoReader {
    std::uint64_t size = 0;
    const std::uint8_t* data = nullptr;
    std::uint64_t position = 0;

    ProtoReader() = default;
    explicit ProtoReader(std::span<const std::uint8_t> bytes)
        : size(bytes.size()), data(bytes.data()) {}

    bool at_end() const { return position >= size; }
    std::uint64_t read_varint();
    std::span<const std::uint8_t> read_bytes(std::uint64_t n);
    void skip(unsigned wire_type);
};

// A tile point in tile units: x to the right, y downwards from the top-left corner.
struct TilePoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const TilePoint&) const = default;
};

struct TileFeature {
    std::uint32_t type = 0;  // 1 point, 2 line, 3 polygon; other values kept as given
    std::string class_name;
    std::string subclass;
    std::string surface;
    std::string brunnel;
    std::string name;
    std::string service;
    std::int32_t oneway = 0;
    std::int32_t layer = 0;
    bool ramp = false;
    double render_height = 0.0;
    double render_min_height = 0.0;
    bool hide_3d = false;
    std::vector<std::vector<TilePoint>> rings;  // geometry parts
};

struct TileLayer {
    std::string name;
    std::int32_t extent = 4096;
    std::vector<TileFeature> features;  // only for the layers the map uses
};

// Decodes one tile. On failure the output is emptied, `error` is set to
// "vector tile: <fault>" and false is returned; `error` is untouched on success.
bool decode_vector_tile(std::span<const std::uint8_t> bytes, std::vector<TileLayer>& out,
                        std::string& error);

// Releases a feature's rings, then its texts.
void destroy_tile_feature(TileFeature& feature);

}  // namespace kvo
