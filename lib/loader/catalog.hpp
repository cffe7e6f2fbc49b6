#pragma once
// The data-source catalog (providers.json): the candidate entries of each kind
// of source, the mirror location and the data-set dates, and the choice of the
// entry the loader uses for each source. The catalog is the operator's own
// file; it is read once per loader, never written. Nothing here throws: a
// missing, unreadable or faulty file gives no sources (and says why in the
// catalog's `error`), and a bad entry or field ends its section at that point.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "loader/world_loader.hpp"

namespace kvo {

enum class CatalogSection { elevation, landcover, vector, buildings, power };

// The JSON key of a section ("elevation", "landcover", "vector", "buildings", "power").
const char* catalog_section_key(CatalogSection section);

// The entries of one section in file order; empty for a file that cannot be
// read or is not a JSON object (nesting deeper than 64 levels counts as not
// JSON). An element that is not an object, or a field of the wrong JSON type,
// ends the list before it.
std::vector<WorldLoader::Provider> read_catalog_section(const std::string& path, CatalogSection section);

// True when a catalog id may name a cache folder: empty (no source), or only
// ASCII letters, digits, ".", "_" and "-", not "." and without "..".
bool catalog_id_usable(std::string_view id);

// What a loader keeps of the catalog.
struct Catalog {
    WorldLoader::Provider elevation;
    WorldLoader::Provider landcover;
    WorldLoader::Provider vector;
    WorldLoader::Provider buildings;
    WorldLoader::Provider power;
    std::vector<WorldLoader::Provider> power_sources;
    std::string mirror;                        // "mirror" "url" without trailing "/"
    std::map<std::string, std::string> dates;  // data-set id -> date, as written
    std::int32_t elevation_encoding = 0;       // 0 terrarium, 1 mapbox
    // Why the file gave nothing, as a sentence about the file: "cannot be
    // read: <system text>", "is a folder, not a file", "is not JSON: parse
    // error at line L, column C: ...", "nests deeper than 64 levels", "is
    // not a JSON object"; empty when the document was read.
    std::string error;
};

// The whole catalog step of a loader's construction, from the file or from
// the document's text. The document is parsed once and every section read
// from that one value.
Catalog read_catalog(const std::string& path);
Catalog read_catalog_text(std::string_view text);

// What would keep the chosen sources from being read, one text per source:
// a location that is no URL ("the vector source "v" has the location /x/...,
// which is no URL: locations are file:// URLs"), one the network gate refuses,
// and a file location whose folder (the part before the first placeholder)
// does not exist. For the operator at start-up; the loader reads on as it would.
std::vector<std::string> catalog_location_problems(const Catalog& cat);

}  // namespace kvo
