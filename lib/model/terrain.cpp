/*
 * Holds a square height grid, reads one from JSON, interpolates in it and packs it into a binary
 * blob. terrain_from_json yields a plain TerrainGrid; the Terrain constructor makes its own check
 * before it stores anything, so sample can index the heights directly. The blob is built in two
 * stages: the free encode_terrain writes a fixed header and the heights, then
 * WorldPatch::encode_terrain appends cover and zones and rewrites the version and flags.
 */
#include "model/terrain.hpp"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "util/bytes.hpp"
#include "model/geo.hpp"
#include "util/json_depth.hpp"
#include "model/world_patch.hpp"

namespace kvo {

namespace {

constexpr const char* kBadPatch = "terrain patch: need size >= 2, step > 0 and size*size heights";

// Written as !(step > 0) so that a NaN step is refused too. The size is tested first, because a
// negative one would turn into a huge unsigned n.
bool grid_ok(double step, std::int32_t size, std::size_t count) {
    if (size < 2 || !(step > 0)) return false;
    const auto n = static_cast<std::uint64_t>(size);
    return count == n * n;
}

}  // namespace

Terrain::Terrain(TerrainGrid grid) : Terrain(grid.n0, grid.e0, grid.step, grid.size, std::move(grid.down)) {}

Terrain::Terrain(double n0_, double e0_, double step_, std::int32_t size_, std::vector<double> down_) {
    if (!grid_ok(step_, size_, down_.size())) throw std::invalid_argument(kBadPatch);
    n0 = n0_;
    e0 = e0_;
    step = step_;
    size = size_;
    down = std::move(down_);
    min = down.front();
    for (double v : down)
        if (v < min) min = v;
}

TerrainSample Terrain::sample(double north, double east) const {
    TerrainSample s;
    if (size < 2 || !std::isfinite(north) || !std::isfinite(east)) return s;
    // The grid is centred on (n0, e0): with size 3 and step 10, half is 10 and the first node lies
    // 10 south and 10 west of the centre.
    const double half = (size - 1) * step / 2.0;
    std::int64_t r, c;
    double fn, fe;
    clamped_lattice_cell(north, n0 - half, step, std::int64_t{size} - 1, r, fn);
    clamped_lattice_cell(east, e0 - half, step, std::int64_t{size} - 1, c, fe);
    const std::size_t n = static_cast<std::size_t>(size);
    const std::size_t base = static_cast<std::size_t>(r) * n + static_cast<std::size_t>(c);
    const double E = down[base], F = down[base + 1], G = down[base + n], K = down[base + n + 1];
    s.height = E * (1 - fn) * (1 - fe) + F * (1 - fn) * fe + G * fn * (1 - fe) + K * fn * fe;
    const double gn = ((G - E) * (1 - fe) + (K - F) * fe) / step;
    const double ge = ((F - E) * (1 - fn) + (K - G) * fn) / step;
    // gn and ge are the slopes of down, so (gn, ge, -1) is perpendicular to the surface and points
    // up. A gn of 0.75 with ge 0 gives k = 0.8 and the normal (0.6, 0, -0.8).
    const double k = 1.0 / std::sqrt(gn * gn + ge * ge + 1.0);
    s.normal_n = gn * k;
    s.normal_e = ge * k;
    s.normal_d = -k;
    return s;
}

bool Terrain::contains(double north, double east) const {
    if (size < 2) return false;
    const double half = (size - 1) * step / 2.0;
    return std::fabs(north - n0) <= half && std::fabs(east - e0) <= half;
}

namespace {
// The value as a number; anything else raises the library's own type error
// (its arithmetic conversion would silently take a boolean).
double json_number(const nlohmann::json& v) {
    if (!v.is_number())
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    return v.get<double>();
}
}  // namespace

TerrainGrid terrain_from_json(std::string_view text) {
    TerrainGrid g;
    if (!json_depth_within(text)) throw std::invalid_argument("terrain patch: nesting deeper than 64 levels");
    try {
        const nlohmann::json j = nlohmann::json::parse(text.begin(), text.end());
        if (!j.is_object())
            throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
        g.n0 = json_number(j.at("n0"));
        g.e0 = json_number(j.at("e0"));
        g.step = json_number(j.at("step"));
        // Cut to its integer part; values beyond any valid size are refused below.
        const double size_value = json_number(j.at("size"));
        // The range is tested before the cast, since converting a double that int32 cannot hold is
        // undefined; NaN fails the test as well. 33.9 becomes 33, while 2e6 becomes 0 and is
        // refused by the size check.
        g.size = (size_value > -1e6 && size_value < 1e6) ? static_cast<std::int32_t>(size_value) : 0;
        const nlohmann::json& down = j.at("down");
        if (!down.is_array())
            throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + down.type_name(), &down);
        g.down.reserve(down.size());
        for (const auto& v : down) g.down.push_back(json_number(v));
    } catch (const nlohmann::json::exception& e) {
        // Syntax errors, keys missing in at() and the type errors raised above all arrive here, so
        // the caller sees one exception type for them.
        throw std::invalid_argument(std::string("terrain patch: ") + e.what());
    }
    if (g.size < 2 || g.size > 257 || !(g.step > 0) ||
        g.down.size() != static_cast<std::size_t>(g.size) * static_cast<std::size_t>(g.size))
        throw std::invalid_argument("terrain patch: need 2 <= size <= 257, step > 0 and size*size heights");
    return g;
}

