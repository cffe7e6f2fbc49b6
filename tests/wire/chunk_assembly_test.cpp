#include "wire/chunk_assembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "chunk_region_fixture.hpp"
#include "model/bytes.hpp"
#include "wire/chunk_sections.hpp"
#include "wire/near_chunks.hpp"

namespace {

using kvo::ChunkKey;
using kvo::ChunkMap;
using kvo::wp::chunk_tag;
using kvo::wp::WorldChunk;

// The 64 chunks of a region as the viewer gets them: cut, encoded, read.
ChunkMap cut(const kvo::WorldPatch& region, std::uint64_t seed = 5) {
    ChunkMap m;
    for (const auto& chunk : chunkfix::cut_all(region, seed))
        m[ChunkKey{0, chunk.i, chunk.j}] = kvo::wp::read_chunk(kvo::wp::write_chunk(chunk), {});
    return m;
}

// The section `tag` of a chunk replaced by `payload` (added when absent), or removed.
void put_section(WorldChunk& c, const char (&tag)[5], const kvo::SectionBytes& payload) {
    for (auto& s : c.sections)
        if (s.id == chunk_tag(tag)) {
            s = kvo::chunk_section(s.id, payload);
            return;
        }
    c.sections.push_back(kvo::chunk_section(chunk_tag(tag), payload));
}
void drop_section(WorldChunk& c, const char (&tag)[5]) {
    std::erase_if(c.sections, [&](const auto& s) { return s.id == chunk_tag(tag); });
}
void drop_everywhere(ChunkMap& m, const char (&tag)[5]) {
    for (auto& [k, c] : m) drop_section(c, tag);
}

// Record equality over every field the chunks carry.
bool same(const kvo::RoadLine& a, const kvo::RoadLine& b) {
    return !kvo::line_less(a, b) && !kvo::line_less(b, a);
}
bool same(const kvo::Footprint& a, const kvo::Footprint& b) {
    return a.rings == b.rings && a.min_x == b.min_x && a.max_x == b.max_x && a.min_y == b.min_y && a.max_y == b.max_y;
}
bool same(const kvo::GroundArea& a, const kvo::GroundArea& b) {
    return same(a.footprint, b.footprint) && a.ground_class == b.ground_class && a.aux == b.aux;
}
bool same(const kvo::Building& a, const kvo::Building& b) {
    return same(*a.outline, *b.outline) && a.height == b.height && a.min_height == b.min_height &&
           a.imported == b.imported && a.landmark == b.landmark && a.kind == b.kind;
}
bool same(const kvo::StreetProp& a, const kvo::StreetProp& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
bool same(const kvo::Vec3& a, const kvo::Vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
bool same(const kvo::PowerItem& a, const kvo::PowerItem& b) {
    if (a.id != b.id || !same(kvo::Vec3{a.x, a.y, a.z}, kvo::Vec3{b.x, b.y, b.z}) || a.radius != b.radius ||
        a.height != b.height || a.segments.size() != b.segments.size())
        return false;
    for (std::size_t k = 0; k < a.segments.size(); ++k) {
        const auto &s = a.segments[k], &t = b.segments[k];
        if (s.kind != t.kind || !same(s.a, t.a) || !same(s.b, t.b) || s.radius != t.radius) return false;
    }
    return true;
}
bool same(const kvo::Structure& a, const kvo::Structure& b) {
    if (a.id != b.id || !same(kvo::Vec3{a.x, a.y, a.z}, kvo::Vec3{b.x, b.y, b.z}) || a.radius != b.radius ||
        a.height != b.height || a.indices != b.indices || a.hulls.size() != b.hulls.size() ||
        a.vertices.size() != b.vertices.size())
        return false;
    for (std::size_t p = 0; p < a.hulls.size(); ++p) {
        if (a.hulls[p].size() != b.hulls[p].size()) return false;
        for (std::size_t k = 0; k < a.hulls[p].size(); ++k) {
            const auto &h = a.hulls[p][k], &g = b.hulls[p][k];
            if (h.nx != g.nx || h.ny != g.ny || h.nz != g.nz || h.d != g.d || h.joined != g.joined) return false;
        }
    }
    for (std::size_t k = 0; k < a.vertices.size(); ++k) {
        const auto &v = a.vertices[k], &w = b.vertices[k];
        if (!same(v.position, w.position) || !same(v.normal, w.normal) || v.u != w.u || v.v != w.v ||
            v.layer != w.layer || v.material != w.material)
            return false;
    }
    return true;
}
bool same(const kvo::DeckLine& a, const kvo::DeckLine& b) {
    return same(a.line, b.line) && a.heights == b.heights && a.ramp == b.ramp;
}

template <class T>
void expect_same_lists(const std::vector<T>& got, const std::vector<T>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) ASSERT_TRUE(same(got[k], want[k])) << what << " " << k;
}

struct Bounds {
    double mn = 1e18, xn = -1e18, me = 1e18, xe = -1e18;
};
Bounds bounds_of(const std::vector<float>& p) {
    Bounds b;
    for (std::size_t k = 0; k + 1 < p.size(); k += 2) {
        b.mn = std::min<double>(b.mn, p[k]);
        b.xn = std::max<double>(b.xn, p[k]);
        b.me = std::min<double>(b.me, p[k + 1]);
        b.xe = std::max<double>(b.xe, p[k + 1]);
    }
    return b;
}

// The server's objects that the two rules put into the 64 cut chunks.
struct Cut64 {
    kvo::ChunkBlock block;
    bool holds(double n, double e) const {
        for (int i = block.first_i + 1; i <= block.first_i + 8; ++i)
            for (int j = block.first_j + 1; j <= block.first_j + 8; ++j)
                if (block.holds(i, j, n, e)) return true;
        return false;
    }
    bool touches(double mn, double xn, double me, double xe) const {
        for (int i = block.first_i + 1; i <= block.first_i + 8; ++i)
            for (int j = block.first_j + 1; j <= block.first_j + 8; ++j)
                if (kvo::box_touches_chunk(i, j, mn, xn, me, xe)) return true;
        return false;
    }
};

class ChunkAssembly : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        chunkfix::Spec spec;
        spec.centre_north = 960.0 * 2;  // i0 = -2, j0 = -5: negative and positive indices
        spec.centre_east = -960.0;
        server_ = new kvo::WorldPatch(chunkfix::make_region(spec));
        chunks_ = new ChunkMap(cut(*server_));
        origin_ = new kvo::WorldPatch(chunkfix::make_region());  // centred at (0, 0): i0 = j0 = -4
        origin_chunks_ = new ChunkMap(cut(*origin_));
        // Without lines no road raster is painted: faster for the cases that
        // do not look at roads.
        no_lines_ = new ChunkMap(*origin_chunks_);
        drop_everywhere(*no_lines_, "LINE");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete chunks_;
        delete origin_;
        delete origin_chunks_;
        delete no_lines_;
    }
    static kvo::WorldPatch* server_;
    static ChunkMap* chunks_;
    static kvo::WorldPatch* origin_;
    static ChunkMap* origin_chunks_;
    static ChunkMap* no_lines_;
};
kvo::WorldPatch* ChunkAssembly::server_ = nullptr;
ChunkMap* ChunkAssembly::chunks_ = nullptr;
kvo::WorldPatch* ChunkAssembly::origin_ = nullptr;
ChunkMap* ChunkAssembly::origin_chunks_ = nullptr;
ChunkMap* ChunkAssembly::no_lines_ = nullptr;

