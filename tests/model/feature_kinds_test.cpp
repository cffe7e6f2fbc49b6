/*
 * Checks two parts of the world format: the numbered table of feature kinds and the geometry
 * tables of blocks. The kind tests walk the whole list once to prove its numbering, then query the
 * lookups at the edges of that numbering. The geometry tests make FlatBuffers tables by hand, with
 * build_geometry or with flatc, and pass them to read_geometry, comparing the decoded parts or the
 * text of the refusal. Tables made by hand allow missing fields and counts that do not match the
 * points.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "model/block_geometry.hpp"
#include "model/feature_kinds.hpp"
#include "testing/test_support.hpp"

namespace wf = kvo::world_format;

namespace {

TEST(FeatureKind, TableShape) {
    const auto kinds = wf::feature_kinds();
    // Ten groups plus 85 sub-kinds: the last indices listed below are 10, 10, 4, 4, 6, 20, 14, 4,
    // 10 and 3. Appending a kind to a group changes this number and that group's row in
    // counts_last.
    ASSERT_EQ(kinds.size(), 95u);
    std::map<std::uint32_t, std::string> group_name;
    std::uint32_t prev = 0;
    for (const auto& k : kinds) {
        EXPECT_GT(k.id, prev) << k.name;  // strictly in id order
        EXPECT_FALSE(k.withdrawn);
        // The upper 16 bits are the group and the lower 16 the index in it: 0x00020003 is index 3
        // of group 2. Index 0 is the group itself.
        const std::uint32_t group = k.id >> 16, index = k.id & 0xffff;
        if (index == 0) {
            // Groups count from 1 without gaps: when the third one starts, two names are stored,
            // so its number must be 3.
            EXPECT_EQ(group, group_name.size() + 1) << k.name;
            group_name[group] = std::string(k.name);
            EXPECT_EQ(k.name.find('.'), std::string_view::npos);
        } else {
            // Every index present, each named "<group>.<sub-kind>".
            EXPECT_EQ(prev, k.id - 1) << k.name;
            EXPECT_EQ(std::string(k.name.substr(0, k.name.find('.'))), group_name[group]);
        }
        prev = k.id;
    }
    EXPECT_EQ(group_name.size(), 10u);
    const std::map<std::string, std::uint32_t> counts_last = {
        {"water.sea", 0x0001000A},   {"road.living_street", 0x0002000A}, {"rail.narrow_gauge", 0x00030004},
        {"path.bridleway", 0x00040004}, {"paved_area.helipad", 0x00050006}, {"area.pool", 0x00060014},
        {"building.temple", 0x0007000E}, {"power.pole", 0x00080004},     {"structure.church", 0x0009000A},
        {"barrier.hedge", 0x000A0003}};
    for (const auto& [name, id] : counts_last) {
        EXPECT_EQ(wf::kind_name(id), name);
        EXPECT_TRUE(wf::known_kind(id));
        EXPECT_FALSE(wf::known_kind(id + 1)) << name;  // the last index of its group
    }
    EXPECT_EQ(wf::kind_name(0x00010000), "water");
    EXPECT_EQ(wf::kind_name(0x00020003), "road.primary");
    EXPECT_EQ(wf::kind_name(0x00060008), "area.industrial");
    EXPECT_EQ(wf::kind_name(0x00070004), "building.shed");
}

TEST(FeatureKind, Lookups) {
    EXPECT_EQ(wf::normalize_kind(0x00020003), 0x00020003u);
    // An unknown index falls back to its group, here from index 99 to plain group 2. An unknown
    // group, such as 11 in the next line, falls back to 0.
    EXPECT_EQ(wf::normalize_kind((2u << 16) | 99), 0x00020000u);
    EXPECT_EQ(wf::normalize_kind((11u << 16) | 1), 0u);
    EXPECT_EQ(wf::normalize_kind(0), 0u);
    EXPECT_EQ(wf::normalize_kind(0x0007FFFF), 0x00070000u);
    EXPECT_EQ(wf::kind_name((9u << 16) | 3), "structure.cooling_tower");
    // kind_name has no such fallback: the barrier group ends at index 3, so index 4 has no name at
    // all.
    EXPECT_EQ(wf::kind_name((10u << 16) | 4), "");
    EXPECT_EQ(wf::kind_name(0), "");
    EXPECT_FALSE(wf::known_kind(0));
    EXPECT_FALSE(wf::known_kind(0xFFFF0000u));
}

// ---- block geometry ----

// A bare table with the given fields, built field by field as any writer may.
flatbuffers::DetachedBuffer table(int type, const std::vector<std::int32_t>* points,
                                  const std::vector<std::uint32_t>* parts) {
    flatbuffers::FlatBufferBuilder fbb;
    flatbuffers::Offset<flatbuffers::Vector<std::int32_t>> pts;
    flatbuffers::Offset<flatbuffers::Vector<std::uint32_t>> prt;
    // Vectors must be finished before StartTable, because FlatBuffers does not allow one object to
    // be built inside another.
    if (points) pts = fbb.CreateVector(*points);
    if (parts) prt = fbb.CreateVector(*parts);
    const auto start = fbb.StartTable();
    // The numbers are vtable offsets: 4 for the first field, then 6 and 8. AddElement drops a
    // value equal to its default, so type 0 and type -1 both give a table without that field.
    if (parts) fbb.AddOffset(8, prt);
    if (type >= 0) fbb.AddElement<std::uint8_t>(4, static_cast<std::uint8_t>(type), 0);
    if (points) fbb.AddOffset(6, pts);
    fbb.Finish(flatbuffers::Offset<flatbuffers::Table>(fbb.EndTable(start)));
    return fbb.Release();
}

// The result points into the buffer, which must outlive it. The temporary buffers passed in below
// last until the end of the full expression, after read_geometry has returned.
const flatbuffers::Table* root(const flatbuffers::DetachedBuffer& b) {
    return flatbuffers::GetRoot<flatbuffers::Table>(b.data());
}

using Parts = std::vector<std::vector<wf::GridPoint>>;

std::string geometry_error(const std::vector<std::int32_t>& points, const std::vector<std::uint32_t>& parts) {
    const auto b = table(0, &points, &parts);
    try {
        wf::read_geometry(root(b));
    } catch (const wf::FormatError& e) {
        return e.what();
    }
    // Reached only when the input was accepted, so a refusal that does not happen fails the
    // comparison with a readable text.
    return "no error";
}

TEST(BlockGeometry, Decodes) {
    std::vector<std::int32_t> pts{10, 20, 1, 1, -2, 0};
    std::vector<std::uint32_t> prt{3};
    auto g = wf::read_geometry(root(table(2, &pts, &prt)));
    EXPECT_EQ(g.type, 2);
    // Points after the first are differences: (10, 20) plus (1, 1) is (11, 21), and plus (-2, 0)
    // is (9, 21).
    EXPECT_EQ(g.parts, (Parts{{{10, 20}, {11, 21}, {9, 21}}}));

    pts = {5, 5, 1, 0, 7, 7};
    prt = {2, 1};
    // Differences start afresh in each part: (7, 7) is taken as it stands, not added to (6, 5).
    EXPECT_EQ(wf::read_geometry(root(table(-1, &pts, &prt))).parts, (Parts{{{5, 5}, {6, 5}}, {{7, 7}}}));
    prt = {0, 2, 0, 1, 0};
    EXPECT_EQ(wf::read_geometry(root(table(-1, &pts, &prt))).parts, (Parts{{}, {{5, 5}, {6, 5}}, {}, {{7, 7}}, {}}));

    // Differences wrap around in 32 bits.
    pts = {2147483647, -2147483648, 1, -1};
    prt = {2};
    EXPECT_EQ(wf::read_geometry(root(table(-1, &pts, &prt))).parts,
              (Parts{{{2147483647, -2147483648}, {-2147483648, 2147483647}}}));

    EXPECT_TRUE(wf::read_geometry(root(table(1, &pts, nullptr))).parts.empty());
    EXPECT_EQ(wf::read_geometry(root(table(1, &pts, nullptr))).type, 1);
    // Without points the result is empty and no error, although the count asks for two.
    EXPECT_TRUE(wf::read_geometry(root(table(-1, nullptr, &prt))).parts.empty());
    auto none = wf::read_geometry(nullptr);
    EXPECT_EQ(none.type, 0);
    EXPECT_TRUE(none.parts.empty());

    // A point takes two values: a count of 3 needs six where four are given, and a count of 1
    // leaves two over.
    EXPECT_EQ(geometry_error({1, 2, 3, 4}, {3}), "geometry: parts longer than the points");
    EXPECT_EQ(geometry_error({1, 2, 3, 4}, {1}), "geometry: points left over");
    EXPECT_EQ(geometry_error({1, 2, 3}, {1}), "geometry: points left over");
    // Counts this large would wrap if added or doubled in 32 bits, and must still be found too
    // long.
    EXPECT_EQ(geometry_error({1, 2}, {0xFFFFFFFFu, 0xFFFFFFFFu}), "geometry: parts longer than the points");
}

TEST(BlockGeometry, BuildReadsBack) {
    const std::vector<wf::Geometry> cases = {
        {0, {}},
        {2, {{{1, 2}, {3, 4}, {-5, 6}}}},
        {7, {{}, {{2147483647, -2147483648}, {-2147483648, 2147483647}, {0, 0}}, {}, {{9, 9}}}},
    };
    for (const auto& g : cases) {
        flatbuffers::FlatBufferBuilder fbb;
        fbb.Finish(wf::build_geometry(fbb, g));
        const auto* t = flatbuffers::GetRoot<flatbuffers::Table>(fbb.GetBufferPointer());
        EXPECT_EQ(wf::read_geometry(t), g);
        // Type 0 is left to its default, as FlatBuffers does.
        EXPECT_EQ(t->GetOptionalFieldOffset(4) != 0, g.type != 0);
    }
}

// flatc, given the geometry's schema, reads what we build and builds what we read.
TEST(BlockGeometry, AgreesWithFlatc) {
    if (!zwtest::have_program("flatc")) GTEST_SKIP() << "flatc missing";
    const auto dir = zwtest::temp_dir("geometry-flatc");
    // Fields get their vtable offsets in the order of declaration, which yields the 4, 6 and 8
    // used by table().
    zwtest::write_file(dir / "g.fbs", std::string("table G { type:ubyte; points:[int]; parts:[uint]; }\nroot_type G;\n"));
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(wf::build_geometry(fbb, {3, {{{10, 20}, {11, 21}, {9, 21}}, {{-4, 4}}}}));
    zwtest::write_file(dir / "ours.bin", fbb.GetBufferPointer(), fbb.GetSize());
    // The buffer carries no file identifier, and --raw-binary makes flatc accept it anyway.
    auto r = zwtest::run({"flatc", "--json", "--strict-json", "--raw-binary", "-o", dir.string(),
                          (dir / "g.fbs").string(), "--", (dir / "ours.bin").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto js = zwtest::read_file(dir / "ours.json");
    std::string text(js.begin(), js.end());
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return std::isspace(c); }), text.end());
    EXPECT_EQ(text, R"({"type":3,"points":[10,20,1,1,-2,0,-4,4],"parts":[3,1]})");

    zwtest::write_file(dir / "theirs.json", std::string(R"({"points": [5, 5, 1, 0, 7, 7], "parts": [2, 1]})"));
    r = zwtest::run({"flatc", "-b", "-o", dir.string(), (dir / "g.fbs").string(), (dir / "theirs.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto bin = zwtest::read_file(dir / "theirs.bin");
    ASSERT_GE(bin.size(), 8u);
    const auto g = wf::read_geometry(flatbuffers::GetRoot<flatbuffers::Table>(bin.data()));
    EXPECT_EQ(g.type, 0);
    EXPECT_EQ(g.parts, (Parts{{{5, 5}, {6, 5}}, {{7, 7}}}));
}

}  // namespace
