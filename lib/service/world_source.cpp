/*
 * Adapts the world loader to the interface the service's loops run on. The configuration is
 * applied once, when the source is made; after that the calls go straight through to the loader,
 * and its fields are turned into the interface's values. It takes no lock, so a source must stay
 * with one thread.
 */
#include "service/world_source.hpp"

#include <utility>

#include "loader/cache_files.hpp"
#include "loader/world_loader.hpp"
#include "loader/far_ground.hpp"

namespace kvo::world_service {

namespace {

class LoaderSource final : public WorldSource {
public:
    explicit LoaderSource(const Config& config) : loader_(config.providers, elevation_cache_dir()) {
        if (!config.data_dir.empty()) loader_.data_dir = config.data_dir;
        // The data and the switch are set together, because `has_height_source` counts level data
        // only when both are there.
        if (config.levels) {
            loader_.level_data = config.levels;
            loader_.use_level_data = true;
        }
        loader_.progress = config.progress;
        loader_.env = config.env;
    }

    bool has_height_source() const override {
        return (loader_.use_level_data && loader_.level_data) || !loader_.elevation_source.id.empty();
    }
    std::optional<WorldPatch> place(double lat, double lon, std::string& note, double spawn_north,
                                    double spawn_east) override {
        return loader_.place(lat, lon, note, spawn_north, spawn_east);
    }
    WorldPatch load(double north, double east, std::string& note) override { return loader_.load(north, east, note); }
    void prefetch(const GeoPoint& origin, double north, double east, double radius) override {
        (void)loader_.prefetch(origin, north, east, radius);
    }
    std::shared_ptr<const FarGround> far_ground(std::int32_t i0, std::int32_t j0, std::string& note) override {
        auto far = loader_.far_ground(i0, j0, note);
        if (!far) return nullptr;
        // Moved into a shared constant object, so that the store and its readers can hold the far
        // ground after this call.
        return std::make_shared<const FarGround>(std::move(*far));
    }
    bool refresh_due() const override { return loader_.refresh_due(); }
    std::string summary() const override { return loader_.summary(); }
    std::map<std::string, world_data::SourceCredit> credits() const override { return loader_.credits(); }
    double origin_ground() const override { return loader_.origin.height; }
    std::string data_set() const override { return loader_.manifest ? loader_.manifest->version : std::string(); }
    SourceCounters counters() const override {
        // The values are matched by position and have the same type, so a changed order would
        // still compile and mix up the counts.
        return SourceCounters{loader_.source_requests, loader_.mirror_tiles, loader_.tiles_made};
    }
    // Reads and clears in one step, so one arrival of data asks for one round of rebuilds.
    bool take_new_data() override { return std::exchange(loader_.new_data, false); }
    std::int32_t failures() const override { return loader_.failures; }

private:
    WorldLoader loader_;
};

}  // namespace

std::unique_ptr<WorldSource> make_loader_source(const WorldSource::Config& config) {
    return std::make_unique<LoaderSource>(config);
}

}  // namespace kvo::world_service
