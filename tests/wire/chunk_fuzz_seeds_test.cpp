// The chunk fuzzers' seeds are our writers' output. With ZW_WRITE_FUZZ_SEEDS
// set to the corpus folder (fuzz/corpus) the test writes them there; without
// it, it checks that the seeds checked in are exactly what the writers make
// now, so a changed format shows up as a failing test, not as a fuzzer that
// starts from stale inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/chunk_region_fixture.hpp"
#include "util/bytes.hpp"
#include "testing/test_support.hpp"
#include "wire/chunk_messages.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Seeds = std::map<std::string, std::map<std::string, Bytes>>;
using kvo::wp::chunk_tag;

// The inner map's key becomes the file name and the outer key the harness folder. Both maps are
// ordered, which the comparison of sorted names in the test below depends on.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Seeds make_seeds() {
    Seeds seeds;
    const kvo::WorldPatch region = chunkfix::make_region();
    const auto chunks = chunkfix::cut_all(region);

    auto& frames = seeds["wire_chunk_frame"];
    // A hand-made chunk is sealed after its last section has been added and before it is written;
    // keep that order when adding a seed.
    kvo::wp::WorldChunk empty;
    kvo::seal_chunk(empty);
    frames["empty"] = kvo::wp::write_chunk(empty);
    kvo::wp::WorldChunk small;
    small.level = 1;
    small.i = -3;
    small.j = 11;
    small.world_seed = 99;
    small.sections.push_back(kvo::chunk_section(chunk_tag("HGTF"), Bytes(64, 3)));
    // The fields are tag, flags, format and bytes. Flags 0 means the bytes are stored without
    // deflate, so these four bytes are the payload itself.
    small.sections.push_back(kvo::wp::ChunkSection{chunk_tag("CLSF"), 0, 2, {1, 2, 3, 4}});
    // This section has the deflate flag set over zero bytes, and its format is 7 instead of the 2
    // that chunk_section writes. The frame must carry it all the same, because a frame does not
    // unpack its sections.
    small.sections.push_back(kvo::wp::ChunkSection{chunk_tag("ZZZZ"), 1, 7, {}});
    kvo::seal_chunk(small);
    frames["far_sections"] = kvo::wp::write_chunk(small);
    frames["near"] = kvo::wp::write_chunk(chunks[27]);

    auto& sections = seeds["wire_chunk_sections"];
    // The optional is dereferenced unchecked and the next line takes 4096 bytes, so the fixture's
    // chunk must have this section with at least that much in it. The tag is four characters long,
    // trailing space included.
    const Bytes heights = *kvo::section_bytes(chunks[27], chunk_tag("HGT "));
    // The tag 1 is a filler: just the deflated bytes go into the seed, not the section around
    // them.
    sections["heights_stream"] = kvo::chunk_section(1, Bytes(heights.begin(), heights.begin() + 4096)).bytes;
    sections["empty_stream"] = kvo::chunk_section(1, {}).bytes;
    Bytes records;  // one of each composite, each behind the byte that picks its reader
    records.push_back(0);
    kvo::put_rings(records, {{1, 2, 3, 4, 5, 6}, {}});
    records.push_back(1);
    kvo::put_line(records, region.roads->lines[0]);
    records.push_back(2);
    kvo::put_floats(records, std::vector<float>{7, 8, 9});
    records.push_back(3);
    // Reader 3 takes one more byte, the item size. It has to match the 28 bytes written behind the
    // count of 1 on the next line, or the count would not fit what follows.
    records.push_back(28);
    kvo::put_counted(records, 1, Bytes(28, 0));
    records.push_back(4);
    kvo::put_point(records, 1, 2, 3);
    sections["records"] = records;

    auto& replies = seeds["wire_region_reply"];
    std::vector<kvo::wp::ChunkIndexItem> index;
    for (const auto& c : chunks)
        index.push_back({0, c.i, c.j, c.hash, static_cast<std::uint32_t>(kvo::wp::write_chunk(c).size())});
    auto message = kvo::wp::write_chunk_index(index);
    // With i0 -4 and count 8 the region covers indices -4 to 3 on that axis.
    message["region"] = {{"i0", -4}, {"j0", -4}, {"count", 8}, {"n", 0.0}, {"e", 0.0}, {"size_m", 960.0}, {"rev", 3}};
    replies["chunks_no_far"] = text_bytes(message.dump());
    // The level 1 entries borrow hashes of near chunks and carry made-up sizes, since the seed is
    // just the message text. Their indices lie inside the far square set below, which runs from -6
    // to 5.
    index.push_back({1, -1, 0, chunks[0].hash, 1234});
    index.push_back({1, 0, 0, chunks[1].hash, 4321});
    // The message is built anew from the longer index, so the region has to be set again.
    message = kvo::wp::write_chunk_index(index);
    message["region"] = {{"i0", -4}, {"j0", -4}, {"count", 8}, {"n", 0.0}, {"e", 0.0}, {"size_m", 960.0}, {"rev", 4}};
    message["far"] = {{"i0", -6}, {"j0", -6}, {"count", 12}, {"size_m", 3840.0}};
    replies["chunks"] = text_bytes(message.dump());
    replies["want"] = text_bytes(kvo::make_want({kvo::chunk_key(chunks[0].hash), kvo::chunk_key(chunks[9].hash)}));

    // The assembly fuzzer replaces one chunk of its base region: the corners,
    // a middle one and the one richest in structures and pylons.
    auto& assembly = seeds["wire_assembly"];
    std::size_t richest = 0, most = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const std::size_t n = kvo::section_bytes(chunks[k], chunk_tag("STRC"))->size() +
                              kvo::section_bytes(chunks[k], chunk_tag("POWR"))->size();
        // The comparison is strict, so the first of several equally rich chunks wins, and chunk 0
        // stays chosen if none has any bytes.
        if (n > most) most = n, richest = k;
    }
    // If the richest chunk is 0, 27 or 63, its name is simply assigned twice with the same input
    // and the folder holds three seeds instead of four.
    for (std::size_t k : {std::size_t{0}, std::size_t{27}, std::size_t{63}, richest})
        assembly["chunk_" + std::to_string(k)] =
            chunkfix::assembly_input(static_cast<int>(k), chunkfix::stored_as_is(chunks[k], true));
    return seeds;
}

