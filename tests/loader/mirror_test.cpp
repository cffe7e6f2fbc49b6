// The mirror: a folder of data tiles and their manifest written with the
// project's tile and manifest writers, named by the catalog as a file
// location; listed tiles are taken and checked, failures fall back to the
// files on disk, a broken manifest waits 300 s.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "loader/data_tiles.hpp"
#include "loader/data_tiles_fixture.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"
#include "model/content_hash.hpp"
#include "model/manifest.hpp"
#include "model/tile_layers.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = kvo::world_data;
using kvo::WorldLoader;
using loadertest::CacheHomeTest;

const wd::TileKey kListed{12, 2145, 1434};
const wd::TileKey kOther{12, 2146, 1434};

using tilestest::mark_of;
using tilestest::marked_tile;

class Mirror : public CacheHomeTest {
protected:
    fs::path mirror() const { return dir() / "mirror"; }
    fs::path mirror_file(const wd::TileKey& key) const {
        return mirror() / "zmbd1" / std::to_string(key.zoom) / std::to_string(key.x) /
               (std::to_string(key.y) + ".zmbd");
    }
    // Writes the tile into the mirror and lists it; `size_delta` is added to
    // the size the manifest gives.
    void publish(const wd::TileKey& key, const std::string& mark, std::int64_t size_delta = 0) {
        const std::vector<std::uint8_t> bytes = wd::write_tile(marked_tile(key, mark), true);
        fs::create_directories(mirror_file(key).parent_path());
        zwtest::write_file(mirror_file(key), bytes);
        manifest_.tiles[wd::tile_name(key)] = {
            wd::hash_hex(wd::content_hash(bytes)),
            static_cast<std::uint64_t>(static_cast<std::int64_t>(bytes.size()) + size_delta)};
        write_manifest();
    }
    void write_manifest() { zwtest::write_file(mirror() / "zmbd1" / "manifest.json", wd::write_manifest(manifest_)); }
    void write_local(WorldLoader& l, const wd::TileKey& key, bool partial, const std::string& mark) {
        fs::create_directories(l.tile_path(key, partial).parent_path());
        zwtest::write_file(l.tile_path(key, partial), wd::write_tile(marked_tile(key, mark), true));
    }
    std::unique_ptr<WorldLoader> loader() {
        // The catalog's trailing slashes are dropped; a made tile comes out
        // partial with an empty "BLDG".
        auto l = std::make_unique<WorldLoader>(
            catalog(R"({"mirror":{"url":"file://)" + mirror().string() +
                    R"(//"},"buildings":[{"id":"bd","url":"file://)" + (dir() / "none.csv").string() + R"("}]})"),
            (dir() / "sources").string());
        l->data_dir = (dir() / "data").string();
        return l;
    }
    wd::Manifest manifest_{"test-set-2024", 1, {}, {}};
};

TEST_F(Mirror, ListedTileIsTakenCheckedAndStored) {
    fs::create_directories(mirror());
    publish(kListed, "mirror");
    auto l = loader();
    EXPECT_EQ(l->mirror_url, "file://" + mirror().string());
    write_local(*l, kListed, true, "partial");
    bool complete = false;
    std::string error;
    const auto tile = l->get_tile(kListed, false, false, complete, error);
    EXPECT_EQ(mark_of(tile), "mirror");
    EXPECT_TRUE(complete);
    EXPECT_EQ(error, "");
    EXPECT_EQ(l->mirror_tiles, 1);
    EXPECT_EQ(l->tiles_made, 0);
    EXPECT_EQ(zwtest::read_file(l->tile_path(kListed, false)), zwtest::read_file(mirror_file(kListed)));
    EXPECT_FALSE(fs::exists(l->tile_path(kListed, true)));
    ASSERT_TRUE(l->manifest);
    EXPECT_EQ(l->manifest->version, "test-set-2024");
    // Now a young complete file: read from disk, not from the mirror.
    EXPECT_EQ(mark_of(l->get_tile(kListed, true, false, complete, error)), "mirror");
    EXPECT_EQ(l->mirror_tiles, 1);
    EXPECT_EQ(l->local_tiles, 1);

    // A tile the manifest does not list is made, never fetched.
    const auto other = l->get_tile(kOther, false, false, complete, error);
    EXPECT_EQ(mark_of(other), "(made)");
    EXPECT_EQ(l->tiles_made, 1);
    EXPECT_EQ(l->mirror_tiles, 1);
}