TEST_F(ChunkAssembly, RegionEqualsTheServersCutSquare) {
    std::string error;
    const auto got = kvo::assemble_chunks(*chunks_, -2, -5, error);
    ASSERT_TRUE(got) << error;
    const kvo::WorldPatch& s = *server_;
    const Cut64 cut64{*kvo::ChunkBlock::of(s)};

    EXPECT_EQ(got->n0, 1920.0);
    EXPECT_EQ(got->e0, -960.0);
    EXPECT_EQ(got->step, 15.0);
    ASSERT_EQ(got->size, 513);
    for (std::size_t r = 0; r < 513; ++r)
        for (std::size_t c = 0; c < 513; ++c)
            ASSERT_EQ(got->down[r * 513 + c], s.down[(r + 64) * 641 + c + 64]) << r << " " << c;
    ASSERT_EQ(got->k, 3);
    ASSERT_EQ(got->cover.size(), 1537u * 1537u);
    for (std::size_t r = 0; r < 1537; ++r)
        for (std::size_t c = 0; c < 1537; ++c)
            ASSERT_EQ(got->cover[r * 1537 + c], s.cover[(r + 192) * 1921 + c + 192]) << r << " " << c;
    ASSERT_EQ(got->zones.size(), 33u * 33u);
    for (std::size_t r = 0; r < 33; ++r)
        for (std::size_t c = 0; c < 33; ++c) ASSERT_EQ(got->zones[r * 33 + c], s.zones[(r + 4) * 41 + c + 4]);

    std::vector<kvo::RoadLine> lines;
    for (const auto& l : s.roads->lines) {
        const Bounds b = bounds_of(l.points);
        if (cut64.touches(b.mn, b.xn, b.me, b.xe)) lines.push_back(l);
    }
    std::sort(lines.begin(), lines.end(), kvo::line_less);
    ASSERT_TRUE(got->roads);
    expect_same_lists(got->roads->lines, lines, "lines");
    EXPECT_FALSE(got->roads->fine.dist.empty()) << "the raster is painted";

    std::vector<kvo::Footprint> areas;
    for (const auto& f : *s.water)
        if (cut64.touches(f.min_x, f.max_x, f.min_y, f.max_y)) areas.push_back(f);
    std::stable_sort(areas.begin(), areas.end(), kvo::footprint_less);
    expect_same_lists(*got->water, areas, "areas");

    std::vector<kvo::GroundArea> ground;
    for (const auto& g : *s.ground)
        if (cut64.touches(g.footprint.min_x, g.footprint.max_x, g.footprint.min_y, g.footprint.max_y)) ground.push_back(g);
    std::sort(ground.begin(), ground.end(), kvo::ground_area_less);
    expect_same_lists(*got->ground, ground, "ground areas");

    std::vector<kvo::Building> buildings;
    for (const auto& b : s.buildings->buildings) {
        double x, y;
        b.outline->centroid(x, y);
        if (cut64.holds(x, y)) buildings.push_back(b);
    }
    std::stable_sort(buildings.begin(), buildings.end(), kvo::building_less);
    expect_same_lists(got->buildings->buildings, buildings, "buildings");

    std::vector<kvo::StreetProp> props;
    for (const auto& p : s.props->props)
        if (cut64.holds(p.north, p.east)) props.push_back(p);
    expect_same_lists(got->props->props, kvo::StreetPropSet(props).props, "props");

    std::vector<kvo::PowerItem> pylons;
    for (const auto& p : s.power->items)
        if (cut64.holds(p.x, p.y)) pylons.push_back(p);
    std::sort(pylons.begin(), pylons.end(), [](const auto& a, const auto& b) { return kvo::item_less(a, b); });
    expect_same_lists(got->power->items, pylons, "pylons");

    std::vector<kvo::Structure> structures;
    for (const auto& st : s.structures->structures)
        if (cut64.holds(st.x, st.y)) structures.push_back(st);
    std::vector<kvo::DeckLine> decks;
    for (const auto& d : s.structures->deck_lines)
        if (d.line.points.size() >= 2 && cut64.holds(d.line.points[0], d.line.points[1])) decks.push_back(d);
    const kvo::StructureSet want(std::move(structures), std::move(decks));
    expect_same_lists(got->structures->structures, want.structures, "structures");
    expect_same_lists(got->structures->deck_lines, want.deck_lines, "bridges");
    EXPECT_GT(want.deck_lines.size(), 2u);

    std::vector<std::array<float, 2>> stations;
    for (const auto& st : s.stations)
        if (cut64.holds(st[0], st[1])) stations.push_back(st);
    std::sort(stations.begin(), stations.end());
    EXPECT_EQ(got->stations, stations);
    std::vector<std::vector<float>> platforms;
    for (const auto& p : s.platforms)
        if (p.size() >= 2 && cut64.holds(p[0], p[1])) platforms.push_back(p);
    std::sort(platforms.begin(), platforms.end());
    EXPECT_EQ(got->platforms, platforms);
    EXPECT_GT(platforms.size(), 2u);
}

