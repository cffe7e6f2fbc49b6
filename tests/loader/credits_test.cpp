// The credits of the data sets in use: from the catalog (with the catalog's
// dates or today's UTC date), from a mirror manifest, and the built-in
// climate-class credit.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "loader/credits.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"
#include "model/climate_map.hpp"
#include "model/manifest.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = kvo::world_data;
using Credits = std::map<std::string, wd::SourceCredit>;

// Builds the climate map handed to a loader: 2 x 2 cells, or a map object without cells. The
// pointer is non-null either way, so the tests without climate data exercise an empty map rather
// than a missing one.
std::shared_ptr<const kvo::ClimateMap> raster(bool with_cells) {
    auto m = std::make_shared<kvo::ClimateMap>();
    if (with_cells) {
        m->width = m->height = 2;
        m->cells = {1, 2, 3, 4};
    }
    return m;
}

// Asks Python for the day, so that the expected date doesn't come from the code under test. The
// output is cut at its first newline, since print() ends the line; a failed run is reported but
// still returns whatever was printed.
std::string python_utc_day() {
    const auto r = zwtest::run_python("from datetime import datetime, timezone\nprint(datetime.now(timezone.utc).date())");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

std::string entry(const std::string& id, const std::string& name, const std::string& date = "") {
    std::string e = R"({"id":")" + id + R"(","name":")" + name + R"(","url":"file:///nowhere/)" + name +
                    R"(","attribution":")" + name + R"( contributors","terms":"https://terms/)" + name + R"(")";
    // Without a date the key is left out altogether, which is the undated case the catalog test
    // needs.
    if (!date.empty()) e += R"(,"date":")" + date + R"(")";
    return e + "}";
}

class LoaderCredits : public loadertest::CacheHomeTest {
protected:
    std::unique_ptr<kvo::WorldLoader> loader(const std::string& text, bool climate) {
        auto l = std::make_unique<kvo::WorldLoader>(catalog(text), (dir() / "sources").string());
        // Set in both cases, so whether the loader has climate cells depends on the argument
        // alone.
        l->climate = raster(climate);
        return l;
    }
};

TEST_F(LoaderCredits, FromTheCatalog) {
    const std::string text = "{" + std::string(R"("elevation":[)") + entry("dem", "Heights", "2021-02-03") + "]," +
                             R"("landcover":[)" + entry("lc", "Cover") + "]," + R"("vector":[)" +
                             entry("vt", "Map", "2020-01-01") + "]," + R"("buildings":[)" + entry("", "Outlines") +
                             "]," + R"("power":[)" + entry("pw", "Service") + "]}";
    // The day is read on both sides of the call: if midnight UTC passes in between, the credits
    // may carry either day, and both are accepted below.
    const std::string before = python_utc_day();
    const Credits got = loader(text, false)->credits();
    const std::string after = python_utc_day();

    std::vector<std::string> tags;
    // A std::map iterates in key order, so the expected tags are alphabetical, not in catalog
    // order.
    for (const auto& [tag, c] : got) tags.push_back(tag);
    // No "BLDG" for an entry without an id, no "KOPP" without a climate raster.
    EXPECT_EQ(tags, (std::vector<std::string>{"CLS", "HGT", "LMRK", "MVT", "POWR"}));
    const wd::SourceCredit& h = got.at("HGT");
    EXPECT_EQ(h.title, "Heights");
    EXPECT_EQ(h.credit, "Heights contributors");
    EXPECT_EQ(h.terms, "https://terms/Heights");
    EXPECT_EQ(h.date, "2021-02-03");
    EXPECT_EQ(got.at("MVT").date, "2020-01-01");
    // Undated entries carry today's UTC date.
    const std::string today = got.at("CLS").date;
    EXPECT_TRUE(today == before || today == after) << today << " " << before;
    EXPECT_EQ(got.at("POWR").date, today);
    // The landmarks come from the power lines' map service.
    EXPECT_EQ(got.at("LMRK").title, "Service");
    EXPECT_TRUE(got.at("LMRK").credit == got.at("POWR").credit && got.at("LMRK").terms == got.at("POWR").terms &&
                got.at("LMRK").date == got.at("POWR").date);

    // With a climate raster the built-in credit joins them.
    const Credits with = loader(text, true)->credits();
    // An assertion that ends the test, because at() would throw on a missing tag.
    ASSERT_EQ(with.count("KOPP"), 1u);
    EXPECT_EQ(with.at("KOPP").title, "Koppen-Geiger climate classes 1991-2020");
    EXPECT_EQ(with.at("KOPP").date, "2023-10-23");
    EXPECT_NE(with.at("KOPP").credit.find("CC BY 4.0"), std::string::npos);
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(with.at("KOPP").terms.rfind("https://doi.org/", 0), 0u);
    EXPECT_EQ(with.size(), got.size() + 1);
}

TEST_F(LoaderCredits, FromAMirrorManifest) {
    const fs::path mirror = dir() / "mirror";
    wd::Manifest m;
    m.version = "v7";
    m.layers["HGT"] = wd::SourceCredit{"Mirror heights", "someone", "a licence", "2019-09-09"};
    m.layers["KOPP"] = wd::SourceCredit{"Mirror climate", "someone else", "another", "2018-08-08"};
    fs::create_directories(mirror / "zmbd1");
    zwtest::write_file(mirror / "zmbd1" / "manifest.json", wd::write_manifest(m));
    const std::string text =
        R"({"mirror":{"url":"file://)" + mirror.string() + R"(/"},"elevation":[)" + entry("dem", "Catalog") + "]}";
    // Both rounds use the same manifest, which has its own "KOPP" entry: the built-in credit takes
    // its place when the raster has cells, and the manifest's stays when it has none.
    for (const bool climate : {false, true}) {
        SCOPED_TRACE(climate);
        auto l = loader(text, climate);
        std::string error;
        // The manifest is read before the credits are asked for; the checks below presume its
        // entries.
        ASSERT_TRUE(l->mirror_manifest(error)) << error;
        const Credits got = l->credits();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got.at("HGT").title, "Mirror heights");  // the catalog's entry is not used
        EXPECT_EQ(got.at("HGT").date, "2019-09-09");
        EXPECT_EQ(got.at("KOPP").title, climate ? kvo::kClimateCreditTitle : "Mirror climate");
    }
}

TEST(Credits, UtcDate) {
    EXPECT_EQ(kvo::utc_date(0), "1970-01-01");
    // 11016 days of 86400 s: 10957 up to 2000-01-01, then 31 + 28. The year 2000 is divisible by
    // 400 and so keeps its leap day.
    EXPECT_EQ(kvo::utc_date(951782400), "2000-02-29");  // 2000-02-29 00:00:00 UTC
    EXPECT_EQ(kvo::utc_date(951868799), "2000-02-29");  // its last second
}

}  // namespace
