#pragma once
// The credit record of one data set: what the level data and the data-tile
// manifest say about each layer's source.
#include <string>

namespace kvo::world_data {

// The credit of one data set the world loader used.
struct SourceCredit {
    std::string title;
    std::string credit;
    std::string terms;  // a licence name or a link
    std::string date;
};

}  // namespace kvo::world_data
