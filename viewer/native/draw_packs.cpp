#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "util/parallel.hpp"
#include "native/building_draw.hpp"
#include "native/draw_mesh.hpp"
#include "structures/power_set.hpp"
#include "structures/structure_set.hpp"

namespace kvo {

using drawing_detail::ChunkKey;
using drawing_detail::Mesh;
using drawing_detail::MeshMap;

namespace {

constexpr double kChunk = 250.0;

struct Target {
    Mesh* mesh;
    double cx;
    double cz;
};

// What falls into one chunk, in the order it is drawn: buildings, then
// power-line items, then structures, each in set order.
struct ChunkWork {
    std::vector<const Building*> buildings;
    std::vector<const PowerItem*> power;
    std::vector<const Structure*> structures;
};

ChunkWork& work_at(std::map<ChunkKey, ChunkWork>& work, double north, double east) {
    return work[drawing_detail::chunk_of(north, east, kChunk)];
}

bool within(double north, double east, double cn, double ce, double radius) {
    // Written so that a NaN distance or radius keeps nothing.
    return std::hypot(north - cn, east - ce) <= radius;
}

// A square tube of radius r around a - b, seen from both sides, open at the ends.
void add_member(const Target& t, const PowerSegment& s) {
    const Vec3 d = s.b - s.a;
    const double len = length(d);
    if (!(len >= 0.001)) return;
    const Vec3 dir = d * (1.0 / len);
    // Off the vertical the section is squared to the ground; near it, to north.
    const Vec3 ref = std::fabs(dir.z) < 0.9 ? vec3(0, 0, 1) : vec3(1, 0, 0);
    Vec3 a = cross(dir, ref);
    a = a * (1.0 / length(a));
    const Vec3 b = cross(dir, a);
    const Vec3 off[4] = {a, b, -a, -b};
    const double m1 = s.kind + 3.5;
    std::uint32_t ring[2][4];
    for (int end = 0; end < 2; ++end) {
        const Vec3& at = end == 0 ? s.a : s.b;
        const double u = end == 0 ? 0.0 : len;
        for (int k = 0; k < 4; ++k)
            ring[end][k] = t.mesh->add_vertex(u, s.radius, -2.0, m1, at + s.radius * off[k], off[k], t.cx, t.cz);
    }
    auto& idx = t.mesh->indices;
    for (int j = 1; j <= 4; ++j) {
        const std::uint32_t p = ring[0][j - 1], q = ring[1][j - 1], r = ring[1][j % 4], w = ring[0][j % 4];
        idx.insert(idx.end(), {p, q, r, p, r, w, p, r, q, p, w, r});
    }
}

void add_structure(const Target& t, const Structure& st) {
    const std::uint32_t n = t.mesh->vertex_count();
    for (const MeshVertex& v : st.vertices)
        t.mesh->add_vertex(v.u, v.v, v.layer, v.material, v.position, v.normal, t.cx, t.cz);
    const std::size_t count = st.vertices.size();
    for (std::size_t k = 0; k + 2 < st.indices.size(); k += 3) {
        const std::uint32_t a = st.indices[k], b = st.indices[k + 1], c = st.indices[k + 2];
        // Structures may come from a peer's chunks: a triangle naming no vertex of its item is dropped.
        if (a >= count || b >= count || c >= count) continue;
        t.mesh->add_triangle(n + a, n + b, n + c);
    }
}

}  // namespace

bool is_large_building(const Building& b) {
    return b.height >= 12.0f || b.landmark != 0 || (b.outline && b.outline->area() >= 500);
}

std::vector<std::uint8_t> building_packs(const WorldPatch* patch, std::uint32_t revision, int part, double radius,
                                         int threads) {
    std::map<ChunkKey, ChunkWork> work;
    if (patch && part >= 0 && part <= 3) {
        const double cn = patch->n0, ce = patch->e0;
        if (part != 3 && patch->buildings) {
            for (const Building& b : patch->buildings->buildings) {
                if (!b.outline) continue;
                if (part != 0 && is_large_building(b) != (part == 2)) continue;
                double n = 0, e = 0;
                b.outline->centroid(n, e);
                if (!within(n, e, cn, ce, radius)) continue;
                // The whole building goes to the chunk of its centroid.
                work_at(work, n, e).buildings.push_back(&b);
            }
        }
        if ((part == 0 || part == 2) && patch->power) {
            for (const PowerItem& item : patch->power->items)
                if (within(item.x, item.y, cn, ce, radius)) work_at(work, item.x, item.y).power.push_back(&item);
        }
        if ((part == 0 || part == 3) && patch->structures) {
            for (const Structure& st : patch->structures->structures)
                if (std::isfinite(st.x) && std::isfinite(st.y)) work_at(work, st.x, st.y).structures.push_back(&st);
        }
    }

    // Each chunk's mesh is built whole by one worker, in the order above, so
    // the bytes do not depend on the threads.
    MeshMap meshes;
    std::vector<std::pair<const ChunkWork*, Target>> rows;
    rows.reserve(work.size());
    for (const auto& [key, w] : work)
        rows.push_back({&w, Target{&meshes[key], drawing_detail::chunk_centre(key.first, kChunk),
                                   drawing_detail::chunk_centre(key.second, kChunk)}});
    const int n = static_cast<int>(rows.size());
    parallel_rows(n, std::min(n, std::max(1, threads)), [&rows](int r) {
        const auto& [w, t] = rows[static_cast<std::size_t>(r)];
        for (const Building* b : w->buildings) add_building_mesh(*t.mesh, *b, t.cx, t.cz);
        for (const PowerItem* item : w->power)
            for (const PowerSegment& s : item->segments) add_member(t, s);
        for (const Structure* st : w->structures) add_structure(t, *st);
    });
    return drawing_detail::pack_chunks(meshes, revision, threads);
}

}  // namespace kvo
