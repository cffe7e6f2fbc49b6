#pragma once
// The viewer's trains: tracks built from the railway lines of one region, with
// curve speed limits, double-track running directions, stops at platforms and
// stations and level crossings with the main roads; the moving trains near the
// viewer and the standing trains on sidings and yards.
//
// Frame: region-local metres, x north, y east. Heights are metres up as the
// bridge lines carry them; NaN means on the ground (the caller takes the
// terrain there).
//
// One object per published region, not safe for concurrent use: the owner
// calls it under its trains lock. Nothing here throws for geometry; only
// allocation failures propagate.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "traffic/traffic_common.hpp"

namespace kvo {

struct RoadMap;
struct DeckLine;

struct RailTraffic {
    struct TrackCrossing {
        double distance = 0.0;      // along the track
        std::int32_t crossing = 0;  // into crossings and crossing_closed
    };

    struct Track {
        std::vector<double> xs, ys;      // at least two points, at most 8 m apart
        std::vector<double> heights;     // one per point, NaN on the ground
        std::vector<double> dists;       // along the track per point, dists[0] = 0
        std::vector<double> speed_limits;  // per point, m/s, at most 40
        double length = 0.0;
        std::int32_t start_node = -1;
        std::int32_t end_node = -1;
        std::int32_t direction = 0;  // 0 both ways, +1 start to end only, -1 end to start only
        std::uint8_t kind = 0;       // 0 running line, 1 siding, 2 yard, 3 spur, 4 crossover
        std::vector<double> stops;   // distances where passenger trains stop, ascending
        std::vector<TrackCrossing> crossings;
    };

    struct Node {
        double x = 0.0, y = 0.0;            // the point that first made the node
        std::vector<std::int32_t> tracks;  // every track starting or ending here, in track order
    };

    struct LevelCrossing {
        double x = 0.0, y = 0.0;            // mean of the points
        std::vector<TrafficPoint> points;  // where a road crosses a track
    };

    struct Car {
        std::uint8_t kind = 0;  // 0 locomotive, 1 passenger coach, 2..5 freight wagons
        float length = 0.0f;
        float shade = 0.0f;     // [0, 0.999]
    };

    // A track and the way a train runs on it (+1 forward, -1 backward). The
    // entry end is the start for +1 and the end for -1.
    struct TrackRef {
        std::int32_t track = 0;
        std::int32_t dir = 1;
        bool operator==(const TrackRef&) const = default;
    };

    struct StopRef {
        std::int32_t track = 0;
        std::int32_t stop = 0;  // index into the track's stops
        bool operator==(const StopRef&) const = default;
    };

    struct Train {
        std::uint32_t id = 0;
        std::uint8_t passenger = 0;
        std::uint8_t parked = 0;    // a standing train on a siding or yard; never moves
        std::vector<Car> cars;      // front to back in the direction of travel
        double length = 0.0;        // sum of the cars' lengths
        std::vector<TrackRef> occupied;  // rearmost first; the last is the front track
        std::vector<TrackRef> route;     // chosen ahead of the front track
        double progress = 0.0;      // front's distance from the front track's entry end
        double speed = 0.0;
        double vmax = 0.0;
        double dwell = 0.0;         // time left at a stop
        double wait = 0.0;          // time stopped behind a train or at the end of a line
        std::vector<StopRef> visited;  // the last six stops served, oldest first
    };

    struct Occupancy {
        double lo = 0.0, hi = 0.0;  // covered stretch, from the track's start
        double train = 0.0;         // index into trains
    };

    struct CarPose {
        double front_x = 0.0, front_y = 0.0;  // bogie 0.15 length behind the car's front
        double back_x = 0.0, back_y = 0.0;    // bogie 0.85 length behind it
        double front_height = 0.0, back_height = 0.0;  // NaN on the ground
        float length = 0.0f;
        float shade = 0.0f;
        std::uint8_t kind = 0;
        std::uint8_t lead = 0;  // a locomotive leading a moving train
        std::uint8_t tail = 0;  // a locomotive at the back of a train of more than one car
    };

    // Where a point of a train lies: a track and the distance from its start.
    struct TrackPlace {
        std::int32_t track = 0;
        double distance = 0.0;
    };

    struct LookAhead {
        double gap = 1e9;        // to the train ahead
        double vlimit = 0.0;     // from curves and stops
        std::int32_t ahead = -1;  // index of the train ahead
        std::optional<StopRef> stop;     // a stop reached
        std::vector<std::int32_t> crossings;  // level crossings ahead
    };

