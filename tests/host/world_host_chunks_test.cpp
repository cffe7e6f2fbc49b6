// Chunk delivery: interest and the region announcement against a region
// store's real chunk sets, want (nearest first), the 4 MiB pacing, and the
// "chunks" message and chunk frames as Python's json reads them.
#include <gtest/gtest.h>

#include <cmath>

#include "host_fixture.hpp"
#include "service/patch_query.hpp"
#include "testing/test_support.hpp"
#include "testing/chunk_region_fixture.hpp"

namespace {

using namespace hostfix;
using kvo::world_host::ChunkSet;
using kvo::world_service::PatchQuery;

// The synthetic region (centre 4800 m north and east) cut by a region store.
const kvo::WorldPatch& region() {
    static const kvo::WorldPatch r = [] {
        chunkfix::Spec spec;
        spec.centre_north = 4800.0;
        spec.centre_east = 4800.0;
        return chunkfix::make_region(spec);
    }();
    return r;
}

std::shared_ptr<PatchQuery> store(bool with_region) {
    kvo::SessionEnv env;
    env.threads = 3;
    auto q = std::make_shared<PatchQuery>(env);
    q->set_origin(47.0, 8.0);
    q->set_data_origin(47.0, 8.0);
    if (with_region) q->add_region(std::make_shared<const kvo::WorldPatch>(region()));
    return q;
}

// An admitted participant of a host over a region store.
struct Stored {
    Session s;
    std::shared_ptr<PatchQuery> q;
    Peer p{s, 1};
    explicit Stored(bool with_region) : q(store(with_region)) {
        s.host.world_query = q;
        p.hello();
    }
};

json interest_at(double n, double e) { return {{"type", "interest"}, {"pos", {n, e, 0}}}; }

std::string hex(const kvo::Hash128& h) { return kvo::hash_to_hex(h); }

// The index item of chunk (i, j) of the near block.
const kvo::wp::ChunkIndexItem& item_at(const ChunkSet& set, int i, int j) {
    for (const auto& it : set.index)
        if (it.level == 0 && it.i == i && it.j == j) return it;
    throw std::runtime_error("no chunk");
}

TEST(WorldHostChunks, InterestAnnouncesTheRegionOnce) {
    Stored t(true);
    auto& [s, q, p] = t;
    p.say(interest_at(4800, 4800));
    const json m = p.one("chunks");
    const auto set = q->chunks_at(4800, 4800);
    ASSERT_TRUE(set);
    EXPECT_EQ(m["region"], json({{"i0", set->i0}, {"j0", set->j0}, {"count", 8}, {"n", 4800.0}, {"e", 4800.0},
                                 {"size_m", 960.0}, {"rev", set->revision}}));
    EXPECT_FALSE(m.contains("far"));
    ASSERT_EQ(m["chunks"].size(), 64u);
    EXPECT_EQ(m["chunks"][0]["hash"], hex(set->index[0].hash));
    EXPECT_EQ(q->recent_places(30).size(), 1u);  // kept warm

    p.clear();
    p.say(interest_at(4800, 4800));
    p.say(interest_at(4801, 4800));
    s.host.tick();
    EXPECT_EQ(p.count(), 0u);
}

TEST(WorldHostChunks, InterestBeforeTheRegionThenTheTurnAfterIt) {
    Stored t(false);
    auto& [s, q, p] = t;
    Peer before_hello(s, 2);
    p.say({{"type", "interest"}, {"pos", {4800, 4800, 0}}, {"id", 3}});
    ASSERT_EQ(p.count(), 1u);
    EXPECT_EQ(p.one("result")["re"], 3);
    p.clear();
    s.host.tick();
    EXPECT_EQ(p.count(), 0u);
    q->add_region(std::make_shared<const kvo::WorldPatch>(region()));
    s.host.tick();
    EXPECT_EQ(p.one("chunks")["region"]["rev"], q->chunks_at(4800, 4800)->revision);
    p.clear();
    s.host.tick();
    EXPECT_EQ(p.count(), 0u);
    // A new revision of that region is announced again on the next turn.
    q->add_region(std::make_shared<const kvo::WorldPatch>(region()));
    s.host.tick();
    EXPECT_EQ(p.of("chunks").size(), 1u);
    EXPECT_EQ(before_hello.count(), 0u);
}

TEST(WorldHostChunks, WantSendsNearestFirst) {
    Stored t(true);
    auto& [s, q, p] = t;
    const auto set = q->chunks_at(4800, 4800);
    // Before any interest every hash is missing.
    p.say({{"type", "want"}, {"id", 1}, {"hashes", {hex(set->index[0].hash)}}});
    EXPECT_EQ(p.one("result"), json({{"type", "result"}, {"re", 1}, {"sending", 0}, {"missing", 1}}));
    p.say(interest_at(4800, 4800));
    p.clear();

    const int c = set->i0 + 4;  // chunks (c - 1, c - 1) and (c, c) touch the centre
    const auto& far = item_at(*set, set->i0, set->j0);
    const auto& near_a = item_at(*set, c, c);
    const auto& near_b = item_at(*set, c - 1, c - 1);
    kvo::Hash128 unknown{};
    unknown[0] = 0x5a;
    p.say({{"type", "want"},
           {"id", 2},
           {"hashes", {hex(far.hash), hex(unknown), hex(near_a.hash), hex(near_b.hash), hex(near_a.hash)}}});
    EXPECT_EQ(p.one("result"), json({{"type", "result"}, {"re", 2}, {"sending", 4}, {"missing", 1}}));
    const auto frames = p.frames();
    ASSERT_EQ(frames.size(), 4u);
    // Equal distances keep the order asked for; a repeated hash goes twice.
    EXPECT_EQ(frames[0], *set->chunks.at(near_a.hash));
    EXPECT_EQ(frames[1], *set->chunks.at(near_b.hash));
    EXPECT_EQ(frames[2], *set->chunks.at(near_a.hash));
    EXPECT_EQ(frames[3], *set->chunks.at(far.hash));

    p.clear();
    p.say({{"type", "want"}, {"id", 3}, {"hashes", json::array()}});
    EXPECT_EQ(p.one("result"), json({{"type", "result"}, {"re", 3}, {"sending", 0}, {"missing", 0}}));
    p.clear();
    json many = json::array();
    for (int k = 0; k < 257; ++k) many.push_back(hex(near_a.hash));
    p.say({{"type", "want"}, {"id", 4}, {"hashes", many}});
    const json e = p.one("error");
    EXPECT_EQ(e["code"], "limit");
    EXPECT_EQ(e["message"], "want asks for 257 chunks, limit 256");
    EXPECT_TRUE(p.frames().empty());
    EXPECT_TRUE(s.host.participants().at(1).pending_chunks.empty());
}

// A chunk set of the fake world with chunks of the given sizes, all in
// chunk row 0 (the first nearest the interest at the origin).
std::shared_ptr<ChunkSet> sized_set(const std::vector<std::size_t>& sizes) {
    auto set = std::make_shared<ChunkSet>();
    set->revision = 5;
    set->count = 8;
    set->size_m = 960.0;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        kvo::wp::ChunkIndexItem item;
        item.i = 0;
        item.j = static_cast<std::int32_t>(k);
        item.hash[0] = static_cast<std::uint8_t>(k + 1);
        item.bytes = static_cast<std::uint32_t>(sizes[k]);
        set->index.push_back(item);
        set->chunks[item.hash] = std::make_shared<const std::string>(sizes[k], static_cast<char>('a' + k));
    }
    return set;
}