std::vector<std::uint8_t> encode_terrain(const TerrainGrid* grid, std::int32_t value) {
    const bool has = grid != nullptr && grid->size >= 2;
    std::size_t m = has ? grid->down.size() : 0;
    // Zero-filled, so without a grid the size field stays 0 and the blob is 36 bytes; a grid of
    // size 3 has 9 heights and takes 72.
    std::vector<std::uint8_t> b(36 + 4 * m, 0);
    std::memcpy(b.data(), "ZMBT", 4);
    le::set_u16(b.data() + 4, 2);
    le::set_u16(b.data() + 6, 0);
    le::set_u32(b.data() + 8, static_cast<std::uint32_t>(value));
    if (has) {
        le::set_u32(b.data() + 12, static_cast<std::uint32_t>(grid->size));
        le::set_f64(b.data() + 16, grid->n0);
        le::set_f64(b.data() + 24, grid->e0);
        le::set_f32(b.data() + 32, static_cast<float>(grid->step));
        for (std::size_t i = 0; i < m; ++i) le::set_f32(b.data() + 36 + 4 * i, static_cast<float>(grid->down[i]));
    }
    return b;
}

std::vector<std::uint8_t> WorldPatch::encode_terrain(std::int32_t value) const {
    std::vector<std::uint8_t> b = kvo::encode_terrain(this, value);
    const std::int64_t n = size;
    // Only a grid the blob carries gets its cover and zones appended.
    if (cover.empty() || k <= 0 || n < 2) return b;
    // Cover is k times finer than the heights and includes both end nodes: k = 4 and n = 257 give
    // a side of 1025. The bound on side keeps side * side within 64 bits.
    const std::uint64_t side = static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(n - 1) + 1;
    if (side >= (std::uint64_t{1} << 31) || cover.size() != side * side) return b;
    std::uint16_t flags;
    if (k == 1) {
        le::set_u16(b.data() + 4, 2);
        flags = 1;
    } else {
        // Flag 1 marks the cover and flag 2 the k written ahead of it; with k = 1 both that field
        // and flag 2 are absent.
        le::set_u16(b.data() + 4, 3);
        flags = 3;
        le::put_u32(b, static_cast<std::uint32_t>(k));
    }
    b.insert(b.end(), cover.begin(), cover.end());
    if (n > 1 && (n - 1) % 16 == 0) {
        // Zones sit on every 16th node, both ends included: n = 33 needs 3 * 3 = 9. Any other
        // count leaves them out but keeps the cover.
        const std::uint64_t zs = static_cast<std::uint64_t>((n - 1) / 16 + 1);
        if (zones.size() == zs * zs) {
            flags |= 4;
            le::put_u32(b, 16);
            b.insert(b.end(), zones.begin(), zones.end());
        }
    }
    // The flags go in last, through a fresh b.data(), because the appends may have moved the
    // buffer.
    le::set_u16(b.data() + 6, flags);
    return b;
}

}  // namespace kvo
