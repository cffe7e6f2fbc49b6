// The remote join turn by turn: want batches in announcement order, frames
// checked before they are kept or cached, interest pacing, assembly once all
// near chunks are at hand and only when something changed, and the reset of a
// new welcome.
#include "native/remote_join.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chunk_frames.hpp"
#include "testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using joinfix::Frame;
using joinfix::Frames;

const Frames& seed1() {
    static const Frames f = joinfix::make_frames(1);
    return f;
}
const Frames& seed2() {
    static const Frames f = joinfix::make_frames(2);
    return f;
}

// Drives one join as the loader thread would, with a share snapshot per turn.
struct Driver {
    explicit Driver(const fs::path& cache) : join(cache) {}

    kvo::JoinResult turn(std::vector<std::string> messages = {}, std::vector<std::string> frames = {}) {
        kvo::JoinInput in;
        in.share.remote = true;
        in.share.welcome_count = welcomes;
        in.share.welcome.session_id = "s-" + std::to_string(welcomes);
        in.share.welcome.origin_alt = origin_alt;
        in.share.welcome.spawn_n = 100;
        in.share.welcome.spawn_e = -200;
        in.share.chunk_messages = std::move(messages);
        in.share.chunk_frames = std::move(frames);
        in.n = n;
        in.e = e;
        in.has_position = has_position;
        in.republish = republish;
        in.region_held = held;
        in.now_ns = now_ns;
        auto r = join.turn(std::move(in));
        if (r.reset) held = false;
        if (r.region) held = true;
        return r;
    }

    kvo::RemoteJoin join;
    std::uint64_t welcomes = 1;
    double origin_alt = 312.5;
    double n = 0, e = 0;
    bool has_position = false, republish = false, held = false;
    std::int64_t now_ns = 1'000'000'000;
};

std::vector<std::string> bytes_of(const std::vector<Frame>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.bytes);
    return out;
}

// The hash lists of the "want" texts among the posts.
std::vector<std::vector<std::string>> wants(const kvo::JoinResult& r) {
    std::vector<std::vector<std::string>> out;
    for (const auto& t : r.posts) {
        const auto j = nlohmann::json::parse(t);
        if (j.at("type") == "want") out.push_back(j.at("hashes").get<std::vector<std::string>>());
    }
    return out;
}

std::vector<std::vector<double>> interests(const kvo::JoinResult& r) {
    std::vector<std::vector<double>> out;
    for (const auto& t : r.posts) {
        const auto j = nlohmann::json::parse(t);
        if (j.at("type") == "interest") {
            EXPECT_EQ(j.at("radius").get<double>(), 3840.0);
            out.push_back(j.at("pos").get<std::vector<double>>());
        }
    }
    return out;
}

std::size_t files_in(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(RemoteJoin, WantsGoOutInBatchesInAnnouncementOrderOnce) {
    // 300 chunks nobody has, their keys in no particular order.
    Frames fake = seed1();
    fake.far.clear();
    std::vector<Frame> named;
    std::vector<std::string> keys;
    for (int k = 0; k < 300; ++k) {
        Frame f;
        f.item.level = 0;
        f.item.i = k / 20;
        f.item.j = k % 20;
        for (int b = 0; b < 16; ++b) f.item.hash[b] = static_cast<std::uint8_t>(b * 11 + 7);
        f.item.hash[0] = static_cast<std::uint8_t>((299 - k) & 0xFF);  // distinct, not in sorted order
        f.item.hash[1] = static_cast<std::uint8_t>(k >> 8);
        named.push_back(f);
        keys.push_back(kvo::wp::hash_hex(f.item.hash));
    }
    const fs::path cache = zwtest::temp_dir("join-wants");
    Driver d(cache);
    const auto first = d.turn({joinfix::announcement(fake, named, 3)});
    EXPECT_TRUE(first.reset);
    const auto w = wants(first);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], std::vector<std::string>(keys.begin(), keys.begin() + 256));
    EXPECT_EQ(w[1], std::vector<std::string>(keys.begin() + 256, keys.end()));
    EXPECT_EQ(d.join.requested_keys().size(), 300u);
    EXPECT_EQ(first.stage, "the world in chunks: 0 of 300");

    EXPECT_TRUE(d.turn({joinfix::announcement(fake, named, 3)}).posts.empty());
    // A region that is not 8 by 8 chunks changes nothing.
    const auto six = d.turn({joinfix::announcement(seed1(), seed1().near, 4, 6)});
    EXPECT_TRUE(six.posts.empty());
    EXPECT_EQ(d.join.region_rev(), 3u);
    EXPECT_EQ(d.join.chunk_index().size(), 300u);
    EXPECT_EQ(files_in(cache), 0u);
}

