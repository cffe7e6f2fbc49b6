#pragma once
// Road, rail and bridge lines made in code for the traffic tests, and a few
// helpers to find lanes and tracks in what gets built from them.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "map/road_map.hpp"
#include "model/road_line.hpp"
#include "structures/bridges.hpp"
#include "traffic/rail_traffic.hpp"
#include "traffic/road_traffic.hpp"
#include "testing/road_lines.hpp"

namespace tfx {

inline kvo::RoadLine line(std::uint8_t cls, float width, std::vector<float> pts, std::uint8_t lanes = 0,
                          std::uint8_t oneway = 0, std::uint8_t bridge_layer = 0, std::uint8_t track_kind = 0) {
    return zwtest::road_line(cls, width, std::move(pts), {lanes, oneway, bridge_layer, track_kind});
}

// A two-way main road.
inline kvo::RoadLine road(std::vector<float> pts, float width = 8.0f) { return line(8, width, std::move(pts)); }

// A railway line of the given service kind.
inline kvo::RoadLine rail(std::vector<float> pts, std::uint8_t kind = 0) {
    return line(4, 1.5f, std::move(pts), 0, 0, 0, kind);
}

inline kvo::DeckLine deck(kvo::RoadLine l, std::vector<double> heights, std::uint8_t ramp = 0) {
    kvo::DeckLine d;
    d.line = std::move(l);
    d.line.bridge_layer = ramp ? 0 : 1;
    d.heights = std::move(heights);
    d.ramp = ramp;
    return d;
}

inline kvo::RoadMap roads(std::vector<kvo::RoadLine> lines) {
    kvo::RoadMap m;
    m.lines = std::move(lines);
    return m;
}

// Points along a straight line from (x0, y0) to (x1, y1), `count` edges.
inline std::vector<float> straight(double x0, double y0, double x1, double y1, int count = 1) {
    std::vector<float> p;
    for (int i = 0; i <= count; ++i) {
        const double f = static_cast<double>(i) / count;
        p.push_back(static_cast<float>(x0 + f * (x1 - x0)));
        p.push_back(static_cast<float>(y0 + f * (y1 - y0)));
    }
    return p;
}

inline kvo::RoadTraffic built_cars(std::vector<kvo::RoadLine> lines, std::vector<kvo::DeckLine> bridges = {}) {
    kvo::RoadTraffic t;
    t.build(roads(std::move(lines)), bridges);
    return t;
}

inline kvo::RailTraffic built_rail(std::vector<kvo::RoadLine> lines, std::vector<kvo::DeckLine> bridges = {},
                                   std::vector<std::array<float, 2>> stations = {},
                                   std::vector<std::vector<float>> platforms = {}) {
    kvo::RailTraffic t;
    t.build(roads(std::move(lines)), bridges, stations, platforms);
    return t;
}

// The node nearest to (x, y), -1 when none lies within 1 m.
template <class Net>
int node_near(const Net& net, double x, double y) {
    for (std::size_t i = 0; i < net.nodes.size(); ++i)
        if (std::hypot(net.nodes[i].x - x, net.nodes[i].y - y) < 1.0) return static_cast<int>(i);
    return -1;
}

// The lane from the node at (x0, y0) to the node at (x1, y1) with that index, or -1.
inline int lane_between(const kvo::RoadTraffic& t, double x0, double y0, double x1, double y1, int index = 0) {
    const int a = node_near(t, x0, y0), b = node_near(t, x1, y1);
    for (std::size_t i = 0; i < t.lanes.size(); ++i)
        if (t.lanes[i].start_node == a && t.lanes[i].end_node == b && t.lanes[i].index == index)
            return static_cast<int>(i);
    return -1;
}

// The track whose ends lie at the nodes near (x0, y0) and (x1, y1), or -1.
inline int track_between(const kvo::RailTraffic& t, double x0, double y0, double x1, double y1) {
    const int a = node_near(t, x0, y0), b = node_near(t, x1, y1);
    for (std::size_t i = 0; i < t.tracks.size(); ++i)
        if (t.tracks[i].start_node == a && t.tracks[i].end_node == b) return static_cast<int>(i);
    return -1;
}

// A generator state whose draws satisfy `pred` (tried from a fixed series of seeds).
template <class Pred>
kvo::TrafficRng state_where(Pred pred) {
    for (std::uint64_t seed = 1; seed < 100000; ++seed) {
        kvo::TrafficRng r{seed * 0x9e3779b97f4a7c15ull, seed ^ 0x1234567ull, seed + 99, ~seed};
        for (int k = 0; k < 4; ++k) r.next();
        if (pred(r)) return r;
    }
    return {};
}

}  // namespace tfx

