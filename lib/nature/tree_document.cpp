/*
 * Writes both tree model libraries as one JSON text by appending to a single string, with braces,
 * commas and keys as literal text between the calls. tree_models_json builds the two libraries and
 * hands their models to append_detailed and append_simple, which pass real numbers on to
 * append_number. Coordinates, radii and card sizes of detailed models go through round4 first,
 * while primitives and unit heights keep full precision. Nothing sorts the keys at run time, so
 * their order in the literals is their order in the document.
 */
#include "nature/tree_document.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "nature/tree_library.hpp"

namespace kvo {

namespace tree_document {

// A small negative value keeps its sign when it rounds to zero: -0.00001 becomes -0.0, which
// append_number writes as "-0.0". 1.23456 gives 12346 / 10000 = 1.2346.
double round4(double v) { return std::round(v * 10000) / 10000; }

void append_number(std::string& out, double v) {
    if (!std::isfinite(v)) {  // JSON has no text for these; the libraries never hold one
        out += "null";
        return;
    }
    // v == 0 holds for both zeros, so only signbit can tell them apart.
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // The shortest round-trip digits, then laid out by their decimal exponent.
    char sci[32];
    // Without a precision, to_chars picks the fewest digits that read back as v. The longest
    // texts, such as -1.7976931348623157e+308, have 24 characters and fit. No terminator is
    // written, so sci_end bounds the later reads.
    const char* const sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    int nd = 0;
    // Drops the point from the mantissa: 1234.5 arrives as 1.2345e+03 and leaves the digits 12345
    // with nd = 5. A double needs at most 17 digits here.
    for (; p < sci_end && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int exp = 0;
    if (p < sci_end) {
        ++p;  // 'e'
        // from_chars takes a minus sign but no plus; left in place, the plus would make the parse
        // fail and exp stay 0.
        if (p < sci_end && *p == '+') ++p;
        std::from_chars(p, sci_end, exp);
    }
    if (exp >= -4 && exp < 16) {
        // 1234.5 has exp 3, so point is 4 and the digits split into 1234 and 5. 0.00012 has exp -4
        // and point -3, which puts three zeros after "0.". 1200 has digits 12 and point 4, so two
        // zeros and ".0" follow.
        const int point = exp + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out.append(digits, static_cast<std::size_t>(nd));
        } else if (point >= nd) {
            out.append(digits, static_cast<std::size_t>(nd));
            out.append(static_cast<std::size_t>(point - nd), '0');
            out += ".0";
        } else {
            out.append(digits, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits + point, static_cast<std::size_t>(nd - point));
        }
    } else {
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(nd - 1));
        }
        char e[16];
        // The sign is written apart from the magnitude, padded to two digits: 1.5e-7 gives 1.5e-07
        // and 1e16 gives 1e+16.
        const int n = std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out.append(e, static_cast<std::size_t>(n));
    }
}

}  // namespace tree_document

namespace {

using tree_document::append_number;
using tree_document::round4;

void append_int(std::string& out, long long v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void append_rounded(std::string& out, double v) { append_number(out, round4(v)); }

void append_vec(std::string& out, const TreeVec& p) {
    append_rounded(out, p.x);
    out += ',';
    append_rounded(out, p.y);
    out += ',';
    append_rounded(out, p.z);
}

// Keys of every object are written in ascending byte order, as a sorted-map
// JSON writer would give them.
void append_simple(std::string& out, const TreeModel& m) {
    // A primitive is a bare array whose values are known by position alone, so inserting or moving
    // one changes the meaning of those after it.
    out += "{\"kind\":";
    append_int(out, m.kind);
    out += ",\"prims\":[";
    for (std::size_t i = 0; i < m.prims.size(); ++i) {
        const TreePrim& p = m.prims[i];
        if (i) out += ',';
        out += '[';
        append_int(out, p.shape);
        for (double v : {p.y0, p.r0, p.y1, p.r1}) {
            out += ',';
            append_number(out, v);
        }
        out += ',';
        append_int(out, p.sides);
        out += ',';
        append_int(out, p.rings);
        out += ',';
        append_number(out, p.crown_param);
        out += ',';
        append_bool(out, p.foliage != 0);
        out += ',';
        append_bool(out, p.capped != 0);
        out += ',';
        append_number(out, p.trunk_param);
        out += ']';
    }
    out += "],\"unit_height\":";
    append_number(out, m.unit_height);
    out += '}';
}

// Points are flattened into one run of numbers, so point j starts at p[3j] while its radius is
// r[j]. A card is thirteen numbers: four vectors and the size.
void append_detailed(std::string& out, const TreeModel& m) {
    out += "{\"branches\":[";
    for (std::size_t i = 0; i < m.branches.size(); ++i) {
        const TreeBranch& b = m.branches[i];
        if (i) out += ',';
        out += "{\"fine\":";
        append_bool(out, b.fine != 0);
        out += ",\"p\":[";
        for (std::size_t j = 0; j < b.points.size(); ++j) {
            if (j) out += ',';
            append_vec(out, b.points[j]);
        }
        out += "],\"r\":[";
        for (std::size_t j = 0; j < b.radii.size(); ++j) {
            if (j) out += ',';
            append_rounded(out, b.radii[j]);
        }
        out += "]}";
    }
    out += "],\"cards\":[";
    for (std::size_t i = 0; i < m.cards.size(); ++i) {
        const TreeCard& c = m.cards[i];
        if (i) out += ',';
        out += '[';
        append_vec(out, c.center);
        out += ',';
        append_vec(out, c.axis);
        out += ',';
        append_vec(out, c.normal);
        out += ',';
        append_vec(out, c.out);
        out += ',';
        append_rounded(out, c.size);
        out += ']';
    }
    out += "],\"kind\":";
    append_int(out, m.kind);
    out += ",\"unit_height\":";
    append_number(out, m.unit_height);
    out += ",\"variant\":";
    append_int(out, m.variant);
    out += '}';
}

}  // namespace

std::string tree_models_json() {
    const std::vector<TreeModel> simple = build_tree_library(1);
    const std::vector<TreeModel> detailed = build_tree_library(2);
    std::string out;
    out.reserve(4u << 20);
    out += "{\"bush_widen\":";
    append_number(out, 1.3);
    out += ",\"detailed\":[";
    for (std::size_t i = 0; i < detailed.size(); ++i) {
        if (i) out += ',';
        append_detailed(out, detailed[i]);
    }
    out += "],\"format\":\"zembrat/trees\",\"simple\":[";
    for (std::size_t i = 0; i < simple.size(); ++i) {
        if (i) out += ',';
        append_simple(out, simple[i]);
    }
    out += "],\"spacing\":";
    append_number(out, 5.0);
    out += ",\"variants\":3,\"version\":1}";
    return out;
}

}  // namespace kvo