TEST(RemoteJoin, OnlySoundFramesThatWereAskedForAreKeptAndCached) {
    const Frames& f = seed1();
    const fs::path cache = zwtest::temp_dir("join-frames");
    Driver d(cache);
    d.turn({joinfix::announcement(f, 1)});
    const Frame& a = f.near[5];
    std::string flipped = a.bytes;
    flipped[flipped.size() - 3] ^= 0x10;
    std::string bad_hash = a.bytes;
    bad_hash[24] ^= 0x80;
    const std::string cut = a.bytes.substr(0, a.bytes.size() - 1);
    const std::string unasked = seed2().near[5].bytes;  // sound, but nobody asked
    const auto r = d.turn({}, {flipped, bad_hash, cut, unasked, "ZMWC"});
    EXPECT_FALSE(r.region);
    EXPECT_TRUE(d.join.chunk_store().empty());
    EXPECT_EQ(d.join.chunks_from_server(), 0u);
    EXPECT_EQ(files_in(cache), 0u);
    // The damaged frames' key stays requested and is not asked for again.
    EXPECT_TRUE(d.join.requested_keys().count(a.key));
    EXPECT_TRUE(wants(d.turn({joinfix::announcement(f, 1)})).empty());

    const auto got = d.turn({}, {a.bytes});
    EXPECT_FALSE(d.join.requested_keys().count(a.key));
    EXPECT_EQ(d.join.chunk_store().size(), 1u);
    EXPECT_EQ(d.join.chunks_from_server(), 1u);
    EXPECT_EQ(got.stage, "the world in chunks: 1 of 64");
    EXPECT_EQ(kvo::ChunkCache(cache).read(a.key), a.bytes);
}

TEST(RemoteJoin, CacheFileOfAnotherChunkIsIgnoredAndLeftAlone) {
    const Frames& f = seed1();
    const fs::path cache = zwtest::temp_dir("join-wrongfile");
    const Frame& named = f.near[0];
    const Frame& other = f.near[1];
    fs::create_directories(cache);
    zwtest::write_file(cache / (named.key + ".zmwc"), other.bytes);
    Driver d(cache);
    const auto r = d.turn({joinfix::announcement(f, 1)});
    const auto w = wants(r);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].front(), named.key);
    EXPECT_EQ(d.join.chunks_from_disk(), 0u);
    d.turn({}, {named.bytes});
    const auto b = zwtest::read_file(cache / (named.key + ".zmwc"));
    EXPECT_EQ(std::string(b.begin(), b.end()), other.bytes);
    EXPECT_EQ(d.join.chunk_store().at(named.key), named.bytes);
}

TEST(RemoteJoin, InterestFollowsTheViewer) {
    Driver d(zwtest::temp_dir("join-interest"));
    // Without a position: one interest per welcome, for the spawn point.
    EXPECT_EQ(interests(d.turn()), (std::vector<std::vector<double>>{{100, -200, 0}}));
    EXPECT_TRUE(interests(d.turn()).empty());
    d.welcomes = 2;
    EXPECT_EQ(interests(d.turn()).size(), 1u);
    EXPECT_TRUE(interests(d.turn()).empty());

    // With a position, from a new welcome: the first at once, then only
    // after 200 m and 500 ms.
    d.welcomes = 3;
    d.has_position = true;
    const std::int64_t ms = 1'000'000;
    const struct {
        double n, e;
        std::int64_t at_ms;
        bool sent;
    } steps[] = {{0, 0, 0, true},        {150, 0, 1000, false}, {250, 0, 1100, true},  {500, 0, 1500, false},
                 {500, 0, 1599, false},  {500, 0, 1600, true},  {500, 150, 2500, false}, {350, 350, 2600, true}};
    const std::int64_t base = d.now_ns;
    for (const auto& s : steps) {
        d.n = s.n;
        d.e = s.e;
        d.now_ns = base + s.at_ms * ms;
        const auto got = interests(d.turn());
        ASSERT_EQ(got.size(), s.sent ? 1u : 0u) << s.n << "," << s.e << " at " << s.at_ms;
        if (s.sent) {
            EXPECT_EQ(got[0], (std::vector<double>{s.n, s.e, 0}));
        }
    }
}

