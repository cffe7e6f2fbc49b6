#include "nature/rock_document.hpp"

#include <charconv>

#include "nature/rock_library.hpp"

namespace kvo {

namespace {

// Fixed notation with four decimals, correctly rounded; a negative zero keeps
// its sign. Not through printf, whose decimal point follows the locale.
void append_fixed4(std::string& out, double v) {
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    out.append(buf, res.ptr);
}

}  // namespace

std::string rock_models_json() {
    const std::vector<RockModel>& lib = rock_library();
    std::string out = "{\"format\":\"zembrat/rocks\",\"version\":1,\"variants\":[";
    for (std::size_t i = 0; i < lib.size(); ++i) {
        const RockModel& m = lib[i];
        out += i == 0 ? "{" : ",{";
        out += "\"top\":";
        append_fixed4(out, m.top);
        out += ",\"bottom\":";
        append_fixed4(out, m.bottom);
        out += ",\"radius\":";
        append_fixed4(out, m.radius);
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
                const double fields[6] = {v[1], -v[2], -v[0], n[1], -n[2], -n[0]};
                for (int f = 0; f < 6; ++f) {
                    if (f) out += ',';
                    append_fixed4(out, fields[f]);
                }
            }
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

}  // namespace kvo
