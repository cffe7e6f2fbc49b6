/*
 * Collects building geometry into per-chunk meshes and serialises those meshes into one compressed
 * byte block. Vertices arrive as doubles in the local north, east, down-style frame and are stored
 * as floats in engine axes relative to a chunk centre, so triangles must be added after their
 * three vertices. Packing compresses chunks in parallel, each into its own slot, and then writes a
 * header and the records on the calling thread. The records follow the map's iteration order,
 * whatever order the workers finish in.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <zlib.h>

#include "util/bytes.hpp"
#include "model/geo.hpp"
#include "util/parallel.hpp"
#include "native/draw_mesh.hpp"

namespace kvo::drawing_detail {

namespace {

// Maps (x, y, z) to engine axes (y, -z, -x). The centre is subtracted while the values are still
// doubles, which keeps precision far from the origin, and cz is already on the negated north axis:
// x 100, y 30, z -5 with cx 0 and cz -200 gives (30, 5, 100). Normals turn the same way but take
// no offset.
void push_vertex(Mesh& m, const Vec3& p, const Vec3& n, double u, double v, double m0, double m1, double cx,
                 double cz) {
    m.positions.push_back(static_cast<float>(p.y - cx));
    m.positions.push_back(-static_cast<float>(p.z));
    m.positions.push_back(static_cast<float>(-p.x - cz));
    m.normals.push_back(static_cast<float>(n.y));
    m.normals.push_back(-static_cast<float>(n.z));
    m.normals.push_back(-static_cast<float>(n.x));
    m.uvs.push_back(static_cast<float>(u));
    m.uvs.push_back(static_cast<float>(v));
    m.materials.push_back(static_cast<float>(m0));
    m.materials.push_back(static_cast<float>(m1));
}

template <class T>
void append_list(std::vector<std::uint8_t>& out, const std::vector<T>& list) {
    static_assert(sizeof(T) == 4);
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (list.empty()) return;
    const std::size_t at = out.size();
    out.resize(at + list.size() * 4);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out.data() + at, list.data(), list.size() * 4);
    } else {
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::uint32_t u;
            std::memcpy(&u, &list[i], 4);
            le::set_u32(out.data() + at + 4 * i, u);
        }
    }
}

// One chunk's compressed result. A row writes just the slot of its own number, so the workers need
// no lock.
struct Slot {
    std::vector<std::uint8_t> stream;
    std::uint32_t crc = 0;
};

// Clamps to the 32-bit range before the cast, so a far-off coordinate lands in the outermost chunk
// instead of wrapping round.
std::int32_t pinned_i32(double v) {
    const std::int64_t i = safe_floor_i64(v);
    if (i < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (i > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(i);
}

}  // namespace

std::uint32_t Mesh::add_vertex(double u, double v, double m0, double m1, const Vec3& p, const Vec3& n, double cx,
                               double cz) {
    push_vertex(*this, p, n, u, v, m0, m1, cx, cz);
    return vertex_count() - 1;
}

// The first material number is fixed at -3 and value takes the second.
std::uint32_t Mesh::add_vertex_plain(double u, double v, double value, const Vec3& p, const Vec3& n, double cx,
                                     double cz) {
    return add_vertex(u, v, -3.0, value, p, n, cx, cz);
}

std::uint32_t Mesh::add_vertex_plain_v(double v, double value, const Vec3& p, const Vec3& n, double cx,
                                       double cz) {
    return add_vertex(0.0, v, -3.0, value, p, n, cx, cz);
}

std::uint32_t Mesh::add_vertex_u(double u, double m0, double m1, const Vec3& p, const Vec3& n, double cx,
                                 double cz) {
    return add_vertex(u, 0.0, m0, m1, p, n, cx, cz);
}

// Drops a triangle that names a vertex not yet added. The winding is judged by the normal of
// corner a alone: corners (0,0,0), (1,0,0), (0,1,0) with normal (0,0,1) give a cross product along
// +z, a positive dot product, and the stored order a, c, b. A triangle without area gives 0 and
// keeps its order.
void Mesh::add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const std::uint32_t count = vertex_count();
    if (a >= count || b >= count || c >= count) return;
    const auto at = [this](std::uint32_t i) {
        const float* q = positions.data() + 3 * static_cast<std::size_t>(i);
        return vec3(q[0], q[1], q[2]);
    };
    const Vec3 A = at(a), B = at(b), C = at(c);
    const float* na = normals.data() + 3 * static_cast<std::size_t>(a);
    const Vec3 f = cross(B - A, C - A);
    if (dot(f, vec3(na[0], na[1], na[2])) > 0) {
        // Anticlockwise about the normal: swap to the engine's clockwise front.
        indices.insert(indices.end(), {a, c, b});
    } else {
        indices.insert(indices.end(), {a, b, c});
    }
}

// The second key counts along negated north, matching the third vertex axis, and both round down:
// with size 100, north 50 and east 250 give (2, -1).
ChunkKey chunk_of(double north, double east, double size) {
    return {pinned_i32(east / size), pinned_i32(-north / size)};
}

std::vector<std::uint8_t> pack_chunks(const MeshMap& meshes, std::uint32_t revision, int threads,
                                      const roads_wire_detail::Compressor& compress) {
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
    if (meshes.size() > kU32) throw std::runtime_error("building pack: too many chunks");
    // Pointers into the map give the workers access by row number, so the map must not change
    // until packing ends.
    std::vector<const std::pair<const ChunkKey, Mesh>*> entries;
    entries.reserve(meshes.size());
    for (const auto& e : meshes) entries.push_back(&e);
    const int n = static_cast<int>(entries.size());

    std::vector<Slot> slots(entries.size());
    const int workers = std::min(n, std::max(1, threads));
    // Buffers reused by one worker from chunk to chunk: fresh large buffers
    // per chunk would make the workers queue on the kernel's page faults.
    struct Scratch {
        std::vector<std::uint8_t> payload;
        std::vector<std::uint8_t> stream;
    };
    // An empty map gives zero workers; one scratch entry is still made, though no row uses it.
    std::vector<Scratch> scratch(static_cast<std::size_t>(std::max(workers, 1)));
    parallel_rows(n, workers, [&](int row) {
        // parallel_rows gives worker t the rows t, t + T, ...: row mod T names the worker.
        Scratch& sc = scratch[static_cast<std::size_t>(row % workers)];
        const Mesh& m = entries[static_cast<std::size_t>(row)]->second;
        // Summed in 64 bits so that the limit check itself cannot wrap. Four vertices at 10 floats
        // and 6 indices make 46 values, or 184 bytes.
        const std::uint64_t bytes = (static_cast<std::uint64_t>(m.positions.size()) + m.normals.size() +
                                     m.uvs.size() + m.materials.size() + m.indices.size()) * 4;
        if (bytes > kU32 || m.indices.size() > kU32) throw std::runtime_error("building pack: chunk too large");
        std::vector<std::uint8_t>& payload = sc.payload;
        payload.clear();
        payload.reserve(static_cast<std::size_t>(bytes));
        // The payload holds no lengths of its own: a reader finds each list from the vertex and
        // index counts in the record, so this order is part of the format.
        append_list(payload, m.positions);
        append_list(payload, m.normals);
        append_list(payload, m.uvs);
        append_list(payload, m.materials);
        append_list(payload, m.indices);
        Slot& s = slots[static_cast<std::size_t>(row)];
        // A record without its stream would read as an empty chunk: fail instead.
        if (!compress(payload.data(), payload.size(), sc.stream))
            throw std::runtime_error("building pack: chunk compression failed");
        if (sc.stream.size() > kU32) throw std::runtime_error("building pack: chunk too large");
        // Copied rather than moved, so the scratch buffer keeps its capacity for the worker's next
        // chunk.
        s.stream.assign(sc.stream.begin(), sc.stream.end());
        // Taken over the uncompressed payload, so it can be checked only after decompression.
        s.crc = static_cast<std::uint32_t>(
            crc32(0L, payload.empty() ? Z_NULL : payload.data(), static_cast<uInt>(payload.size())));
    });

    // Four header words take 16 bytes and six words per record take 24: streams of 100 and 50
    // bytes give 16 + 124 + 74 = 214.
    std::size_t total = 16;
    for (const Slot& s : slots) total += 24 + s.stream.size();
    std::vector<std::uint8_t> out;
    out.reserve(total);
    le::put_u32(out, 0x42424d5au);  // "ZMBB"
    le::put_u32(out, 1);
    le::put_u32(out, revision);
    le::put_u32(out, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [key, m] = *entries[i];
        const Slot& s = slots[i];
        // Negative chunk numbers are stored as two's complement, so -1 becomes 0xffffffff.
        le::put_u32(out, static_cast<std::uint32_t>(key.first));
        le::put_u32(out, static_cast<std::uint32_t>(key.second));
        le::put_u32(out, s.crc);
        le::put_u32(out, m.vertex_count());
        le::put_u32(out, static_cast<std::uint32_t>(m.indices.size()));
        // The stream length also tells a reader where the next record begins.
        le::put_u32(out, static_cast<std::uint32_t>(s.stream.size()));
        out.insert(out.end(), s.stream.begin(), s.stream.end());
    }
    return out;
}

}  // namespace kvo::drawing_detail
