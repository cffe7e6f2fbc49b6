#include "map/sidewalks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "util/parallel.hpp"
#include "util/stage_timer.hpp"

namespace kvo {
namespace {

constexpr double kCell = 32.0;
constexpr double kReachExtra = 4.5;        // beyond a road's half width
constexpr double kHalfDiagonal = 22.6304;  // half of a 32 m cell's diagonal
constexpr int kShards = 8;
// Cell indices must fit in 32 bits; farther points are never indexed.
constexpr double kMaxCoord = 6.0e10;

struct RoadSeg {
    float an, ae, bn, be, half;
};

using Shard = std::unordered_map<std::uint64_t, std::vector<RoadSeg>>;

std::uint64_t cell_key(std::int64_t i, std::int64_t j) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(i))) << 32) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(j)));
}

int shard_of(std::uint64_t key) {
    return static_cast<int>((key * 0x9e3779b97f4a7c15ull) >> 61);
}

bool usable(double v) { return std::isfinite(v) && std::fabs(v) < kMaxCoord; }

// Distance from (pn, pe) to the segment a -> b; a segment of squared length
// 1e-9 or less counts as its start point.
double seg_distance(double pn, double pe, double an, double ae, double bn, double be) {
    const double dn = bn - an, de = be - ae;
    const double len2 = dn * dn + de * de;
    double t = 0.0;
    if (len2 > 1e-9) t = std::clamp(((pn - an) * dn + (pe - ae) * de) / len2, 0.0, 1.0);
    return std::hypot(pn - (an + t * dn), pe - (ae + t * de));
}

// Range of east coordinates of the segment's part within the north slab
// [lo, hi]; false when the segment misses the slab.
bool east_span_in_slab(double an, double ae, double bn, double be, double lo, double hi,
                       double& e_min, double& e_max) {
    double t0 = 0.0, t1 = 1.0;
    const double dn = bn - an;
    if (dn == 0.0) {
        if (an < lo || an > hi) return false;
    } else {
        double u0 = (lo - an) / dn, u1 = (hi - an) / dn;
        if (u0 > u1) std::swap(u0, u1);
        t0 = std::max(t0, u0);
        t1 = std::min(t1, u1);
        if (t0 > t1) return false;
    }
    const double e0 = ae + t0 * (be - ae), e1 = ae + t1 * (be - ae);
    e_min = std::min(e0, e1);
    e_max = std::max(e0, e1);
    return true;
}

// Registers one road segment in every cell of shard `s` whose centre lies
// within half a diagonal plus the reach of it. Rows are walked over the whole
// box; within a row only the columns near the segment's part in that row are
// measured (the others lie beyond the reach in any case).
void index_segment(Shard& shard, int s, const RoadSeg& seg) {
    const double an = seg.an, ae = seg.ae, bn = seg.bn, be = seg.be;
    const double r = seg.half + kReachExtra;
    const double limit = kHalfDiagonal + r;
    const auto i0 = static_cast<std::int64_t>(std::floor((std::min(an, bn) - r) / kCell));
    const auto i1 = static_cast<std::int64_t>(std::floor((std::max(an, bn) + r) / kCell));
    const auto j0 = static_cast<std::int64_t>(std::floor((std::min(ae, be) - r) / kCell));
    const auto j1 = static_cast<std::int64_t>(std::floor((std::max(ae, be) + r) / kCell));
    for (std::int64_t i = i0; i <= i1; ++i) {
        const double cn = (static_cast<double>(i) + 0.5) * kCell;
        double e_min = 0, e_max = 0;
        if (!east_span_in_slab(an, ae, bn, be, cn - limit - 1.0, cn + limit + 1.0, e_min, e_max))
            continue;
        const auto ja = std::max(j0, static_cast<std::int64_t>(std::floor((e_min - limit) / kCell)) - 1);
        const auto jb = std::min(j1, static_cast<std::int64_t>(std::floor((e_max + limit) / kCell)) + 1);
        for (std::int64_t j = ja; j <= jb; ++j) {
            const std::uint64_t key = cell_key(i, j);
            if (shard_of(key) != s) continue;
            const double ce = (static_cast<double>(j) + 0.5) * kCell;
            if (seg_distance(cn, ce, an, ae, bn, be) <= limit) shard[key].push_back(seg);
        }
    }
}

