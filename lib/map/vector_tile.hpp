#pragma once
// Decoder for Mapbox Vector Tiles (protocol-buffers encoding). Only the layers,
// attributes and geometry that the map conversion uses are kept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

struct TileLayerStorage;

// The geometry parts of a feature, each a span of points, in order.
class TileRings {
public:
    class iterator {
    public:
        using value_type = std::span<const TilePoint>;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const TilePoint* points, const std::uint32_t* ends) : points_(points), ends_(ends) {}
        value_type operator*() const { return {points_ + (ends_[-1]), points_ + ends_[0]}; }
        iterator& operator++() {
            ++ends_;
            return *this;
        }
        iterator operator++(int) {
            iterator i = *this;
            ++ends_;
            return i;
        }
        bool operator==(const iterator& o) const { return ends_ == o.ends_; }

    private:
        const TilePoint* points_ = nullptr;
        const std::uint32_t* ends_ = nullptr;
    };

    TileRings() = default;
    // `ends` holds a zero, then the end of each of the `count` parts, counted
    // in points from `points`.
    TileRings(const TilePoint* points, const std::uint32_t* ends, std::uint32_t count)
        : points_(points), ends_(ends), count_(count) {}
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::span<const TilePoint> operator[](std::size_t i) const { return {points_ + ends_[i], points_ + ends_[i + 1]}; }
    std::span<const TilePoint> front() const { return (*this)[0]; }
    iterator begin() const { return {points_, ends_ ? ends_ + 1 : nullptr}; }
    iterator end() const { return {points_, ends_ ? ends_ + 1 + count_ : nullptr}; }
    // Every point of every part, part after part.
    std::span<const TilePoint> points() const { return {points_, count_ ? ends_[count_] : 0u}; }

private:
    const TilePoint* points_ = nullptr;
    const std::uint32_t* ends_ = nullptr;
    std::uint32_t count_ = 0;
};

// A feature's texts and geometry are views into its layer's storage (or, for a
// feature built by hand, into storage of its own or texts that outlive it):
// decoding allocates per layer, not per feature or per part.
// (The small fields come first: a tile holds thousands of features.)
struct TileFeature {
    std::uint32_t type = 0;  // a tile_geometry code; other values kept as given
    std::int32_t oneway = 0;
    std::int32_t layer = 0;
    bool ramp = false;
    bool hide_3d = false;
    std::string_view class_name;
    std::string_view subclass;
    std::string_view surface;
    std::string_view brunnel;
    std::string_view name;
    std::string_view service;
    double render_height = 0.0;
    double render_min_height = 0.0;
    TileRings rings;  // geometry parts

    std::size_t ring_count() const { return rings.size(); }
    std::span<const TilePoint> ring(std::size_t i) const { return rings[i]; }
    // Gives the feature a copy of `parts` as its geometry, held by the feature
    // and its copies.
    void set_rings(const std::vector<std::vector<TilePoint>>& parts);

    std::shared_ptr<const TileLayerStorage> own_rings;  // set by set_rings only
};

// A growable array of a trivially copyable type whose room past its size is
// left uninitialised: the decoder constructs the elements in place, one
// after the other, without first filling the room it made.
template <class T>
class TileBuffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    TileBuffer() = default;
    TileBuffer(const TileBuffer&) = delete;
    TileBuffer& operator=(const TileBuffer&) = delete;
    ~TileBuffer() { ::operator delete(data_); }

    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // Room for `n` elements in all, the first size() kept; the new room's
    // start. Never shrinks.
    T* make_room(std::size_t n) {
        if (n > capacity_) {
            T* fresh = static_cast<T*>(::operator new(n * sizeof(T)));
            if (size_ > 0) std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(T));
            ::operator delete(data_);
            data_ = fresh;
            capacity_ = n;
        }
        return data_ + size_;
    }
    // The elements up to `end`, constructed in the room, now belong to the array.
    void take_up_to(const T* end) { size_ = static_cast<std::size_t>(end - data_); }
    void push_back(const T& v) {
        if (size_ == capacity_) make_room(std::max<std::size_t>(8, 2 * capacity_));
        ::new (static_cast<void*>(data_ + size_)) T(v);
        ++size_;
    }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// What the features of one decoded layer look into. Shared by the layer's
// copies; a decode into the same list reuses it when nothing else holds it.
struct TileLayerStorage {
    TileBuffer<TilePoint> points;
    TileBuffer<std::uint32_t> ring_ends;  // per feature: a zero, then each part's end
    std::string texts;                    // the layer's values, one after the other
};

struct TileLayer {
    std::string name;
    std::int32_t extent = 4096;
    std::vector<TileFeature> features;  // only for the layers the map uses
    std::shared_ptr<TileLayerStorage> storage;
};

// Decodes one tile. On failure the output is emptied, `error` is set to
// "vector tile: <fault>" and false is returned; `error` is untouched on success.
// Bytes that begin with the gzip magic (1f 8b) are inflated first, to at most
// 64 times their size and 64 MiB ("vector tile: bad gzip stream" for a stream
// that does not inflate within that). The texts the kept features name,
// counted once for every feature that names one (a stage may copy each),
// total at most 64 times the size of the bytes given plus 1 MiB ("vector
// tile: too much text" beyond that). The feature records and the room for
// their geometry, counted for every feature message of the tile, total at
// most 128 times the size of the bytes given plus 32 MiB ("vector tile: too
// many features" beyond that). The time taken grows in proportion to the
// tile's size. Nothing decoded refers to `bytes`. The layers already
// in `out` lend their storage, in turn, to the tile's layers where nothing
// else holds it.
bool decode_vector_tile(std::span<const std::uint8_t> bytes, std::vector<TileLayer>& out,
                        std::string& error);

// Releases a feature's rings, then its texts.
void destroy_tile_feature(TileFeature& feature);

}  // namespace kvo