TEST(WorldHostChunks, PacedWithinFourMebibytes) {
    const std::size_t MiB = 1048576;
    Session s;
    FakeWorld& world = s.attach_world();
    world.set = sized_set({2 * MiB, 5 * MiB, 1});
    s.use_queue();
    Peer p(s, 1);
    p.hello();
    p.say(interest_at(0, 0));
    p.clear();
    s.waiting[1] = 3 * MiB;
    p.say({{"type", "want"}, {"hashes", {hex(world.set->index[0].hash), hex(world.set->index[1].hash),
                                         hex(world.set->index[2].hash)}}});
    EXPECT_TRUE(p.frames().empty());
    s.host.tick();
    EXPECT_TRUE(p.frames().empty());
    s.waiting[1] = 2 * MiB;  // 2 + 2 MiB fit exactly
    s.host.tick();
    ASSERT_EQ(p.frames().size(), 1u);
    EXPECT_EQ(p.frames()[0].size(), 2 * MiB);
    s.waiting[1] = 1;  // the 5 MiB chunk waits for an idle link, the small one behind it
    s.host.tick();
    EXPECT_EQ(p.frames().size(), 1u);
    s.waiting[1] = 0;
    s.host.tick();
    ASSERT_EQ(p.frames().size(), 3u);
    EXPECT_EQ(p.frames()[1].size(), 5 * MiB);
    EXPECT_EQ(p.frames()[2].size(), 1u);
}

