#pragma once
// Map-service queries: power lines and landmarks asked for in cells of 0.1
// degree, one cached reply file per cell and layer. The loader's operations
// (power_ways, extras, query_replies, query_cells) are declared in
// world_loader.hpp; this header holds the fixed texts and the pure helpers
// they are built from.
#include <cstdint>
#include <string>

namespace kvo {

// The query texts; every "{box}" is replaced by the cell's box text.
extern const char* const kPowerLineQuery;
extern const char* const kLandmarkQuery;

// The landmark layer of a power layer id: "landmarks" for an empty id or
// "power_lines", else the id followed by "-landmarks".
std::string landmark_layer_id(const std::string& power_layer);

// "(south,west,north,east)" of cell (la, lo), one decimal each, written the
// same under every locale: cell (473, 85) is (47.3,8.5,47.4,8.6).
std::string query_box_text(std::int32_t la, std::int32_t lo);

// The cache file name of a cell: "{la}_{lo}.json", such as 5_-1.json.
std::string query_cell_file(std::int32_t la, std::int32_t lo);

// The URL of one endpoint for one cell: the template with its first
// "{query}" replaced by the percent-encoded query (every byte but ASCII
// letters, digits and "-._~" as %XX), then every "{layer}" by "power" or
// "landmarks", every "{la}" and every "{lo}" by the cell in decimal.
std::string query_url(const std::string& url_template, const std::string& query, bool power_layer,
                      std::int32_t la, std::int32_t lo);

}  // namespace kvo
