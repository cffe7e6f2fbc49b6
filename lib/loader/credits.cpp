/*
 * Gathers the credits of the data a loader uses, keyed by layer tag. With a mirror manifest its
 * layer list is taken whole; otherwise the chosen catalog sources are turned into credits one by
 * one. The climate credit is added last in both cases.
 */
#include "loader/credits.hpp"

#include <chrono>
#include <utility>

#include "loader/world_loader.hpp"
#include "model/climate_map.hpp"

namespace kvo {

world_data::SourceCredit climate_credit() {
    return world_data::SourceCredit{kClimateCreditTitle, kClimateCreditCitation, kClimateCreditLink,
                                    kClimateCreditDate};
}

std::string utc_date(std::time_t when) {
    std::tm day{};
    // gmtime_r returns null when the year does not fit its field; the date is then empty.
    if (!gmtime_r(&when, &day)) return {};
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &day);
    return std::string(text, n);
}

std::map<std::string, world_data::SourceCredit> WorldLoader::credits() const {
    std::map<std::string, world_data::SourceCredit> out;
    if (manifest) {
        out = manifest->layers;
    } else {
        // Stands in as the date of a source for which the catalog gives none.
        const std::string today = utc_date(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
        const std::pair<const char*, const Provider*> entries[] = {
            {"HGT", &elevation_source}, {"CLS", &landcover_source}, {"MVT", &vector_source},
            {"BLDG", &buildings_source}, {"POWR", &power_source},
            // The landmarks come from the same map service as the power lines.
            {"LMRK", &power_source}};
        for (const auto& [tag, p] : entries) {
            if (p->id.empty()) continue;
            const auto dated = dataset_dates.find(p->id);
            out[tag] = world_data::SourceCredit{p->name, p->attribution, p->terms,
                                                dated != dataset_dates.end() ? dated->second : today};
        }
    }
    // Replaces a "KOPP" entry the manifest may have brought, because the climate map in use is the
    // loaded one.
    if (climate && !climate->cells.empty()) out["KOPP"] = climate_credit();
    return out;
}

}  // namespace kvo
