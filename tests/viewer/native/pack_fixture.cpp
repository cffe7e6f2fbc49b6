/*
 * Decodes building packs into meshes, holds packs for a second check by a Python script, and makes
 * small worlds as test input. Decoding walks a 16-byte header and then the records in file order,
 * splitting each inflated payload into the mesh arrays. Packs given to keep wait in the fixture
 * until TearDown writes them out and runs the script. Rings become footprints of buildings, and
 * lists of buildings become regions.
 */
#include "viewer/native/pack_fixture.hpp"

#include <zlib.h>

#include <cstring>
#include <string>

#include "util/bytes.hpp"
#include "testing/test_support.hpp"

namespace packtest {

namespace {

// T must be 4 bytes wide. Nothing is bounds-checked here: the caller sizes the payload from the
// same counts, and since p moves past what was read, the calls must follow the stored order.
template <class T>
void take(std::vector<T>& list, const std::uint8_t*& p, std::size_t count) {
    list.resize(count);
    if (count) std::memcpy(list.data(), p, count * 4);
    p += count * 4;
}

class FlatGround final : public kvo::TerrainHeight {
public:
    explicit FlatGround(int koppen) : koppen_(koppen) {}
    double height(double, double) const override { return 0.0; }
    int koppen(double, double) const override { return koppen_; }

private:
    int koppen_;
};

}  // namespace

// A broken header or a record cut short fails the test and returns the chunks decoded so far, so
// callers may get fewer than the header announces.
Pack read_pack(const Bytes& b) {
    Pack pack;
    if (b.size() < 16 || std::memcmp(b.data(), "ZMBB", 4) != 0 || kvo::le::get_u32(b.data() + 4) != 1) {
        ADD_FAILURE() << "not a building pack";
        return pack;
    }
    pack.revision = kvo::le::get_u32(b.data() + 8);
    const std::uint32_t n = kvo::le::get_u32(b.data() + 12);
    std::size_t at = 16;
    for (std::uint32_t k = 0; k < n; ++k) {
        if (at + 24 > b.size()) {
            ADD_FAILURE() << "record " << k << " cut short";
            return pack;
        }
        const std::uint8_t* h = b.data() + at;
        Chunk c;
        c.ix = static_cast<std::int32_t>(kvo::le::get_u32(h));
        c.iz = static_cast<std::int32_t>(kvo::le::get_u32(h + 4));
        c.crc = kvo::le::get_u32(h + 8);
        const std::uint32_t v = kvo::le::get_u32(h + 12), i = kvo::le::get_u32(h + 16);
        c.length = kvo::le::get_u32(h + 20);
        at += 24;
        if (at + c.length > b.size()) {
            ADD_FAILURE() << "stream " << k << " cut short";
            return pack;
        }
        // Each vertex takes 3 + 3 + 2 + 2 four-byte values, 40 bytes, and each index 4. With 4
        // vertices and 6 indices that is 160 + 24 = 184 bytes.
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(v) * 40 + static_cast<std::size_t>(i) * 4);
        uLongf len = static_cast<uLongf>(payload.size());
        // An empty vector may have a null data pointer, so a payload of no bytes still gets a real
        // address.
        std::uint8_t dummy = 0;
        const int rc = uncompress(payload.empty() ? &dummy : payload.data(), &len, b.data() + at, c.length);
        // A failed inflate doesn't stop the loop: the payload keeps its full size, so the copies
        // below stay in bounds and later records are still read.
        EXPECT_EQ(rc, Z_OK) << "record " << k;
        EXPECT_EQ(len, payload.size()) << "record " << k;
        at += c.length;
        const std::uint8_t* p = payload.data();
        take(c.mesh.positions, p, 3 * static_cast<std::size_t>(v));
        take(c.mesh.normals, p, 3 * static_cast<std::size_t>(v));
        take(c.mesh.uvs, p, 2 * static_cast<std::size_t>(v));
        take(c.mesh.materials, p, 2 * static_cast<std::size_t>(v));
        take(c.mesh.indices, p, i);
        pack.chunks.push_back(std::move(c));
    }
    EXPECT_EQ(at, b.size()) << "bytes after the last record";
    return pack;
}

