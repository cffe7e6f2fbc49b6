// Cell decoding throughput: the container codecs (with and without the hash
// check of read_cell) and the height and class payload decoders. Bytes
// processed count decoded (raw) bytes, so the rates compare across codecs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "model/container.hpp"
#include "model/grid_cells.hpp"

namespace wf = kvo::world_format;

namespace {

// A 601 by 601 height cell of smooth terrain in decimetres, as level files hold.
const wf::Bytes& height_cell() {
    // Encoded once on first use and then shared read-only by all benchmark threads.
    static const wf::Bytes cell = [] {
        wf::HeightGrid g{601, 601, {}};
        g.heights.reserve(601 * 601);
        // Broad waves of 4000 ± 1500, ripples of ± 40 and a repeatable remainder of 0 to 12 keep
        // the heights between 2460 and 5552 decimetres. The remainder adds fine noise, so that the
        // cell is not perfectly smooth for the codecs.
        for (int r = 0; r < 601; ++r)
            for (int c = 0; c < 601; ++c)
                g.heights.push_back(static_cast<std::int32_t>(
                    4000 + 1500 * std::sin(r * 0.011) * std::cos(c * 0.017) + 40 * std::sin(r * 0.31 + c * 0.23) +
                    ((r * 7919 + c * 104729) % 13)));
        return wf::encode_heights(g);
    }();
    return cell;
}

const wf::Bytes& class_cell() {
    static const wf::Bytes cell = [] {
        wf::ClassGrid g{600, 600, {}};
        // Patches of 23 rows by 31 columns share a class between 10 and 80. For r = 50 and c = 100
        // the patch is 2 + 3 = 5, which gives 60.
        for (int r = 0; r < 600; ++r)
            for (int c = 0; c < 600; ++c) g.classes.push_back(static_cast<std::uint8_t>(10 * (1 + ((r / 23 + c / 31) % 8))));
        return wf::encode_classes(g);
    }();
    return cell;
}

void BM_decode_cell(benchmark::State& st) {
    const auto codec = static_cast<std::uint8_t>(st.range(0));
    const wf::Bytes& raw = height_cell();
    // Encoding happens before the loop and is not timed.
    const wf::Bytes stored = wf::encode_cell(codec, raw, 3);
    for (auto _ : st) benchmark::DoNotOptimize(wf::decode_cell(codec, stored, static_cast<std::uint32_t>(raw.size())));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * raw.size()));
    // Raw size over stored size: a cell packed to a quarter gives 4. It is averaged because each
    // thread reports the same ratio.
    st.counters["ratio"] = benchmark::Counter(static_cast<double>(raw.size()) / static_cast<double>(stored.size()),
                                              benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_decode_cell)->ArgName("codec")->Arg(0)->Arg(1)->Arg(2)->Threads(1)->Threads(8)->UseRealTime();

// decode_cell plus the content hash check, as a reader sees it.
void BM_read_cell(benchmark::State& st) {
    const auto codec = static_cast<std::uint8_t>(st.range(0));
    const wf::Bytes& raw = height_cell();
    const wf::Bytes stored = wf::encode_cell(codec, raw, 3);
    // The entry has to describe the stored bytes truthfully, since read_cell works from it.
    wf::CellEntry e;
    e.offset = 1;
    e.stored_size = static_cast<std::uint32_t>(stored.size());
    e.raw_size = static_cast<std::uint32_t>(raw.size());
    e.codec = codec;
    // The hash covers the raw bytes, not the stored ones, so it is the same for every codec.
    e.hash = wf::content_hash(raw);
    for (auto _ : st) {
        auto cell = wf::read_cell(e, stored);
        // A rejected cell is reported as an error, so that a quick failure does not pass for a
        // fast read.
        if (!cell) st.SkipWithError("cell did not read");
        benchmark::DoNotOptimize(cell);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * raw.size()));
}
BENCHMARK(BM_read_cell)->ArgName("codec")->Arg(0)->Arg(1)->Arg(2)->Threads(1)->Threads(8)->UseRealTime();

void BM_decode_heights(benchmark::State& st) {
    const wf::Bytes& cell = height_cell();
    for (auto _ : st) benchmark::DoNotOptimize(wf::decode_heights(cell));
    // Bytes here are those of the encoded height payload; items are the 361201 heights it holds.
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * cell.size()));
    // The cast comes before the multiplications, so that the product is formed in 64 bits.
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * 601 * 601);
}
BENCHMARK(BM_decode_heights)->Threads(1)->Threads(8)->UseRealTime();

void BM_decode_classes(benchmark::State& st) {
    const wf::Bytes& cell = class_cell();
    for (auto _ : st) benchmark::DoNotOptimize(wf::decode_classes(cell));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * cell.size()));
}
BENCHMARK(BM_decode_classes)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
