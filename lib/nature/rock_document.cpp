/*
 * Appends the rock library to one string, an object per model with its three extents and a flat
 * list of numbers. Each triangle corner takes six numbers, position then normal, and the three
 * corners of a face repeat its normal, so the list needs no index table.
 */
#include "nature/rock_document.hpp"

#include "util/number_text.hpp"
#include "nature/rock_library.hpp"

namespace kvo {

std::string rock_models_json() {
    const std::vector<RockModel>& lib = rock_library();
    std::string out = "{\"format\":\"zembrat/rocks\",\"version\":1,\"variants\":[";
    for (std::size_t i = 0; i < lib.size(); ++i) {
        const RockModel& m = lib[i];
        out += i == 0 ? "{" : ",{";
        out += "\"top\":";
        append_fixed(out, m.top, 4);
        out += ",\"bottom\":";
        append_fixed(out, m.bottom, 4);
        out += ",\"radius\":";
        append_fixed(out, m.radius, 4);
        out += ",\"tris\":[";
        bool first = true;
        for (std::size_t t = 0; t < m.triangles.size(); ++t) {
            const RockPoint& n = m.normals[t];
            // A, C, B: the viewer draws faces that wind clockwise seen from
            // outside; the model's triangles wind the other way.
            for (const int k : {0, 2, 1}) {
                const RockPoint& v = m.triangles[t][k];
                if (!first) out += ',';
                first = false;
                // Model axes (north, east, down) become (east, up, south): corner (1, 2, 3) is
                // written 2, -3, -1. This is a pure rotation and keeps the winding, so the corner
                // order above alone turns it.
                const double fields[6] = {v[1], -v[2], -v[0], n[1], -n[2], -n[0]};
                for (int f = 0; f < 6; ++f) {
                    if (f) out += ',';
                    append_fixed(out, fields[f], 4);
                }
            }
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

}  // namespace kvo
