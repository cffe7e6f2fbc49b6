#pragma once
// What the world service's build and prefetch threads ask of their world
// loader, as one interface, so that the loops' rules can run over a loader
// of a test's own. The default source is a kvo::WorldLoader.
//
// Threads: a source belongs to the thread that made it, like the loader it
// wraps; only its progress callback may be called from the loader's row
// threads.
//
// Failures: as the loader's: errors and warnings are written into the note
// text, faults of the builders pass through.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "model/geo.hpp"
#include "model/session_env.hpp"
#include "model/source_credit.hpp"
#include "model/world_patch.hpp"

namespace kvo {
class LevelData;
struct FarGround;
}  // namespace kvo

namespace kvo::world_service {

// The transfer counters of one loader.
struct SourceCounters {
    std::int32_t source_requests = 0;  // outside requests
    std::int32_t mirror_tiles = 0;     // data tiles taken from the mirror
    std::int32_t made_tiles = 0;       // data tiles made from the sources
};

class WorldSource {
public:
    // Stage text (possibly empty) and fraction (negative when unknown);
    // answering false cancels the work in progress.
    using Progress = std::function<bool(const char* stage, double fraction)>;

    // How the service configures every loader it makes.
    struct Config {
        std::string providers;  // the data-source catalog
        std::string data_dir;   // empty: the loader's default
        std::shared_ptr<const LevelData> levels;  // set: the loader reads level data
        Progress progress;
        SessionEnv env;  // the session's: its clock and its thread budget
    };

    virtual ~WorldSource() = default;

    // Level data in use, or the catalog names an elevation source.
    virtual bool has_height_source() const = 0;
    // Sets the origin and builds the first region at the spawn offset; none
    // (with a text in the note) when the start point has no data.
    virtual std::optional<WorldPatch> place(double lat, double lon, std::string& note, double spawn_north,
                                            double spawn_east) = 0;
    // The region whose centre is (north, east) on the 960 m lattice.
    virtual WorldPatch load(double north, double east, std::string& note) = 0;
    // Fetches or makes the data within `radius` metres of the point.
    virtual void prefetch(const GeoPoint& origin, double north, double east, double radius) = 0;
    // The far ground of 12 x 12 far chunks from (i0, j0); null with a text in
    // the note when none can be made.
    virtual std::shared_ptr<const FarGround> far_ground(std::int32_t i0, std::int32_t j0, std::string& note) = 0;
    // A map tile the last build lacked is due for another try: its own retry
    // time has come, and no more than three builds of that region in a row
    // have lacked it.
    virtual bool refresh_due() const = 0;
    virtual std::string summary() const = 0;
    virtual std::map<std::string, world_data::SourceCredit> credits() const = 0;
    // Ground height at the origin (metres), known after place.
    virtual double origin_ground() const = 0;
    // The data set of the mirror manifest held; empty when none is held.
    virtual std::string data_set() const = 0;
    virtual SourceCounters counters() const = 0;
    // Whether new data arrived since the last call; the flag is cleared.
    virtual bool take_new_data() = 0;
    // Failures of the last prefetch.
    virtual std::int32_t failures() const = 0;
};

using SourceMaker = std::function<std::unique_ptr<WorldSource>(const WorldSource::Config&)>;

// A source over a new kvo::WorldLoader of the catalog, with
// kvo::elevation_cache_dir() as its source cache.
std::unique_ptr<WorldSource> make_loader_source(const WorldSource::Config& config);

}  // namespace kvo::world_service