TEST_F(ChunkAssembly, LinesMergedOnceEqualCopiesKept) {
    std::string error;
    const auto got = kvo::assemble_chunks(*origin_chunks_, -4, -4, error);
    ASSERT_TRUE(got) << error;
    const auto copies = [&](const std::vector<float>& pts) {
        return std::count_if(got->roads->lines.begin(), got->roads->lines.end(),
                             [&](const kvo::RoadLine& l) { return l.points == pts; });
    };
    EXPECT_EQ(copies({500, 100, 500, 2000}), 1) << "crossed three chunks";
    EXPECT_EQ(copies({760, 200, 960, 200}), 1) << "ended on a chunk edge";
    EXPECT_EQ(copies({-800, -700, -770, -630}), 2) << "two equal lines of one chunk";
    EXPECT_TRUE(std::is_sorted(got->roads->lines.begin(), got->roads->lines.end(), kvo::line_less));

    // The merge itself: a record in several lists once, the largest count of one list kept.
    const auto L = [](float x) { return chunkfix::road(1, 2.0f, {x, x}); };
    const auto merged = kvo::merge_lines({{L(3), L(1), L(3)}, {L(1), L(2), L(3)}, {L(2), L(2), L(2)}, {}});
    std::vector<float> firsts;
    for (const auto& l : merged) firsts.push_back(l.points[0]);
    EXPECT_EQ(firsts, (std::vector<float>{1, 2, 2, 2, 3, 3}));
}

