#pragma once
// The credits of the data sets a loader uses, by layer tag ("HGT", "CLS",
// "MVT", "BLDG", "POWR", "LMRK", "KOPP" and whatever layers a mirror
// manifest names). WorldLoader::credits (world_loader.hpp) builds them.
#include <ctime>
#include <string>

#include "model/source_credit.hpp"

namespace kvo {

// The climate-class raster the system ships with, credited whenever it is
// loaded. These are the settings a build carries for it.
inline constexpr char kClimateCreditTitle[] = "Koppen-Geiger climate classes 1991-2020";
inline constexpr char kClimateCreditCitation[] =
    "Beck, H.E., McVicar, T.R., Vergopolan, N., Berg, A., Lutsko, N.J., Dufour, A., Zeng, Z., Jiang, X., "
    "van Dijk, A.I.J.M., Miralles, D.G. (2023): High-resolution (1 km) Koppen-Geiger maps for 1901-2099 "
    "based on constrained CMIP6 projections. Scientific Data 10, 724. Licence: CC BY 4.0";
inline constexpr char kClimateCreditLink[] = "https://doi.org/10.1038/s41597-023-02549-6";
inline constexpr char kClimateCreditDate[] = "2023-10-23";

world_data::SourceCredit climate_credit();

// The UTC day of a system-clock time as year-month-day ("2024-05-01").
std::string utc_date(std::time_t when);

}  // namespace kvo