// True when the path segment with direction (dn, de) runs as a sidewalk at Q.
bool is_sidewalk(const Shard* shards, double qn, double qe, double dn, double de) {
    if (!usable(qn) || !usable(qe)) return false;
    const std::uint64_t key = cell_key(static_cast<std::int64_t>(std::floor(qn / kCell)),
                                       static_cast<std::int64_t>(std::floor(qe / kCell)));
    const Shard& shard = shards[shard_of(key)];
    const auto it = shard.find(key);
    if (it == shard.end()) return false;
    const double path_len = std::hypot(dn, de);
    for (const RoadSeg& seg : it->second) {
        const double rn = static_cast<double>(seg.bn) - seg.an, re = static_cast<double>(seg.be) - seg.ae;
        const double len2 = rn * rn + re * re;
        if (len2 < 1e-6) continue;
        if (std::fabs(rn * dn + re * de) < 0.94 * std::sqrt(len2) * path_len) continue;
        if (seg_distance(qn, qe, seg.an, seg.ae, seg.bn, seg.be) < seg.half + kReachExtra) return true;
    }
    return false;
}

// Cuts one path line into the pieces that are not sidewalks.
void cut_path(RoadLine& path, const Shard* shards, std::vector<RoadLine>& out) {
    const std::size_t m = path.points.size() / 2;
    if (m < 2) return;
    std::vector<float> piece;
    const auto emit = [&] {
        if (piece.size() >= 4) out.push_back(line_with_points(path, std::move(piece)));
        piece.clear();
    };
    for (std::size_t i = 1; i < m; ++i) {
        const double pn = path.points[2 * i - 2], pe = path.points[2 * i - 1];
        const double dn = path.points[2 * i] - pn, de = path.points[2 * i + 1] - pe;
        const double len = std::hypot(dn, de);
        // Sub-segments of about 8 m; the count is capped so that a wild
        // coordinate cannot make the loop run away.
        std::int64_t c = 1;
        if (std::isfinite(len)) c = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min(len / 8.0, 1e7)), 1, 1 << 20);
        const double cd = static_cast<double>(c);
        for (std::int64_t k = 1; k <= c; ++k) {
            const double kd = static_cast<double>(k);
            const double qf = (kd - 0.5) / cd;
            if (is_sidewalk(shards, pn + qf * dn, pe + qf * de, dn, de)) {
                emit();
                continue;
            }
            if (piece.empty()) {
                const double f = (kd - 1.0) / cd;
                piece.push_back(static_cast<float>(pn + f * dn));
                piece.push_back(static_cast<float>(pe + f * de));
            }
            const double f = kd / cd;
            piece.push_back(static_cast<float>(pn + f * dn));
            piece.push_back(static_cast<float>(pe + f * de));
        }
    }
    emit();
}

}  // namespace

void drop_sidewalks(std::vector<RoadLine>& lines, int threads) {
    if (lines.empty()) return;
    StageTimer timer;

    // Road segments once, shared read-only by the index threads.
    std::vector<RoadSeg> segs;
    for (const RoadLine& line : lines) {
        if (!road_class::paved_road(line.road_class) || line.points.size() < 4) continue;
        const float half = line.width / 2.0f;
        if (!std::isfinite(half) || std::fabs(half) > 1e6f) continue;
        const std::size_t m = line.points.size() / 2;
        for (std::size_t i = 1; i < m; ++i) {
            RoadSeg s{line.points[2 * i - 2], line.points[2 * i - 1], line.points[2 * i],
                      line.points[2 * i + 1], half};
            if (!usable(s.an) || !usable(s.ae) || !usable(s.bn) || !usable(s.be)) continue;
            segs.push_back(s);
        }
    }

    std::vector<Shard> shards(kShards);
    parallel_rows(kShards, threads, [&](int s) {
        for (const RoadSeg& seg : segs) index_segment(shards[static_cast<std::size_t>(s)], s, seg);
    });
    timer.lap("sidewalks: index");

    const int n = static_cast<int>(lines.size());
    std::vector<std::vector<RoadLine>> out(lines.size());
    parallel_rows(n, threads, [&](int row) {
        const auto r = static_cast<std::size_t>(row);
        if (lines[r].road_class != road_class::path) {
            out[r].push_back(std::move(lines[r]));
            return;
        }
        cut_path(lines[r], shards.data(), out[r]);
    });
    timer.lap("sidewalks: lines");

    std::size_t total = 0;
    for (const auto& o : out) total += o.size();
    std::vector<RoadLine> result;
    result.reserve(total);
    for (auto& o : out)
        for (auto& line : o) result.push_back(std::move(line));
    lines = std::move(result);
    out.clear();

    parallel_rows(kShards, threads, [&](int s) { Shard().swap(shards[static_cast<std::size_t>(s)]); });
    shards.clear();
}

}  // namespace kvo
