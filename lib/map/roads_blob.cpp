/*
 * Serialises a road raster into one byte blob: a 12-byte header, then one record for the fine grid
 * and one for the coarse. encode starts a separate asynchronous compression for each plane, and
 * append_grid then waits for the results in the order the record needs them, so the bytes do not
 * depend on which task finishes first. An exception thrown inside a task surfaces at its get() and
 * leaves encode, so no partial blob is returned.
 */
#include "map/roads_blob.hpp"

#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <zlib.h>

#include "util/bytes.hpp"
#include "model/world_patch.hpp"

namespace kvo {
namespace roads_wire_detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes section(const std::uint8_t* data, std::size_t size, const Compressor& compress) {
    Bytes out;
    // An empty plane skips the compressor and is stored as length 0 with no stream bytes.
    if (size == 0) return out;
    if (!compress(data, size, out)) throw std::runtime_error("roads blob: section compression failed");
    // Section lengths are written as 32-bit values, so a longer stream would be recorded with a
    // truncated length.
    if (out.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("roads blob: compressed section too large");
    return out;
}

std::future<Bytes> start_plane(const std::vector<std::uint8_t>& plane, const Compressor& compress) {
    // The task borrows the plane and the compressor by reference, so both must outlive it. A
    // future from std::async waits in its destructor, so this holds even when encode unwinds on an
    // exception.
    return std::async(std::launch::async, [&plane, &compress] {
        return section(plane.data(), plane.size(), compress);
    });
}

std::future<Bytes> start_interleaved(const RoadGrid& g, const Compressor& compress) {
    return std::async(std::launch::async, [&g, &compress] {
        const std::size_t n = g.side.size();
        std::vector<std::uint8_t> buf(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            buf[2 * i] = g.side[i];
            // The side plane sets the length and a short dir plane is padded with 0: side {5, 6}
            // with dir {1} gives 5, 1, 6, 0.
            buf[2 * i + 1] = i < g.dir.size() ? g.dir[i] : 0;
        }
        return section(buf.data(), buf.size(), compress);
    });
}

struct GridTasks {
    std::future<Bytes> dist, cls, side_dir;
};

void append_grid(Bytes& blob, const RoadGrid& g, GridTasks& t) {
    const Bytes dist = t.dist.get();
    const Bytes cls = t.cls.get();
    le::put_f64(blob, g.north0);
    le::put_f64(blob, g.east0);
    le::put_f32(blob, static_cast<float>(g.cell));
    le::put_u32(blob, static_cast<std::uint32_t>(g.size));
    // The first two lengths stand together before their streams, but the third follows them. With
    // streams of 100 and 50 bytes it starts 32 + 150 = 182 bytes into the record.
    le::put_u32(blob, static_cast<std::uint32_t>(dist.size()));
    le::put_u32(blob, static_cast<std::uint32_t>(cls.size()));
    blob.insert(blob.end(), dist.begin(), dist.end());
    blob.insert(blob.end(), cls.begin(), cls.end());
    const Bytes sd = t.side_dir.get();
    le::put_u32(blob, static_cast<std::uint32_t>(sd.size()));
    blob.insert(blob.end(), sd.begin(), sd.end());
}

}  // namespace

bool zlib_level1(const std::uint8_t* data, std::size_t size, Bytes& out) {
    if (size > std::numeric_limits<uLong>::max()) return false;
    // Holds the buffer capacity going in and the real stream length coming out, hence the resize
    // at the end.
    uLongf len = compressBound(static_cast<uLong>(size));
    out.assign(len, 0);
    const int rc = compress2(out.data(), &len, data,
                             static_cast<uLong>(size), 1);
    if (rc != Z_OK) {
        out.clear();
        return false;
    }
    out.resize(len);
    return true;
}

Bytes encode(const RoadMap* map, std::uint32_t serial, const Compressor& compress) {
    Bytes blob{'Z', 'M', 'B', 'R'};
    le::put_u16(blob, 2);
    le::put_u16(blob, map ? 2 : 0);
    le::put_u32(blob, serial);
    if (!map) return blob;

    // All six sections compress at once; the record is written in order.
    GridTasks fine{start_plane(map->fine.dist, compress), start_plane(map->fine.cls, compress),
                   start_interleaved(map->fine, compress)};
    GridTasks coarse{start_plane(map->coarse.dist, compress), start_plane(map->coarse.cls, compress),
                     start_interleaved(map->coarse, compress)};
    append_grid(blob, map->fine, fine);
    append_grid(blob, map->coarse, coarse);
    return blob;
}

}  // namespace roads_wire_detail

std::vector<std::uint8_t> roads_wire(const WorldPatch* patch, std::uint32_t serial) {
    // Holding the raster keeps it alive while the tasks read it.
    std::shared_ptr<const RoadMap> roads = patch ? patch->roads : nullptr;
    return roads_wire_detail::encode(roads.get(), serial, roads_wire_detail::zlib_level1);
}

}  // namespace kvo
