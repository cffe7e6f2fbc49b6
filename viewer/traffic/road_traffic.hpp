#pragma once
// The viewer's car traffic: a lane network built from the main roads and
// bridge chains of one region, linked to the rail network's level crossings,
// and the cars that drive on it around the viewer.
//
// Frame: region-local metres, x north, y east; headings are atan2(east, north)
// of the travel direction, so a positive lane offset lies to the right.
// Heights are what the bridge lines store (metres up), NaN where none.
//
// One object per published region. It is not safe for concurrent use: the
// owner makes every call, and reads cars and poses, under its traffic lock.
// Nothing here throws for geometry; only allocation failures propagate.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "traffic/traffic_common.hpp"

namespace kvo {

struct RoadMap;
struct DeckLine;

struct RoadTraffic {
    struct Lane {
        std::vector<double> xs, ys;
        std::vector<double> heights;  // one per point, NaN where none; empty when no point has one
        std::vector<double> cum;      // cumulative length per point, cum[0] = 0
        double length = 0.0;          // at least 3 m once built
        std::int32_t start_node = -1;
        std::int32_t end_node = -1;
        std::uint32_t road = 0;        // road segment; both directions of a segment share it
        std::int32_t index = 0;        // lane number within its direction; offsets grow with it
        std::int32_t road_lanes = 0;   // lanes of the whole road: its priority at junctions
        double speed = 0.0;            // limit, m/s
    };

    struct Node {
        double x = 0.0, y = 0.0;  // the point that first made the node
        std::int32_t degree = 0;  // road-segment ends here
        std::vector<std::int32_t> incoming;
        std::vector<std::int32_t> outgoing;  // in lane order
    };

    struct LaneCrossing {
        double distance = 0.0;    // along the lane
        std::int32_t crossing = 0;  // into the rail network's crossings and crossing_closed
    };

    struct TurnPoint {
        float x = 0.0f, y = 0.0f;
    };

    struct Car {
        std::int32_t id = 0;
        std::int32_t lane = -1;       // while in a junction: the lane it came from
        std::int32_t next_lane = -1;  // after the coming junction, -1 none
        double s = 0.0;               // along lane, or along the turn path in a junction
        double speed = 0.0;           // never negative
        double accel = 0.0;
        std::uint8_t in_junction = 0;
        std::uint8_t yielding = 0;
        double wait = 0.0;            // seconds slow or holding
        float variant = 0.0f;         // [0, 1), for drawing
        float factor = 1.0f;          // [0.97, 1.03), for drawing
        std::uint8_t style = 0;       // 0..3, for drawing
        std::array<TrafficPoint, 4> turn{};
        double turn_length = 0.5;
        double turn_speed = 0.0;
        std::array<TurnPoint, 9> turn_points{};  // the turn path at t = 0, 1/8, ..., 1
    };

    struct CarPose {
        double x = 0.0, y = 0.0;
        double heading = 0.0;  // radians, atan2(east, north) of travel
        double height = std::numeric_limits<double>::quiet_NaN();
        double grade = 0.0;    // height change per metre along a lane; 0 on a turn path
        std::uint8_t braking = 0;
    };

    struct Leader {
        double gap = 1e9;    // metres to the obstacle ahead
        double speed = 0.0;  // its speed
    };

    std::vector<Lane> lanes;
    std::vector<Node> nodes;
    std::vector<Car> cars;
    std::vector<std::vector<std::int32_t>> lane_cars;  // per lane: cars on it, not in a junction
    std::vector<std::vector<std::int32_t>> node_cars;  // per node: in its junction or within 35 m before it
    std::vector<std::vector<std::int32_t>> turn_cars;  // per lane: cars in a junction heading onto it
    std::vector<std::vector<LaneCrossing>> lane_crossings;  // per lane, by distance
    std::vector<std::uint8_t> crossing_closed;         // per level crossing, non-zero while closed
    std::vector<CarPose> poses;                        // per car, from the last sub-step
    std::vector<std::pair<std::int64_t, std::int32_t>> buckets;  // (10 m cell key, car), sorted
    std::uint64_t budget = 0;
    TrafficRng rng{0xc4c855368c0f4912ull, 0xd9fcf06bdf12311cull, 0x46023adc03362bc1ull, 0x73236893076266d1ull};
    std::int32_t next_id = 1;
    double respawn_timer = 0.0;
    std::uint8_t started = 0;

    // Network. build replaces lanes and nodes from the road map's lines and
    // the structure set's deck lines, removes every car and keeps the
    // generator, next_id, budget and respawn_timer. link_crossings takes one
    // point list per level crossing of the rail network, in its order, and
    // leaves every crossing open.
    void build(const RoadMap& map, const std::vector<DeckLine>& bridges);
    void link_crossings(const std::vector<std::vector<TrafficPoint>>& crossings);
    // Node of the 0.5 m cell of (x, y), made on first use (during a build).
    std::int32_t node_at(double x, double y);

    // Simulation. dt is clamped to [0, 1] s (not finite counts as 0); a
    // non-finite viewer point or radius steps nothing.
    void step(double dt, double x, double y, double radius, std::uint64_t limit);
    CarPose car_pose(const Car& car) const;
    std::uint32_t cars_at_crossings() const;
    double crossing_gap(std::int32_t lane, double s, double offset) const;
    Leader leader_gap(std::int32_t i) const;
    void spawn(double x, double y, double radius, std::uint64_t budget, bool initial);
    void add_car(std::int32_t lane, double s, double speed, std::int32_t id);

    // Junction rules.
    std::int32_t choose_next_lane(std::int32_t lane);
    double plan_turn(Car& car, std::int32_t next);
    bool paths_conflict(const Car& a, const Car& b) const;
    bool may_enter(std::int32_t i) const;
    bool must_yield(std::int32_t i) const;

    // Statistics.
    std::string stats_text() const;
    std::int32_t overlap_count() const;

private:
    std::unordered_map<std::int64_t, std::int32_t> node_keys_;  // during a build: cell key -> node
    bool valid_lane(std::int32_t lane) const { return lane >= 0 && static_cast<std::size_t>(lane) < lanes.size(); }
    void rebuild_lists();
    void sub_step(double h);
};

// Point and unit tangent at distance s along a lane (s clamped to [0, length]),
// with the height and grade when the lane has heights (else NaN and 0), and
// the index of the segment's end point.
struct LanePoint {
    double x = 0.0, y = 0.0;
    double tx = 1.0, ty = 0.0;
    double height = std::numeric_limits<double>::quiet_NaN();
    double grade = 0.0;
    std::int32_t segment = 1;
};
LanePoint polyline_point_at(const RoadTraffic::Lane& lane, double s);

// The cubic Bezier curve of p at t and its derivative.
struct BezierPoint {
    double x = 0.0, y = 0.0;
    double dx = 0.0, dy = 0.0;
};
BezierPoint bezier_point(const std::array<TrafficPoint, 4>& p, double t);

}  // namespace kvo