namespace tfx {

// A city grid of n by n blocks of `block` metres: two-way main roads along
// every block edge, each line with a vertex at every crossing.
inline std::vector<kvo::RoadLine> grid(int n, double block, float width = 8.0f) {
    std::vector<kvo::RoadLine> out;
    for (int j = 0; j <= n; ++j) {
        out.push_back(road(straight(0, j * block, n * block, j * block, n), width));
        out.push_back(road(straight(j * block, 0, j * block, n * block, n), width));
    }
    return out;
}

struct LaneDef {
    int from, to;
    unsigned road;
    int index;
    double speed = 13.9;
};

// A hand-made network: nodes at the points, straight lanes between them.
inline kvo::RoadTraffic hand_net(const std::vector<kvo::TrafficPoint>& points, const std::vector<LaneDef>& defs) {
    kvo::RoadTraffic t;
    for (const kvo::TrafficPoint& p : points) {
        kvo::RoadTraffic::Node n;
        n.x = p.x;
        n.y = p.y;
        n.degree = 3;
        t.nodes.push_back(n);
    }
    for (const LaneDef& s : defs) {
        kvo::RoadTraffic::Lane l;
        l.xs = {points[s.from].x, points[s.to].x};
        l.ys = {points[s.from].y, points[s.to].y};
        l.length = std::hypot(l.xs[1] - l.xs[0], l.ys[1] - l.ys[0]);
        l.cum = {0.0, l.length};
        l.start_node = s.from;
        l.end_node = s.to;
        l.road = s.road;
        l.index = s.index;
        l.road_lanes = 2;
        l.speed = s.speed;
        const int li = static_cast<int>(t.lanes.size());
        t.nodes[s.from].outgoing.push_back(li);
        t.nodes[s.to].incoming.push_back(li);
        t.lanes.push_back(l);
    }
    t.lane_cars.resize(t.lanes.size());
    t.turn_cars.resize(t.lanes.size());
    t.node_cars.resize(t.nodes.size());
    return t;
}


// Points on the circle of radius r around (cx, cy) from angle a0 to a1 (radians), `count` edges.
inline std::vector<float> arc(double cx, double cy, double r, double a0, double a1, int count) {
    std::vector<float> p;
    for (int i = 0; i <= count; ++i) {
        const double a = a0 + (a1 - a0) * i / count;
        p.push_back(static_cast<float>(cx + r * std::cos(a)));
        p.push_back(static_cast<float>(cy + r * std::sin(a)));
    }
    return p;
}

// Running line northward from north x0 in `count` separate lines of `step`
// metres along east y: tracks of `step` metres joined end to end.
inline std::vector<kvo::RoadLine> chain(double x0, int count, double step, double y = 0.0) {
    std::vector<kvo::RoadLine> out;
    for (int k = 0; k < count; ++k) out.push_back(rail(straight(x0 + k * step, y, x0 + (k + 1) * step, y)));
    return out;
}

// A moving or standing train put straight onto one track.
inline kvo::RailTraffic::Train train_on(std::int32_t track, std::int32_t dir, double progress,
                                        std::vector<kvo::RailTraffic::Car> cars, std::uint32_t id, bool parked = false) {
    kvo::RailTraffic::Train t;
    t.id = id;
    t.parked = parked ? 1 : 0;
    t.cars = std::move(cars);
    for (const auto& c : t.cars) t.length += c.length;
    t.occupied = {{track, dir}};
    t.progress = progress;
    t.vmax = parked ? 0.0 : 17.0;
    return t;
}


// The four words of a generator state as hexadecimal arguments (for the
// Python references).
inline std::vector<std::string> rng_words(const kvo::TrafficRng& r) {
    std::vector<std::string> out;
    for (const std::uint64_t w : {r.s0, r.s1, r.s2, r.s3}) {
        char buf[20];
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(w));
        out.emplace_back(buf);
    }
    return out;
}

}  // namespace tfx