TEST(RemoteJoin, AssemblesOnceAllNearChunksAreHeldAndOnlyWhenSomethingChanged) {
    const Frames& f = seed1();
    const fs::path cache = zwtest::temp_dir("join-assemble");
    Driver d(cache);
    d.turn({joinfix::announcement(f, 1)});
    std::vector<std::string> first(bytes_of(f.near));
    first.pop_back();
    auto r = d.turn({}, first);
    EXPECT_FALSE(r.region);
    EXPECT_EQ(r.stage, "the world in chunks: 63 of 64");
    EXPECT_NEAR(r.progress, 0.9 * 63 / 64, 1e-12);

    r = d.turn({}, {f.near.back().bytes});
    ASSERT_TRUE(r.region) << r.status;
    EXPECT_TRUE(r.new_place);
    EXPECT_EQ(r.origin_alt, 312.5);
    EXPECT_EQ(r.region->size, 513);
    EXPECT_EQ(r.status.rfind("the server's world in chunks: region rev 1 at n 0 e 0; chunks 64 from the server, "
                             "0 from disk; assembled in ", 0),
              0u)
        << r.status;
    EXPECT_EQ(r.status.substr(r.status.size() - 3), " ms");

    EXPECT_FALSE(d.turn().region);
    // The same near set under a new revision is not assembled again.
    EXPECT_FALSE(d.turn({joinfix::announcement(f, 2)}).region);
    d.republish = true;
    r = d.turn();
    ASSERT_TRUE(r.region);
    EXPECT_FALSE(r.new_place);
    d.republish = false;
    d.held = false;  // the held region was lost
    EXPECT_TRUE(d.turn().region);
    EXPECT_FALSE(d.turn().region);

    // Another near set: the far chunks stay, the near ones are asked for.
    Frames other = seed2();
    other.far = f.far;
    r = d.turn({joinfix::announcement(other, 3)});
    EXPECT_EQ(wants(r).size(), 1u);
    EXPECT_EQ(wants(r)[0].size(), 64u);
    r = d.turn({}, bytes_of(other.near));
    ASSERT_TRUE(r.region) << r.status;
    EXPECT_FALSE(r.new_place);
    // Chunks the index no longer names are dropped after the assembly.
    EXPECT_EQ(d.join.chunk_store().size(), 64u);
    EXPECT_EQ(files_in(cache), 128u);
}

TEST(RemoteJoin, FarChunksComeBackOnceWhenAllAreHeld) {
    const Frames& f = seed1();
    Driver d(zwtest::temp_dir("join-far"));
    d.turn({joinfix::announcement(f, 1)});
    auto r = d.turn({}, {f.far[0].bytes});
    EXPECT_FALSE(r.far_chunks);
    r = d.turn({}, bytes_of({f.far.begin() + 1, f.far.end()}));
    ASSERT_TRUE(r.far_chunks);
    EXPECT_EQ(r.far_chunks->size(), f.far.size());
    EXPECT_EQ(r.far_i0, farfix::I0);
    EXPECT_EQ(r.far_j0, farfix::J0);
    EXPECT_EQ(r.far_chunks->begin()->first, (kvo::ChunkKey{1, farfix::I0, farfix::J0}));
    EXPECT_FALSE(d.turn({joinfix::announcement(f, 2)}).far_chunks);
}

