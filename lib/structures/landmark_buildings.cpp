#include "structures/landmark_buildings.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kvo {

namespace {

constexpr std::int32_t kWorship = static_cast<std::int32_t>(LandmarkKind::worship);

// What the stage reads of one building, computed once: landmarks are few, but
// each one scans the whole list, which may hold tens of thousands.
struct Shape {
    const Footprint* outline = nullptr;  // null: the building has no outline
    double area = 0;
    double cx = 0;
    double cy = 0;
};

Shape shape_of(const Building& b) {
    Shape s;
    if (!b.outline) return s;
    s.outline = b.outline.get();
    s.area = s.outline->area();
    s.outline->centroid(s.cx, s.cy);
    return s;
}

bool in_widened_bounds(const Footprint& f, double x, double y, double margin) {
    return x >= f.min_x - margin && x <= f.max_x + margin && y >= f.min_y - margin && y <= f.max_y + margin;
}

// The church building of a place of worship at (x, y): the largest qualifying
// one, the later one on equal areas; -1 when none qualifies.
std::ptrdiff_t church_building(const std::vector<Building>& buildings, const std::vector<Shape>& shapes,
                               double x, double y) {
    std::ptrdiff_t best = -1;
    double best_area = 0;
    for (std::size_t i = 0; i < buildings.size(); ++i) {
        const Shape& s = shapes[i];
        if (!s.outline || !in_widened_bounds(*s.outline, x, y, 8.0)) continue;
        if (!(s.area >= 30.0 && s.area <= 4000.0)) continue;
        if (!(buildings[i].height <= 45.0f)) continue;
        if (!s.outline->contains(x, y) && !(std::hypot(s.cx - x, s.cy - y) <= 12.0)) continue;
        if (best < 0 || s.area >= best_area) {
            best = static_cast<std::ptrdiff_t>(i);
            best_area = s.area;
        }
    }
    return best;
}

// Removes the buildings a landmark structure of radius `radius` at (x, y)
// stands in for; the others keep their order.
void clear_under(std::vector<Building>& buildings, std::vector<Shape>& shapes, double x, double y,
                 double radius) {
    const double o = std::max(2.0, radius);
    const double b = 0.6 * o + 1.5;
    const double area_limit = 8.0 * o * o + 60.0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < buildings.size(); ++i) {
        const Shape& s = shapes[i];
        const bool remove = s.outline && in_widened_bounds(*s.outline, x, y, b) &&
                            std::hypot(s.cx - x, s.cy - y) < b && s.area < area_limit;
        if (remove) continue;
        if (kept != i) {
            buildings[kept] = std::move(buildings[i]);
            shapes[kept] = shapes[i];
        }
        ++kept;
    }
    buildings.resize(kept);
    shapes.resize(kept);
}

}  // namespace

void landmark_buildings(std::vector<Building>& buildings, MapExtras& extras,
                        const std::vector<std::array<float, 2>>& worship_points) {
    std::vector<Landmark>& landmarks = extras.landmarks;

    // 1. Worship points become churches unless one stands within 40 m.
    for (const auto& p : worship_points) {
        const double x = p[0], y = p[1];
        bool near = false;
        for (const Landmark& l : landmarks)
            if (l.kind == kWorship && std::hypot(l.x - x, l.y - y) < 40.0) {
                near = true;
                break;
            }
        if (near) continue;
        Landmark l;
        l.kind = kWorship;
        l.x = x;
        l.y = y;
        landmarks.push_back(l);
    }

    // 2. Tie churches to their buildings; clear the buildings under the others.
    std::vector<Shape> shapes;
    shapes.reserve(buildings.size());
    for (const Building& b : buildings) shapes.push_back(shape_of(b));
    for (Landmark& l : landmarks) {
        if (l.kind == kWorship) {
            const std::ptrdiff_t i = church_building(buildings, shapes, l.x, l.y);
            if (i < 0) {
                l.radius = -1.0;  // marked for removal
                continue;
            }
            buildings[static_cast<std::size_t>(i)].landmark = 1;
            l.x = shapes[static_cast<std::size_t>(i)].cx;
            l.y = shapes[static_cast<std::size_t>(i)].cy;
        } else {
            clear_under(buildings, shapes, l.x, l.y, l.radius);
        }
    }

    // 3. Drop the churches without a building.
    landmarks.erase(std::remove_if(landmarks.begin(), landmarks.end(),
                                   [](const Landmark& l) { return l.kind == kWorship && l.radius < 0; }),
                    landmarks.end());
}

}  // namespace kvo
