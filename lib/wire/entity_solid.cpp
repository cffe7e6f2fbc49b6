/*
 * Splits a solid's JSON object into flat arrays and puts it back together on demand. The
 * constructor does the splitting: planes become doubles in one array, a byte per plane records the
 * JSON kinds, integers that a double would round go into a side list, and elements that are no
 * plane stay JSON with their place. Part records hold ranges into those arrays, so part() only
 * cuts spans. to_json() merges planes and other elements by place and asks Data::number() for each
 * number in its first form.
 */
#include "wire/entity_solid.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kvo::wp {

using nlohmann::json;

namespace {

// The JSON kind of one number of a plane, two bits of the plane's byte.
enum NumberKind : std::uint8_t { kFloat = 0, kUnsigned = 1, kSigned = 2 };

constexpr std::string_view kConvexes = "convexes";

// Both passes of the constructor sort elements with this test, so the counts and the arrays agree.
// An array of three or five numbers, or one with a string in it, is no plane.
bool plane_of_numbers(const json& v) {
    if (!v.is_array() || v.size() != 4) return false;
    for (const json& x : v)
        if (!x.is_number()) return false;
    return true;
}

// 2^64 and 2^63 as doubles: the first values past the integer types.
constexpr double kTwo64 = 18446744073709551616.0;
constexpr double kTwo63 = 9223372036854775808.0;

// The range test must come first, since converting a double outside the integer type is undefined.
// 2^64 - 1 rounds up to 2^64 and is refused there; 9007199254740993 (2^53 + 1) becomes
// 9007199254740992 and fails the comparison.
bool held_exactly(std::uint64_t u, double d) { return d < kTwo64 && static_cast<std::uint64_t>(d) == u; }
// -2^63 is both a valid integer and an exact double, so the lower bound is included while the
// upper one is not.
bool held_exactly(std::int64_t i, double d) { return d >= -kTwo63 && d < kTwo63 && static_cast<std::int64_t>(d) == i; }

}  // namespace

struct Solid::Data {
    // Ranges into the flat planes and others arrays. An element of the list that is not itself a
    // list has no planes and exactly one other.
    struct PartRecord {
        bool list = false;
        std::uint32_t first_plane = 0, planes = 0;
        std::uint32_t first_other = 0, others = 0;
    };
    // An integer a double does not hold: its number's place (plane * 4 + k)
    // and its bits.
    struct Exact {
        std::uint64_t at = 0;
        std::uint64_t bits = 0;
        bool operator==(const Exact&) const = default;
    };

    json members = json::object();  // all but a "convexes" list
    bool convex_list = false;
    std::vector<PartRecord> parts;
    std::vector<Plane> planes;
    // A plane parsed from [1, 0.5, -2, 0.0] is unsigned, float, signed, float: 1 + (0 << 2) + (2
    // << 4) + (0 << 6) = 33.
    std::vector<std::uint8_t> kinds;  // per plane: number k's kind in bits 2k, 2k+1
    std::vector<Exact> exact;         // by place, ascending
    std::vector<Other> others;

    json number(std::size_t plane, int k) const;
};

// Rebuilds number k of a plane. Number 1 of plane 2 has place 9, which is looked up in exact by
// binary search; only when it is found do the stored bits replace the double.
json Solid::Data::number(std::size_t plane, int k) const {
    const Plane& p = planes[plane];
    const double v = k == 0 ? p.nx : k == 1 ? p.ny : k == 2 ? p.nz : p.d;
    const auto kind = static_cast<NumberKind>((kinds[plane] >> (2 * k)) & 3);
    if (kind == kFloat) return json(v);
    const std::uint64_t at = plane * 4 + static_cast<std::uint64_t>(k);
    const auto it = std::lower_bound(exact.begin(), exact.end(), at,
                                     [](const Exact& e, std::uint64_t place) { return e.at < place; });
    const bool whole = it != exact.end() && it->at == at;
    // Without an entry the cast gives the integer back unchanged, because the constructor lists
    // each one that fails held_exactly.
    if (kind == kUnsigned) return json(whole ? it->bits : static_cast<std::uint64_t>(v));
    return json(whole ? static_cast<std::int64_t>(it->bits) : static_cast<std::int64_t>(v));
}

