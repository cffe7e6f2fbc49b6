/*
 * Sorts a region's lists in place by content, so equal sets of features give the same sequence
 * however they arrived. The public functions differ only in which fields they compare and in what
 * order; all of them build on the small three-way comparisons in the unnamed namespace. Those end
 * in total_key, which turns each float into an integer so that no float is compared directly.
 */
#include "loader/map_order.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kvo {

namespace {

// A key whose integer order is the IEEE total order of the floats.
std::int32_t total_key(float f) {
    std::int32_t i;
    std::memcpy(&i, &f, sizeof i);
    // For a negative float the shift gives all ones, so every bit but the sign is flipped and
    // larger magnitudes sort lower; other floats pass unchanged. -0 (0x80000000) becomes -1, just
    // below the 0 of +0.
    return i ^ ((i >> 31) & 0x7fffffff);
}

// Three-way comparisons: negative, zero or positive.
int compare(float a, float b) {
    const std::int32_t x = total_key(a), y = total_key(b);
    // Compared rather than subtracted, because the difference of two keys can overflow 32 bits.
    return x < y ? -1 : (x > y ? 1 : 0);
}

template <class T>
int compare_int(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

int compare(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (const int d = compare(a[i], b[i])) return d;
    // Reached only when the shared part ties: {1, 2} against {1, 2, 0} compares 2 with 3 and comes
    // first, and an empty list precedes any other.
    return compare_int(a.size(), b.size());
}

int compare(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (const int d = compare(a[i], b[i])) return d;
    return compare_int(a.size(), b.size());
}

// The first non-zero comparison of a list of cheap ones.
template <class... D>
int first_difference(D... d) {
    // The arguments are already evaluated at the call, so nothing is skipped here; for (0, -1, 1)
    // r goes 0, -1, -1.
    int r = 0;
    ((r = r != 0 ? r : d), ...);
    return r;
}
template <class... D>
bool before(D... d) {
    return first_difference(d...) < 0;
}

}  // namespace

void order_buildings(std::vector<Building>& buildings) {
    std::stable_sort(buildings.begin(), buildings.end(), [](const Building& a, const Building& b) {
        // Cheap fields are compared only when the rings tie.
        const int rings = compare(a.outline->rings, b.outline->rings);
        if (rings != 0) return rings < 0;
        return before(compare(a.height, b.height), compare(a.min_height, b.min_height),
                      compare_int(a.imported, b.imported), compare_int(a.landmark, b.landmark),
                      compare_int(a.kind, b.kind));
    });
}

void order_footprints(std::vector<Footprint>& footprints) {
    std::stable_sort(footprints.begin(), footprints.end(),
                     [](const Footprint& a, const Footprint& b) { return compare(a.rings, b.rings) < 0; });
}

void order_lines(std::vector<RoadLine>& lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const RoadLine& a, const RoadLine& b) {
        const int head = first_difference(compare_int(a.road_class, b.road_class), compare(a.width, b.width),
                                          compare_int(a.lanes, b.lanes), compare_int(a.oneway, b.oneway),
                                          compare_int(a.bridge_layer, b.bridge_layer),
                                          compare_int(a.track_kind, b.track_kind));
        // The points are compared outside first_difference, since passing them as an argument
        // would walk both lists even when the class already differs.
        if (head != 0) return head < 0;
        return compare(a.points, b.points) < 0;
    });
}

void order_ground_areas(std::vector<GroundArea>& areas) {
    std::stable_sort(areas.begin(), areas.end(), [](const GroundArea& a, const GroundArea& b) {
        const int rings = compare(a.footprint.rings, b.footprint.rings);
        if (rings != 0) return rings < 0;
        return before(compare_int(a.ground_class, b.ground_class), compare_int(a.aux, b.aux));
    });
}

void order_points(std::vector<std::array<float, 2>>& points) {
    std::stable_sort(points.begin(), points.end(), [](const std::array<float, 2>& a, const std::array<float, 2>& b) {
        return before(compare(a[0], b[0]), compare(a[1], b[1]));
    });
}

void order_float_lists(std::vector<std::vector<float>>& lists) {
    std::stable_sort(lists.begin(), lists.end(),
                     [](const std::vector<float>& a, const std::vector<float>& b) { return compare(a, b) < 0; });
}

}  // namespace kvo