// With a send of held bytes, chunk frames go through it as the chunk set
// holds them (the same buffers, not copies), paced as before; everything
// else still goes through send.
TEST(WorldHostChunks, ChunksGoAsTheSetsOwnBytesWhereTheTransportTakesThem) {
    const std::size_t MiB = 1048576;
    Session s;
    FakeWorld& world = s.attach_world();
    world.set = sized_set({3 * MiB, 2 * MiB, 1});
    s.use_queue();
    struct Held {
        std::uint64_t conn;
        ChunkSet::Bytes bytes;
        bool binary;
    };
    std::vector<Held> held;
    s.host.send_bytes = [&](std::uint64_t conn, ChunkSet::Bytes bytes, bool binary) {
        held.push_back({conn, std::move(bytes), binary});
        s.waiting[conn] += held.back().bytes->size();
    };
    Peer p(s, 1);
    p.hello();
    p.say(interest_at(0, 0));
    p.clear();
    p.say({{"type", "want"}, {"id", 9}, {"hashes", {hex(world.set->index[0].hash), hex(world.set->index[1].hash),
                                                    hex(world.set->index[2].hash)}}});
    EXPECT_EQ(p.one("result"), json({{"type", "result"}, {"re", 9}, {"sending", 3}, {"missing", 0}}));
    EXPECT_TRUE(p.frames().empty());
    ASSERT_EQ(held.size(), 1u);  // 3 + 2 MiB pass the limit: the second waits
    s.waiting[1] = 0;
    s.host.tick();
    ASSERT_EQ(held.size(), 3u);
    for (std::size_t k = 0; k < held.size(); ++k) {
        EXPECT_EQ(held[k].conn, 1u);
        EXPECT_TRUE(held[k].binary);
        EXPECT_EQ(held[k].bytes.get(), world.set->chunks.at(world.set->index[k].hash).get()) << k;
    }
    EXPECT_TRUE(p.frames().empty());
}

TEST(WorldHostChunks, FarBlockSlotsAndKeepWarm) {
    Session s;
    FakeWorld& world = s.attach_world();
    auto set = sized_set({10});
    set->far_i0 = -6;
    set->far_j0 = -5;
    set->far_count = 12;
    set->far_size_m = 3840.0;
    world.set = set;
    Peer p(s, 1);
    p.hello();
    p.say(interest_at(100, 200));
    EXPECT_EQ(p.one("chunks")["far"], json({{"i0", -6}, {"j0", -5}, {"count", 12}, {"size_m", 3840.0}}));
    ASSERT_EQ(world.warmed.size(), 1u);
    EXPECT_EQ(world.warmed[0], std::make_pair(100.0, 200.0));

    // At most once per 5 s per participant, on the host clock.
    for (const double t : {3.0, 5.0, 5.5, 6.0, 10.0, 10.6}) {
        s.clock = t;
        s.host.tick();
    }
    EXPECT_EQ(world.warmed.size(), 3u);  // at 0, 5.5 and 10.6

    // Slots left at their base behaviour are not called; no world, no announcement.
    world.supplies_chunks = false;
    world.supplies_warm = false;
    const int asks = world.chunk_asks;
    p.clear();
    s.clock = 100.0;
    s.host.tick();
    p.say(interest_at(0, 0));
    EXPECT_EQ(world.chunk_asks, asks);
    EXPECT_EQ(world.warmed.size(), 3u);
    s.host.world_query.reset();
    p.say(interest_at(5, 5));
    s.host.tick();
    EXPECT_TRUE(p.of("chunks").empty());
}

// The "chunks" message and the frames sent after a want of every chunk, as
// an independent reader sees them.
const char* kChunkCheck = R"PY(
import json, os, sys
folder = sys.argv[1]
msg = json.load(open(os.path.join(folder, "chunks.json")))
assert msg["type"] == "chunks", msg["type"]
by_hash = {c["hash"]: c for c in msg["chunks"]}
names = sorted(n for n in os.listdir(folder) if n.endswith(".bin"))
assert len(names) == len(msg["chunks"]), (len(names), len(msg["chunks"]))
for n in names:
    b = open(os.path.join(folder, n), "rb").read()
    assert b[:4] == b"ZMWC", n
    entry = by_hash[b[24:40].hex()]
    assert len(b) == entry["bytes"], (n, len(b), entry["bytes"])
    level, i, j = b[6], int.from_bytes(b[8:12], "little", signed=True), int.from_bytes(b[12:16], "little", signed=True)
    assert entry["key"] == [level, i, j], (entry["key"], level, i, j)
print("ok", len(names))
)PY";

TEST(WorldHostChunks, PythonReadsTheIndexAndFrames) {
    Stored t(true);
    auto& [s, q, p] = t;
    p.say(interest_at(4800, 4800));
    const json m = p.one("chunks");
    json hashes = json::array();
    for (const json& c : m["chunks"]) hashes.push_back(c["hash"]);
    p.clear();
    p.say({{"type", "want"}, {"hashes", hashes}});
    const auto dir = zwtest::temp_dir("host_chunks_python");
    // The message exactly as sent.
    for (const Sent& sent : s.sent)
        if (!sent.binary && sent.bytes.find("\"chunks\"") != std::string::npos && sent.bytes.find("\"region\"") != std::string::npos)
            zwtest::write_file(dir / "chunks.json", sent.bytes);
    const auto frames = p.frames();
    ASSERT_EQ(frames.size(), 64u);
    EXPECT_EQ(p.count(), 64u);  // one binary message each, nothing else
    for (std::size_t k = 0; k < frames.size(); ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "%03zu.bin", k);
        zwtest::write_file(dir / name, frames[k]);
    }
    const auto r = zwtest::run_python(kChunkCheck, {dir.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok 64\n");
}

}  // namespace