Solid::Solid(const json& value) {
    if (value.is_null()) return;
    if (!value.is_object()) throw std::invalid_argument("a solid is null or an object");
    auto d = std::make_shared<Data>();
    const auto list = value.find(kConvexes);
    // A "convexes" that is not a list is treated like the other members and stays in members.
    d->convex_list = list != value.end() && list->is_array();
    for (auto it = value.begin(); it != value.end(); ++it)
        if (!(d->convex_list && it.key() == kConvexes)) d->members.emplace(it.key(), it.value());
    if (d->convex_list) {
        // Counted first, so that every array is made at its size.
        std::size_t planes = 0, others = 0;
        for (const json& part : *list) {
            if (!part.is_array()) {
                ++others;
                continue;
            }
            for (const json& e : part) (plane_of_numbers(e) ? planes : others) += 1;
        }
        // Part records index the arrays with 32 bits, so larger counts are refused before the
        // casts below could wrap.
        if (planes > UINT32_MAX || others > UINT32_MAX) throw std::invalid_argument("a solid of too many elements");
        d->parts.reserve(list->size());
        d->planes.reserve(planes);
        d->kinds.reserve(planes);
        d->others.reserve(others);
        for (const json& part : *list) {
            Data::PartRecord rec;
            rec.list = part.is_array();
            rec.first_plane = static_cast<std::uint32_t>(d->planes.size());
            rec.first_other = static_cast<std::uint32_t>(d->others.size());
            if (!rec.list) {
                // The whole element is one entry at place 0; to_json() finds it through
                // first_other.
                d->others.push_back({0, part});
            } else {
                // Places count planes and other elements alike: in [plane, "x", plane] the string
                // gets place 1.
                std::uint32_t at = 0;
                for (const json& e : part) {
                    if (!plane_of_numbers(e)) {
                        d->others.push_back({at++, e});
                        continue;
                    }
                    ++at;
                    double v[4];
                    std::uint8_t kinds = 0;
                    for (int k = 0; k < 4; ++k) {
                        const json& x = e[static_cast<std::size_t>(k)];
                        v[k] = x.get<double>();
                        NumberKind kind = kFloat;
                        std::uint64_t bits = 0;
                        bool exact = true;
                        // Unsigned is asked first, because is_number_integer() is true for
                        // unsigned values too and would send those above 2^63 - 1 through a signed
                        // read.
                        if (x.is_number_unsigned()) {
                            kind = kUnsigned;
                            bits = x.get<std::uint64_t>();
                            exact = held_exactly(bits, v[k]);
                        } else if (x.is_number_integer()) {
                            kind = kSigned;
                            const auto i = x.get<std::int64_t>();
                            bits = static_cast<std::uint64_t>(i);
                            exact = held_exactly(i, v[k]);
                        }
                        kinds = static_cast<std::uint8_t>(kinds | (kind << (2 * k)));
                        // planes.size() is the index of the plane still being built, so this must
                        // run before the push_back below. Places therefore only grow, which the
                        // binary search in number() needs.
                        if (!exact) d->exact.push_back({d->planes.size() * 4 + static_cast<std::uint64_t>(k), bits});
                    }
                    d->planes.push_back({v[0], v[1], v[2], v[3]});
                    d->kinds.push_back(kinds);
                }
            }
            rec.planes = static_cast<std::uint32_t>(d->planes.size()) - rec.first_plane;
            rec.others = static_cast<std::uint32_t>(d->others.size()) - rec.first_other;
            d->parts.push_back(rec);
        }
        d->exact.shrink_to_fit();
    }
    // Stored as a pointer to const: from here on copies share the data and cannot change it.
    data_ = std::move(d);
}

bool Solid::contains(std::string_view key) const {
    if (!data_) return false;
    // The list is not kept in members, so it needs its own test.
    return (data_->convex_list && key == kConvexes) || data_->members.contains(key);
}

// The result refers into the shared data or to one static null, so a found member is good only
// while some copy of the solid lives.
const json& Solid::member(std::string_view key) const {
    static const json null_value;
    if (!data_) return null_value;
    const auto it = data_->members.find(key);
    return it == data_->members.end() ? null_value : *it;
}

bool Solid::has_convex_list() const { return data_ && data_->convex_list; }

