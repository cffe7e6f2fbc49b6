#include "structures/solid_source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/terrain.hpp"

namespace {

using kvo::Vec3;

Vec3 at(double x, double y, double z = 0) { return kvo::vec3(x, y, z); }

// A source that yields one solid per rebuild and counts every rebuild, as the
// pylon and structure sources do.
class CountingSource : public kvo::SolidSourceBase<int> {
public:
    void update(const Vec3& c, const kvo::Terrain&, double radius) override {
        if (!begin_rebuild(c, radius)) return;
        ++generation_;
        solids_.clear();
        if (!data_ || !enabled_) return;
        kvo::SolidObject s;
        s.id = static_cast<std::uint64_t>(*data_);
        s.radius = radius;
        solids_.push_back(s);
    }
};

kvo::Terrain flat() { return kvo::Terrain(0, 0, 1, 2, std::vector<double>(4, 0.0)); }

TEST(SolidSourceIds, StructureIdPacksKindAndWrapsCoordinates) {
    // x = 12.34 -> 123, y = -0.06 -> round(-0.6) = -1 -> field 2^20 - 1.
    const std::uint64_t id = kvo::structure_solid_id(17, 12.34, -0.06);
    EXPECT_EQ(id >> 60, 5u);
    EXPECT_EQ((id >> 40) & 0xFF, 17u);
    EXPECT_EQ((id >> 20) & 0xFFFFF, 123u);
    EXPECT_EQ(id & 0xFFFFF, 0xFFFFFu);
    // Halves round away from zero: 0.25 -> 2.5 -> 3, -0.25 -> -3.
    EXPECT_EQ(kvo::structure_solid_id(0, 0.25, -0.25),
              (5ull << 60) | (3ull << 20) | ((1ull << 20) - 3));
    // A coordinate beyond 2^20 / 10 m keeps only the low 20 bits.
    EXPECT_EQ((kvo::structure_solid_id(0, 104857.7, 0) >> 20) & 0xFFFFF, 1u);
    // Damaged coordinates never reach an undefined conversion.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(kvo::structure_solid_id(1, nan, INFINITY), (5ull << 60) | (1ull << 40));
    EXPECT_EQ(kvo::solid_round(nan), 0);
    EXPECT_EQ(kvo::solid_round(1e300), 0);
    EXPECT_EQ(kvo::solid_round(-2.5), -3);
}

TEST(SolidSourceIds, PylonAndSpanIdsKeepLowBitsOfWayAndIndex) {
    const std::int64_t way = (1ll << 34) + 77;  // wraps to 77
    EXPECT_EQ(kvo::pylon_solid_id(way, 3), (6ull << 60) | (77ull << 16) | 3u);
    EXPECT_EQ(kvo::cable_span_id(way, 0x12345), (4ull << 60) | (77ull << 16) | 0x2345u);
    EXPECT_EQ(kvo::solid_id_top4(kvo::pylon_solid_id(-1, 0)), 6u);
    EXPECT_EQ(kvo::pylon_solid_id(-1, 0), (6ull << 60) | (((1ull << 34) - 1) << 16));
    EXPECT_EQ(kvo::solid_id_top8(0x48ull << 56), 0x48u);
}

TEST(SolidSourceKinds, WordsOfTheSevenKinds) {
    const char* words[] = {"tree", "house", "building", "pylon", "structure", "prop", "rock"};
    for (int k = 1; k <= 7; ++k) EXPECT_STREQ(kvo::solid_kind_word(k), words[k - 1]);
    EXPECT_STREQ(kvo::solid_kind_word(0), "");
    EXPECT_STREQ(kvo::solid_kind_word(8), "");
    EXPECT_EQ(static_cast<int>(kvo::SolidKind::rock), 7);
}

TEST(SolidSourceUpdate, TwoMetreRuleAndGrownReach) {
    CountingSource s;
    s.set_data(std::make_shared<const int>(5));
    const auto t = flat();
    EXPECT_EQ(s.generation(), 0u);
    EXPECT_EQ(s.valid(), 0);
    s.update(at(0, 0, 0), t, 10);  // the first update always rebuilds, also at the origin
    EXPECT_EQ(s.generation(), 1u);
    EXPECT_EQ(s.valid(), 1);
    ASSERT_EQ(s.solids().size(), 1u);

    s.update(at(1.9, 0, 50), t, 10);  // less than 2 m: nothing changes
    EXPECT_EQ(s.generation(), 1u);
    EXPECT_EQ(s.centre().z, 0.0);
    s.update(at(0, 0), t, 5);  // a smaller reach is covered by the old solids
    EXPECT_EQ(s.generation(), 1u);

    s.update(at(0, 0), t, 20);  // same point, grown reach: rebuild for the whole reach
    EXPECT_EQ(s.generation(), 2u);
    EXPECT_EQ(s.reach(), 20.0);
    EXPECT_EQ(s.solids()[0].radius, 20.0);
    s.update(at(1.9, 0), t, 20);
    EXPECT_EQ(s.generation(), 2u);

    s.update(at(0, 2.0, 7), t, 20);  // 2.0 m away rebuilds and stores the whole centre
    EXPECT_EQ(s.generation(), 3u);
    EXPECT_EQ(s.centre().y, 2.0);
    EXPECT_EQ(s.centre().z, 7.0);
}

TEST(SolidSourceUpdate, SwitchesAndDataClearValid) {
    CountingSource s;
    const auto t = flat();
    s.update(at(0, 0), t, 10);  // no data: rebuilt, but nothing to hold
    EXPECT_EQ(s.generation(), 1u);
    EXPECT_TRUE(s.solids().empty());

    s.set_enabled(true);  // already on: stays valid
    EXPECT_EQ(s.valid(), 1);
    s.set_data(std::make_shared<const int>(9));
    EXPECT_EQ(s.valid(), 0);
    s.update(at(0, 0), t, 10);
    EXPECT_EQ(s.generation(), 2u);
    ASSERT_EQ(s.solids().size(), 1u);
    EXPECT_EQ(s.solids()[0].id, 9u);

    s.set_enabled(false);
    EXPECT_EQ(s.valid(), 0);
    s.update(at(0, 0), t, 10);
    EXPECT_EQ(s.generation(), 3u);
    EXPECT_TRUE(s.solids().empty());

    s.invalidate();  // the default does nothing
    EXPECT_EQ(s.valid(), 1);
}

TEST(SolidSourceDefaults, OptionalOperations) {
    CountingSource s;
    const kvo::ISolidSource& i = s;
    EXPECT_TRUE(i.available());
    EXPECT_TRUE(i.parts_at(0, at(1, 2)).empty());
    EXPECT_TRUE(i.parts_at(12345, at(-1, 2)).empty());
    EXPECT_EQ(i.foliage_at(3, at(4, 5)), (std::pair<double, double>{0.0, 0.0}));
}

TEST(SolidSourceUpdate, NonFiniteCentreAlwaysRebuilds) {
    CountingSource s;
    const auto t = flat();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    s.update(at(nan, 0), t, 10);
    s.update(at(nan, 0), t, 10);
    EXPECT_EQ(s.generation(), 2u);
    s.update(at(0, 0), t, 10);
    EXPECT_EQ(s.generation(), 3u);
}

}  // namespace