    std::vector<Track> tracks;
    std::vector<Node> nodes;
    std::vector<Train> trains;
    std::vector<LevelCrossing> crossings;
    std::vector<std::uint8_t> crossing_closed;          // per crossing, 1 while closed
    std::vector<std::vector<Occupancy>> occupancy;      // per track
    TrafficRng rng{0x75006ac1fb878936ull, 0xf1ed60d268891058ull, 0x0b2025610462570aull, 0x3869743fd833417aull};
    std::int32_t next_id = 1;
    double spawn_timer = 0.0;
    std::uint8_t started = 0;
    std::uint8_t parked_enabled = 1;
    std::uint8_t parked_placed = 0;

    // Network. build clears the trains and keeps the generator, next_id,
    // spawn_timer and parked_enabled. Stations are (north, east) points,
    // platforms flat lists north, east, ...
    void build(const RoadMap& map, const std::vector<DeckLine>& bridges,
               const std::vector<std::array<float, 2>>& stations, const std::vector<std::vector<float>>& platforms);
    std::int32_t node_at(double x, double y);
    void add_stop(double x, double y, double reach);
    TrackPlace point_behind(const Train& train, double d) const;
    // One point list per level crossing, in order: what the car traffic links to.
    std::vector<std::vector<TrafficPoint>> crossing_points() const;

    // Spawning and standing trains.
    std::int32_t add_train(std::int32_t track, double front, std::int32_t dir, std::uint8_t passenger, std::int32_t n,
                           std::int32_t id, double initial_speed);
    bool fill_tail(Train& train) const;
    void spawn_trains(double x, double y, double radius, std::uint64_t budget, bool first);
    void place_parked();

    // Movement. dt is clamped to [0, 1] s (not finite counts as 0); a
    // non-finite viewer point or radius steps nothing.
    void step(double dt, double x, double y, double radius, std::uint64_t limit);
    // Moving trains the step keeps around (x, y): one per 3 km of running
    // line whose middle point lies within the radius, at most limit.
    std::uint64_t moving_budget(double x, double y, double radius, std::uint64_t limit) const;
    // Nothing for a non-finite point or radius.
    std::vector<CarPose> car_poses(double x, double y, double radius, bool parked_only, bool moving_only) const;
    std::optional<TrackRef> choose_next(const TrackRef& ref);
    bool extend_route(Train& train, double need);
    LookAhead look_ahead(std::int32_t i, double reach) const;
    void reverse_train(Train& train) const;

    // Statistics.
    std::string stats_text() const;
    std::uint32_t overlap_count() const;

private:
    std::unordered_map<std::int64_t, std::int32_t> node_keys_;  // during a build: cell key -> node
    // The occupied entry d metres behind the front (clamped to the entry end
    // of the rearmost one) and the travel distance there from its entry end.
    struct Behind {
        std::size_t entry = 0;
        double travel = 0.0;
    };
    Behind walk_back(const Train& train, double d) const;

    // The steps of `step`, in its order.
    void fill_occupancy();   // which stretch of each track every train covers
    void close_crossings();  // crossings within 8 m of a covered stretch
    // One moving train's turn: route, look-ahead, speed, waiting and travel;
    // true when it has waited long enough to reverse.
    bool move_train(std::size_t ti, double dt);
    // Moves the front on along the route and lets go of the tracks behind.
    void advance(Train& t, double distance) const;
    void remove_far_trains(double x, double y, double radius);
};

// The point at distance d along the track (clamped to [0, length]) and its
// height: where one end has no height the other end's is taken.
struct TrackPoint {
    double x = 0.0, y = 0.0;
    double height = 0.0;
};
TrackPoint track_point_at(const RailTraffic::Track& track, double d);

// Curve speed limits per point: 40 m/s, less where the turn at a point asks
// for a lateral acceleration above 0.5 m/s².
std::vector<double> curve_speed_limits(const std::vector<double>& xs, const std::vector<double>& ys);

// Draws a consist: kind 0 freight (one locomotive, a second one sometimes
// when n > 18, and n wagons in groups of one type), any other kind passenger
// (a locomotive and n coaches of one shade). Lengths and shades are f32.
std::vector<RailTraffic::Car> make_consist(TrafficRng& rng, std::uint8_t kind, std::int32_t n);

}  // namespace kvo