// The returned reference is the argument, not the stored copy, so it lives only as long as what
// the caller passed.
const Bytes& Checked::keep(const Bytes& pack, std::uint32_t revision) {
    packs_.emplace_back(pack, revision);
    return pack;
}

void Checked::TearDown() {
    if (packs_.empty()) return;
    const auto dir = zwtest::temp_dir("packs");
    // One checker run per revision keeps the Python start-ups few.
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> runs;
    for (std::size_t k = 0; k < packs_.size(); ++k) {
        const auto path = dir / ("pack" + std::to_string(k) + ".zmbb");
        zwtest::write_file(path, packs_[k].first);
        auto it = runs.begin();
        while (it != runs.end() && it->first != packs_[k].second) ++it;
        // Revisions 1, 2, 1 give two runs: packs 0 and 2, then pack 1.
        if (it == runs.end()) it = runs.insert(runs.end(), {packs_[k].second, {}});
        it->second.push_back(path.string());
    }
    const std::string checker = (zwtest::source_dir() / "tests/viewer/native/check_pack.py").string();
    for (const auto& [rev, files] : runs) {
        std::vector<std::string> argv{ZW_PYTHON, checker, std::to_string(rev)};
        argv.insert(argv.end(), files.begin(), files.end());
        const zwtest::RunResult r = zwtest::run(argv);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

std::vector<float> ring(std::initializer_list<std::pair<double, double>> points) {
    std::vector<float> out;
    for (const auto& [n, e] : points) {
        out.push_back(static_cast<float>(n));
        out.push_back(static_cast<float>(e));
    }
    return out;
}

std::vector<float> rect(double n, double e, double dn, double de) {
    return ring({{n, e}, {n, e + de}, {n + dn, e + de}, {n + dn, e}});
}

kvo::Building building(std::vector<std::vector<float>> rings, double height, double roof_rise) {
    auto fp = std::make_shared<kvo::Footprint>();
    fp->rings = std::move(rings);
    // The bounds come from the rings, so this has to follow their assignment.
    fp->update_bounds();
    kvo::Building b;
    b.outline = fp;
    b.height = static_cast<float>(height);
    b.base = 0;
    // Down is positive, so height 10 with a roof rise of 3 puts the eaves at -7.
    b.eaves = -(height - roof_rise);
    b.roof_rise = roof_rise;
    return b;
}

std::shared_ptr<kvo::WorldPatch> region(std::vector<kvo::Building> list, int koppen, double n0, double e0) {
    auto patch = std::make_shared<kvo::WorldPatch>();
    patch->n0 = n0;
    patch->e0 = e0;
    patch->buildings = std::make_shared<const kvo::BuildingSet>(std::move(list), FlatGround(koppen));
    return patch;
}

std::shared_ptr<kvo::WorldPatch> region_as_given(std::vector<kvo::Building> list, double n0, double e0) {
    // Constructed empty and filled afterwards, so the constructor never sees these buildings and
    // can't alter them.
    kvo::BuildingSet set({}, FlatGround(0));
    set.buildings = std::move(list);
    auto patch = std::make_shared<kvo::WorldPatch>();
    patch->n0 = n0;
    patch->e0 = e0;
    patch->buildings = std::make_shared<const kvo::BuildingSet>(std::move(set));
    return patch;
}

// Only a triangle's first vertex is looked at, and the match is exact.
int triangles_with_m0(const Mesh& m, float m0) {
    int count = 0;
    for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3)
        if (m.materials[2 * m.indices[t]] == m0) ++count;
    return count;
}

kvo::Vec3 stored_point(const Mesh& m, std::uint32_t i, double cx, double cz) {
    const float* p = m.positions.data() + 3 * static_cast<std::size_t>(i);
    // Stored axes are east, up and south. With centre (100, -50), a stored (5, 3, -10) gives north
    // 60, east 105, down -3.
    return kvo::vec3(-(p[2] + cz), p[0] + cx, -p[1]);
}

kvo::Vec3 stored_normal(const Mesh& m, std::uint32_t i) {
    const float* p = m.normals.data() + 3 * static_cast<std::size_t>(i);
    // A direction has no place, so the chunk centre is not added.
    return kvo::vec3(-p[2], p[0], -p[1]);
}

}  // namespace packtest