TEST(RemoteJoin, NewWelcomeResetsAndTheCacheRebuildsTheRegion) {
    const Frames& f = seed1();
    const fs::path cache = zwtest::temp_dir("join-welcome");
    Driver d(cache);
    d.turn({joinfix::announcement(f, 1)});
    ASSERT_TRUE(d.turn({}, bytes_of(joinfix::all_of(f))).region);

    d.welcomes = 2;
    auto r = d.turn();
    EXPECT_TRUE(r.reset);
    EXPECT_TRUE(d.join.chunk_store().empty());
    EXPECT_TRUE(d.join.requested_keys().empty());
    EXPECT_TRUE(d.join.chunk_index().empty());
    EXPECT_FALSE(r.stage) << "nothing is counted before the new server announces its region";
    r = d.turn({joinfix::announcement(f, 1)});
    EXPECT_TRUE(wants(r).empty());
    ASSERT_TRUE(r.region) << r.status;
    EXPECT_TRUE(r.new_place);
    EXPECT_NE(r.status.find("chunks 68 from the server, 68 from disk"), std::string::npos) << r.status;

    // A fresh join on the same cache asks the server for nothing.
    Driver fresh(cache);
    r = fresh.turn({joinfix::announcement(f, 1)});
    EXPECT_TRUE(wants(r).empty());
    ASSERT_TRUE(r.region);
    EXPECT_NE(r.status.find("chunks 0 from the server, 68 from disk"), std::string::npos) << r.status;

    // Switching mode forgets the welcome: the same one counts as new.
    fresh.join.reset();
    EXPECT_TRUE(fresh.turn().reset);
}

TEST(RemoteJoin, NewWelcomeForgetsTheOldSessionsRegion) {
    // Another server with the same world data: its frames carry the keys the
    // old index named, but it has announced nothing yet, so nothing of the old
    // region may come back, least of all at the new session's origin.
    const Frames& f = seed1();
    Driver d(zwtest::temp_dir("join-rewelcome"));
    d.turn({joinfix::announcement(f, 5)});
    ASSERT_TRUE(d.turn({}, bytes_of(joinfix::all_of(f))).region);

    d.welcomes = 2;
    d.origin_alt = 40.0;
    for (int turn = 0; turn < 2; ++turn) {
        const auto r = d.turn({}, bytes_of(joinfix::all_of(f)));
        EXPECT_EQ(r.reset, turn == 0);
        EXPECT_FALSE(r.region) << "the old region republished at the new origin";
        EXPECT_FALSE(r.far_chunks);
        EXPECT_FALSE(r.stage);
        EXPECT_TRUE(d.join.chunk_index().empty());
        EXPECT_TRUE(d.join.chunk_store().empty()) << "frames nobody asked for in this session";
        EXPECT_EQ(d.join.region_rev(), 0u);
    }

    // The new server's announcement builds the region at its origin, even
    // under the revision number the old one had.
    const auto r = d.turn({joinfix::announcement(f, 5)});
    ASSERT_TRUE(r.region) << r.status;
    EXPECT_TRUE(r.new_place);
    EXPECT_EQ(r.origin_alt, 40.0);
    EXPECT_TRUE(r.far_chunks);
}

TEST(RemoteJoin, ChunksOfTwoWorldsDoNotMakeARegion) {
    Frames mixed = seed1();
    for (int k = 0; k < 64; k += 2) mixed.near[k] = seed2().near[k];
    Driver d(zwtest::temp_dir("join-seeds"));
    d.turn({joinfix::announcement(mixed, 1)});
    for (int turn = 0; turn < 2; ++turn) {
        const auto r = d.turn({}, turn == 0 ? bytes_of(mixed.near) : std::vector<std::string>{});
        EXPECT_FALSE(r.region);
        EXPECT_EQ(r.status, "the server's chunks do not make a region: chunks of different worlds (seed)");
    }
}

TEST(RemoteJoin, NothingHappensOutsideARemoteSession) {
    Driver d(zwtest::temp_dir("join-local"));
    kvo::JoinInput in;
    in.share.welcome_count = 1;
    in.share.welcome.session_id = "s";
    in.share.chunk_messages = {joinfix::announcement(seed1(), 1)};
    const auto r = d.join.turn(in);
    EXPECT_FALSE(r.reset);
    EXPECT_TRUE(r.posts.empty());
    // Welcomed remotely but no session yet: reset, nothing sent.
    in.share.remote = true;
    in.share.welcome.session_id.clear();
    const auto before = d.join.turn(in);
    EXPECT_TRUE(before.reset);
    EXPECT_TRUE(before.posts.empty());
    EXPECT_TRUE(d.join.chunk_index().empty());
}

}  // namespace
