// Data-source catalog documents: any text gives a catalog whose chosen
// entries keep the rules (ids that can name a folder, no entry needing a key,
// a vector zoom of 10 to 16, a known elevation encoding), says why only when
// it chose nothing, and never throws; the start-up check of its locations
// takes whatever the entries hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "loader/catalog.hpp"

namespace {
void check(const kvo::WorldLoader::Provider& p) {
    if (p.needs_key || !kvo::catalog_id_usable(p.id)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kvo::Catalog c = kvo::read_catalog_text(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto* p : {&c.elevation, &c.landcover, &c.vector, &c.buildings, &c.power}) check(*p);
    for (const auto& p : c.power_sources) {
        check(p);
        if (p.url.empty()) std::abort();
    }
    if (c.vector.zoom < 10 || c.vector.zoom > 16) std::abort();
    if (c.elevation_encoding != 0 && c.elevation_encoding != 1) std::abort();
    if (!c.mirror.empty() && c.mirror.back() == '/') std::abort();
    if (!c.error.empty() && !(c.elevation.id.empty() && c.landcover.id.empty() && c.vector.id.empty() &&
                              c.buildings.id.empty() && c.power_sources.empty()))
        std::abort();
    for (const auto& problem : kvo::catalog_location_problems(c))
        if (problem.empty()) std::abort();
    return 0;
}