TEST(ChunkFuzzSeeds, AreOurWritersOutput) {
    const Seeds seeds = make_seeds();
    if (const char* out = std::getenv("ZW_WRITE_FUZZ_SEEDS")) {
        for (const auto& [harness, files] : seeds) {
            // The folder is emptied first so that a seed that was renamed or dropped does not stay
            // behind and fail the name check.
            std::filesystem::remove_all(std::filesystem::path(out) / harness);
            std::filesystem::create_directories(std::filesystem::path(out) / harness);
            for (const auto& [name, bytes] : files) zwtest::write_file(std::filesystem::path(out) / harness / name, bytes);
        }
    }
    // The check runs after a rewrite too, and against the source tree's corpus whatever folder the
    // variable named.
    const auto corpus = zwtest::source_dir() / "fuzz" / "corpus";
    for (const auto& [harness, files] : seeds) {
        SCOPED_TRACE(harness + " (rewrite with ZW_WRITE_FUZZ_SEEDS=" + corpus.string() + ")");
        std::vector<std::string> present;
        if (std::filesystem::is_directory(corpus / harness))
            for (const auto& e : std::filesystem::directory_iterator(corpus / harness))
                present.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting gives the order in which the map yields the
        // wanted names.
        std::sort(present.begin(), present.end());
        std::vector<std::string> wanted;
        for (const auto& [name, bytes] : files) wanted.push_back(name);
        // A missing folder leaves the list empty and fails here, as does a surplus file. The
        // assertion ends the test, so the loop below reads files known to exist.
        ASSERT_EQ(present, wanted);
        // Comparing inside EXPECT_TRUE keeps a failure to the seed's name instead of printing both
        // byte vectors.
        for (const auto& [name, bytes] : files) EXPECT_TRUE(zwtest::read_file(corpus / harness / name) == bytes) << name;
    }
}

}  // namespace
