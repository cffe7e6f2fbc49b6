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
    std::uint64_t read_varint() {
        // Most varints of a tile (keys, lengths, tag indices) are one byte.
        if (position < size && data[position] < 0x80) return data[position++];
        return read_long_varint();
    }
    std::uint64_t read_long_varint();
    std::span<const std::uint8_t> read_bytes(std::uint64_t n);
    void skip(unsigned wire_type);
};

// A tile point in tile units: x to the right, y downwards from the top-left corner.
struct TilePoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const TilePoint&) const = default;
};

// Geometry types of TileFeature::type, as the tile format numbers them.
namespace tile_geometry {
inline constexpr std::uint32_t point = 1;
inline constexpr std::uint32_t line = 2;
inline constexpr std::uint32_t polygon = 3;
}  // namespace tile_geometry

struct TileFeature {
    std::uint32_t type = 0;  // a tile_geometry code; other values kept as given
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
// Bytes that begin with the gzip magic (1f 8b) are inflated first, to at most
// 64 times their size and 64 MiB ("vector tile: bad gzip stream" for a stream
// that does not inflate within that). The texts the kept features hold total
// at most 64 times the size of the bytes given plus 1 MiB ("vector tile: too
// much text" beyond that), and the time taken grows in proportion to the
// tile's size.
bool decode_vector_tile(std::span<const std::uint8_t> bytes, std::vector<TileLayer>& out,
                        std::string& error);

// Releases a feature's rings, then its texts.
void destroy_tile_feature(TileFeature& feature);

}  // namespace kvo