TEST_F(Mirror, RefusedTilesFallBackToTheFiles) {
    fs::create_directories(mirror());
    publish(kListed, "mirror", -1);  // the body is one byte longer than listed, and decodes
    publish(kOther, "mirror");
    fs::remove(mirror_file(kOther));  // listed, but its fetch fails
    auto l = loader();
    write_local(*l, kListed, true, "partial");
    bool complete = true;
    std::string error;
    EXPECT_EQ(mark_of(l->get_tile(kListed, false, false, complete, error)), "partial");
    EXPECT_FALSE(complete);
    EXPECT_EQ(error, "mirror tile 12/2145/1434: size or hash differs from the manifest");
    EXPECT_EQ(l->local_tiles, 1);
    EXPECT_FALSE(fs::exists(l->tile_path(kListed, false)));  // nothing unchecked is written

    // A complete file of any age answers before the partial one.
    write_local(*l, kListed, false, "old complete");
    fs::last_write_time(l->tile_path(kListed, false), fs::file_time_type::clock::now() - std::chrono::hours(24 * 200));
    EXPECT_EQ(mark_of(l->get_tile(kListed, false, false, complete, error)), "old complete");
    EXPECT_TRUE(complete);

    // A listed tile whose fetch fails, with no file on disk: nothing, and nothing made.
    error.clear();
    EXPECT_EQ(mark_of(l->get_tile(kOther, true, false, complete, error)), "(none)");
    EXPECT_FALSE(complete);
    EXPECT_EQ(error.rfind("mirror tile 12/2146/1434: ", 0), 0u) << error;
    EXPECT_EQ(l->tiles_made, 0);
    const auto record = l->load_tile(kOther, false, error);
    EXPECT_FALSE(record->complete);
    EXPECT_TRUE(record->power.empty());
    EXPECT_EQ(l->tiles_made, 0);
    EXPECT_EQ(l->mirror_tiles, 0);
}

TEST_F(Mirror, TileThatDoesNotDecodeIsRefused) {
    fs::create_directories(mirror());
    publish(kListed, "mirror");
    // Listed with the size and hash of what is served, but no data tile.
    const std::string junk = "no data tile, though listed";
    zwtest::write_file(mirror_file(kListed), junk);
    manifest_.tiles[wd::tile_name(kListed)] = {wd::hash_hex(wd::content_hash(junk.data(), junk.size())), junk.size()};
    write_manifest();
    auto l = loader();
    bool complete = true;
    std::string error;
    EXPECT_EQ(mark_of(l->get_tile(kListed, false, false, complete, error)), "(none)");
    EXPECT_EQ(error, "mirror tile 12/2145/1434: not a data tile (magic)");
    EXPECT_FALSE(fs::exists(l->tile_path(kListed, false)));
}

TEST_F(Mirror, BrokenManifestIsNotFetchedAgainWithin300Seconds) {
    fs::create_directories(mirror() / "zmbd1");
    zwtest::write_file(mirror() / "zmbd1" / "manifest.json", std::string("{\"format\":"));
    auto l = loader();
    bool complete = false;
    std::string error;
    // Not at hand: the tile is made (the mirror cannot list it).
    EXPECT_EQ(mark_of(l->get_tile(kListed, false, false, complete, error)), "(made)");
    EXPECT_EQ(error, "");  // the tile getter asks without an error text
    fs::remove_all(dir() / "data");

    // A good manifest now, but the loader does not look before the retry time.
    publish(kListed, "mirror");
    for (int i = 0; i < 5; ++i) {
        fs::remove_all(dir() / "data");
        EXPECT_EQ(mark_of(l->get_tile(kListed, true, false, complete, error)), "(made)");
    }
    EXPECT_FALSE(l->mirror_manifest(error));
    EXPECT_EQ(l->mirror_tiles, 0);
    EXPECT_FALSE(l->manifest);

    // Once the retry time has come, the manifest is loaded and the tile taken.
    l->manifest_retry = l->env.now_ns() - 1'000'000'000;
    fs::remove_all(dir() / "data");
    EXPECT_EQ(mark_of(l->get_tile(kListed, false, false, complete, error)), "mirror");
    EXPECT_EQ(l->mirror_tiles, 1);

    // Asked with an error text, a failed manifest says why.
    auto fresh = loader();
    zwtest::write_file(mirror() / "zmbd1" / "manifest.json", std::string("[1, 2"));
    std::string why;
    // The retry runs on the session env's clock.
    std::int64_t now = 7'000'000'000'000;
    fresh->env.clock = [&now] { return now; };
    EXPECT_FALSE(fresh->mirror_manifest(why));
    EXPECT_EQ(why.rfind("mirror manifest: ", 0), 0u) << why;
    EXPECT_GT(why.size(), std::string("mirror manifest: ").size());
    EXPECT_EQ(fresh->manifest_retry, now + 300'000'000'000);  // 300 s after the failed read
    now += 299'000'000'000;
    why.clear();
    EXPECT_FALSE(fresh->mirror_manifest(why));
    EXPECT_EQ(why, "");  // not read again before its time
    now += 1'000'000'000;
    EXPECT_FALSE(fresh->mirror_manifest(why));
    EXPECT_EQ(why.rfind("mirror manifest: ", 0), 0u) << why;
    // No mirror in the catalog: never at hand.
    WorldLoader none(catalog("{}", "none.json"), (dir() / "sources").string());
    EXPECT_FALSE(none.mirror_manifest(why));
}

}  // namespace