TEST_F(ChunkAssembly, FailureTable) {
    const auto edit = [](const ChunkMap& base, int i, int j, std::function<void(WorldChunk&)> f) {
        ChunkMap m = base;
        f(m.at(ChunkKey{0, i, j}));
        return m;
    };
    const ChunkMap& base = *no_lines_;
    kvo::SectionBytes hgt = *kvo::section_bytes(base.at({0, -4, -4}), chunk_tag("HGT "));
    const auto payload = [](std::function<void(kvo::SectionBytes&)> f) {
        kvo::SectionBytes b;
        f(b);
        return b;
    };
    const auto cover = [](std::uint16_t side, std::uint16_t k, std::size_t bytes) {
        kvo::SectionBytes b;
        kvo::le::put_u16(b, side);
        kvo::le::put_u16(b, k);
        b.resize(b.size() + bytes, 1);
        return b;
    };
    const auto zones = [](std::uint16_t cells, std::uint16_t per, std::size_t bytes) {
        kvo::SectionBytes b;
        kvo::le::put_u16(b, cells);
        kvo::le::put_u16(b, per);
        b.resize(b.size() + bytes, 1);
        return b;
    };
    const auto building = [](std::uint32_t rings) {
        kvo::SectionBytes b;
        kvo::le::put_u32(b, 1);
        kvo::le::put_f32(b, 5);
        kvo::le::put_f32(b, 0);
        b.insert(b.end(), {0, 0, 0, 0});
        kvo::le::put_u32(b, rings);
        for (std::uint32_t r = 0; r < rings; ++r) kvo::le::put_u32(b, 0);
        return b;
    };
    ChunkMap seed_first = base;
    seed_first.at({0, -4, -4}).world_seed = 77;
    ChunkMap missing = base;
    missing.erase({0, -4, 3});
    ChunkMap missing2 = base;
    missing2.erase({0, -2, 1});
    ChunkMap mixed_steps = base;
    put_section(mixed_steps.at({0, -4, -4}), "CLS ", cover(65, 1, 65 * 65));
    const struct {
        const char* name;
        ChunkMap chunks;
        std::string want;
    } cases[] = {
        {"chunk -4,3 missing", missing, "chunk -4,3 is missing"},
        {"chunk (i0 + 2, j0 + 5) missing", missing2, "chunk -2,1 is missing"},
        {"another seed", edit(base, -1, 2, [](WorldChunk& c) { c.world_seed = 6; }), "chunks of different worlds (seed)"},
        {"chunk (i0, j0) the odd one", seed_first, "chunks of different worlds (seed)"},
        {"no heights", edit(base, 0, 0, [](WorldChunk& c) { drop_section(c, "HGT "); }), "a chunk without heights"},
        {"64 nodes", edit(base, 0, 0, [&](WorldChunk& c) { auto b = hgt; b[0] = 64; put_section(c, "HGT ", b); }),
         "heights: wrong node count"},
        {"heights cut short", edit(base, 3, 3, [&](WorldChunk& c) { auto b = hgt; b.pop_back(); put_section(c, "HGT ", b); }),
         "chunk section ends early"},
        {"heights of one byte", edit(base, 3, 3, [&](WorldChunk& c) { put_section(c, "HGT ", {65}); }),
         "chunk section ends early"},
        {"cover k = 0", edit(base, 1, 1, [&](WorldChunk& c) { put_section(c, "CLS ", cover(1, 0, 1)); }), "cover: wrong size"},
        {"cover side not 64 k + 1", edit(base, 1, 1, [&](WorldChunk& c) { put_section(c, "CLS ", cover(192, 3, 192 * 192)); }),
         "cover: wrong size"},
        {"cover bytes short", edit(base, 1, 1, [&](WorldChunk& c) { put_section(c, "CLS ", cover(193, 3, 193 * 193 - 1)); }),
         "cover: wrong size"},
        {"cover bytes long", edit(base, 1, 1, [&](WorldChunk& c) { put_section(c, "CLS ", cover(193, 3, 193 * 193 + 1)); }),
         "cover: wrong size"},
        {"cover k = 9 refused before any grid", edit(base, -4, -4, [&](WorldChunk& c) { put_section(c, "CLS ", cover(577, 9, 577 * 577)); }),
         "cover: wrong size"},
        {"cover k = 1 among k = 3", edit(base, 2, 2, [&](WorldChunk& c) { put_section(c, "CLS ", cover(65, 1, 65 * 65)); }),
         "cover: chunks with different steps"},
        {"cover k = 1 first", mixed_steps, "cover: chunks with different steps"},
        {"climate 4 cells", edit(base, 0, 1, [&](WorldChunk& c) { put_section(c, "KOPP", zones(4, 16, 16)); }), "climate: wrong size"},
        {"climate 8 nodes a cell", edit(base, 0, 1, [&](WorldChunk& c) { put_section(c, "KOPP", zones(5, 8, 25)); }), "climate: wrong size"},
        {"climate 24 bytes", edit(base, 0, 1, [&](WorldChunk& c) { put_section(c, "KOPP", zones(5, 16, 24)); }), "climate: wrong size"},
        {"climate 26 bytes", edit(base, 0, 1, [&](WorldChunk& c) { put_section(c, "KOPP", zones(5, 16, 26)); }), "climate: wrong size"},
        {"building without an outline", edit(base, 1, 0, [&](WorldChunk& c) { put_section(c, "BLDG", building(0)); }),
         "a building without an outline"},
        {"line count too big", edit(base, 1, 0, [&](WorldChunk& c) { put_section(c, "LINE", payload([](auto& b) { kvo::le::put_u32(b, 2); b.resize(27); })); }),
         "chunk section: bad count"},
        {"prop count too big", edit(base, 1, 0, [&](WorldChunk& c) { put_section(c, "PROP", payload([](auto& b) { kvo::le::put_u32(b, 1); b.resize(31); })); }),
         "chunk section: bad count"},
        {"pylon spans too many", edit(base, 1, 0, [&](WorldChunk& c) {
             put_section(c, "POWR", payload([](auto& b) { kvo::le::put_u32(b, 1); b.resize(4 + 48); kvo::le::put_u32(b, 1); b.resize(b.size() + 56); }));
         }),
         "chunk section: bad count"},
        {"structures without bridges", edit(base, 1, 0, [&](WorldChunk& c) { put_section(c, "STRC", payload([](auto& b) { kvo::le::put_u32(b, 0); })); }),
         "chunk section ends early"},
        {"platform list too long", edit(base, 1, 0, [&](WorldChunk& c) {
             put_section(c, "STAT", payload([](auto& b) { kvo::le::put_u32(b, 0); kvo::le::put_u32(b, 1); kvo::le::put_u32(b, 9); }));
         }),
         "chunk section: bad count"},
        {"section of format 3", edit(base, 1, 0, [&](WorldChunk& c) { c.sections[1].format = 3; }), "chunk section of another format"},
        {"bad deflate stream", edit(base, 1, 0, [&](WorldChunk& c) { c.sections[0].bytes.resize(c.sections[0].bytes.size() / 2); }),
         "chunk section: bad deflate data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto got = kvo::assemble_chunks(c.chunks, -4, -4, error);
        EXPECT_FALSE(got);
        EXPECT_EQ(error, c.want);
    }
}

// What the chunks may leave out or carry beside the region: each changes
// the result only as said.
TEST_F(ChunkAssembly, OptionalSectionsAndOtherChunks) {
    std::string error;
    const auto plain = kvo::assemble_chunks(*no_lines_, -4, -4, error);
    ASSERT_TRUE(plain) << error;
    EXPECT_FALSE(plain->roads) << "no chunk with LINE: no road map";
    EXPECT_EQ(error, "");

    // Far chunks (and a chunk of another region) change nothing; the map is only read.
    ChunkMap extra = *no_lines_;
    for (int k = -4; k < 4; ++k) extra[ChunkKey{1, k, k}] = WorldChunk{};
    extra[ChunkKey{0, 40, 40}] = WorldChunk{};
    const ChunkMap before = extra;
    const auto with_far = kvo::assemble_chunks(extra, -4, -4, error);
    ASSERT_TRUE(with_far) << error;
    EXPECT_EQ(with_far->down, plain->down);
    EXPECT_EQ(with_far->cover, plain->cover);
    EXPECT_EQ(with_far->buildings->buildings.size(), plain->buildings->buildings.size());
    EXPECT_EQ(extra.size(), before.size());
    EXPECT_EQ(kvo::wp::write_chunk(extra.at({0, 0, 0})), kvo::wp::write_chunk(before.at({0, 0, 0})));

    // No cover and no zones anywhere: empty grids, k = 1.
    ChunkMap bare = *no_lines_;
    drop_everywhere(bare, "CLS ");
    drop_everywhere(bare, "KOPP");
    const auto nocover = kvo::assemble_chunks(bare, -4, -4, error);
    ASSERT_TRUE(nocover) << error;
    EXPECT_TRUE(nocover->cover.empty());
    EXPECT_EQ(nocover->k, 1);
    EXPECT_TRUE(nocover->zones.empty());

    // Every chunk at k = 8 (the largest accepted): a cover grid of 4097 x 4097.
    ChunkMap fine = bare;
    kvo::SectionBytes k8;
    kvo::le::put_u16(k8, 513);
    kvo::le::put_u16(k8, 8);
    k8.resize(4 + 513 * 513, 9);
    for (auto& [key, c] : fine) put_section(c, "CLS ", k8);
    const auto eight = kvo::assemble_chunks(fine, -4, -4, error);
    ASSERT_TRUE(eight) << error;
    EXPECT_EQ(eight->k, 8);
    EXPECT_EQ(eight->cover.size(), 4097u * 4097u);
    EXPECT_EQ(std::count(eight->cover.begin(), eight->cover.end(), 9), 4097 * 4097);

    // Lines of count 0 everywhere: a road map built from no lines.
    ChunkMap empty_lines = bare;
    for (auto& [key, c] : empty_lines) put_section(c, "LINE", {0, 0, 0, 0});
    const auto noroads = kvo::assemble_chunks(empty_lines, -4, -4, error);
    ASSERT_TRUE(noroads) << error;
    ASSERT_TRUE(noroads->roads);
    EXPECT_TRUE(noroads->roads->lines.empty());

    // A building with one empty ring reads (the building set leaves it out);
    // records that hold a value that is no number are left out when read.
    ChunkMap odd = bare;
    kvo::SectionBytes b;
    kvo::le::put_u32(b, 2);
    for (float h : {5.0f, NAN}) {
        kvo::le::put_f32(b, h);
        kvo::le::put_f32(b, 0);
        b.insert(b.end(), {1, 0, 2, 0});
        kvo::put_rings(b, {{10, 10, 20, 10, 20, 20}});
    }
    put_section(odd.at({0, 0, 0}), "BLDG", b);
    kvo::SectionBytes one_empty;
    kvo::le::put_u32(one_empty, 1);
    one_empty.resize(4 + 12, 0);
    kvo::le::put_u32(one_empty, 1);
    kvo::le::put_u32(one_empty, 0);
    put_section(odd.at({0, 1, 1}), "BLDG", one_empty);
    kvo::SectionBytes stat;
    kvo::le::put_u32(stat, 2);
    for (float v : {1.0f, 2.0f, NAN, 3.0f}) kvo::le::put_f32(stat, v);
    kvo::le::put_u32(stat, 0);
    put_section(odd.at({0, 2, 2}), "STAT", stat);
    const auto read = kvo::assemble_chunks(odd, -4, -4, error);
    ASSERT_TRUE(read) << error;
    const auto origin_buildings = [](const kvo::WorldPatch& w) {
        int n = 0;
        for (const auto& bd : w.buildings->buildings) n += bd.outline->rings[0][0] == 10.0f && bd.kind == 2;
        return n;
    };
    EXPECT_EQ(origin_buildings(*read), 1);
    EXPECT_NE(std::find(read->stations.begin(), read->stations.end(), std::array<float, 2>{1, 2}), read->stations.end());
}

TEST_F(ChunkAssembly, TimingLinesInOrder) {
    ASSERT_EQ(setenv("KVO_TIMING", "", 1), 0);
    testing::internal::CaptureStderr();
    std::string error;
    const auto got = kvo::assemble_chunks(*no_lines_, -4, -4, error);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("KVO_TIMING");
    ASSERT_TRUE(got) << error;
    std::vector<std::string> stages;
    for (std::size_t at = 0; (at = err.find("timing: stage ", at)) != std::string::npos; ++at)
        stages.push_back(err.substr(at + 14, err.find(" ms, cores ", at) - at - 14));
    ASSERT_EQ(stages.size(), 4u) << err;
    const std::vector<std::string> names = {"assemble: chunks read", "assemble: building set", "assemble: road raster",
                                            "assemble: props, power, structures"};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(stages[k].substr(0, names[k].size() + 1), names[k] + " ") << err;

    testing::internal::CaptureStderr();
    kvo::assemble_chunks(*no_lines_, -4, -4, error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "silent without KVO_TIMING";
}

}  // namespace