std::size_t Solid::part_count() const { return data_ ? data_->parts.size() : 0; }

Solid::Part Solid::part(std::size_t index) const {
    // The caller keeps index below part_count(), which rules out a null solid. The spans point
    // into the shared arrays and must not outlive the last copy of the solid.
    const Data::PartRecord& rec = data_->parts.at(index);
    Part p;
    p.list = rec.list;
    p.planes = std::span<const Plane>(data_->planes).subspan(rec.first_plane, rec.planes);
    p.others = std::span<const Other>(data_->others).subspan(rec.first_other, rec.others);
    return p;
}

std::span<const Plane> Solid::planes() const { return data_ ? std::span<const Plane>(data_->planes) : std::span<const Plane>(); }

json Solid::to_json() const {
    if (!data_) return nullptr;
    json out = data_->members;
    if (!data_->convex_list) return out;
    json list(json::value_t::array);
    auto& parts = list.get_ref<json::array_t&>();
    parts.reserve(data_->parts.size());
    for (const Data::PartRecord& rec : data_->parts) {
        if (!rec.list) {
            parts.push_back(data_->others[rec.first_other].value);
            continue;
        }
        json part(json::value_t::array);
        auto& elements = part.get_ref<json::array_t&>();
        elements.reserve(std::size_t{rec.planes} + rec.others);
        std::size_t plane = rec.first_plane, other = rec.first_other;
        const std::size_t others_end = std::size_t{rec.first_other} + rec.others;
        const std::size_t count = std::size_t{rec.planes} + rec.others;
        for (std::size_t at = 0; at < count; ++at) {
            // Places say where the others stood, and planes fill the gaps in order: two planes and
            // an other at place 1 give plane, other, plane.
            if (other < others_end && data_->others[other].at == at) {
                elements.push_back(data_->others[other++].value);
                continue;
            }
            json four(json::value_t::array);
            auto& numbers = four.get_ref<json::array_t&>();
            numbers.reserve(4);
            for (int k = 0; k < 4; ++k) numbers.push_back(data_->number(plane, k));
            elements.push_back(std::move(four));
            ++plane;
        }
        parts.push_back(std::move(part));
    }
    // Cannot clash with a copied member, since the constructor left the list out of members.
    out.get_ref<json::object_t&>().emplace(std::string(kConvexes), std::move(list));
    return out;
}

std::size_t Solid::held_bytes() const {
    if (!data_) return 0;
    // Capacities are summed rather than sizes, as reserved room is held too.
    return sizeof(Data) + data_->parts.capacity() * sizeof(Data::PartRecord) + data_->planes.capacity() * sizeof(Plane) +
           data_->kinds.capacity() + data_->exact.capacity() * sizeof(Data::Exact) +
           data_->others.capacity() * sizeof(Other);
}

bool Solid::operator==(const Solid& other) const {
    // Copies of one solid, and two null ones, end here without a walk.
    if (data_ == other.data_) return true;
    if (!data_ || !other.data_) return false;
    const Data& a = *data_;
    const Data& b = *other.data_;
    // The exact lists tell apart integers that share a double, such as 2^53 and 2^53 + 1. Kinds
    // are not compared, so 1 equals 1.0.
    if (a.convex_list != b.convex_list || a.parts.size() != b.parts.size() || a.planes.size() != b.planes.size() ||
        a.others.size() != b.others.size() || a.exact != b.exact || !(a.members == b.members))
        return false;
    // Equal counts part by part make the ranges line up, so the flat arrays can then be compared
    // index by index.
    for (std::size_t k = 0; k < a.parts.size(); ++k) {
        const Data::PartRecord &x = a.parts[k], &y = b.parts[k];
        if (x.list != y.list || x.planes != y.planes || x.others != y.others) return false;
    }
    for (std::size_t k = 0; k < a.planes.size(); ++k) {
        const Plane &x = a.planes[k], &y = b.planes[k];
        if (x.nx != y.nx || x.ny != y.ny || x.nz != y.nz || x.d != y.d) return false;
    }
    for (std::size_t k = 0; k < a.others.size(); ++k)
        if (a.others[k].at != b.others[k].at || !(a.others[k].value == b.others[k].value)) return false;
    return true;
}

}  // namespace kvo::wp
