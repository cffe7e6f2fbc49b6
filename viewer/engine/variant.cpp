/*
 * Turns Variant values into other types, into text, and into the equality and hash that tell
 * values apart, with get_type() choosing the case each time. Number formatting and the object
 * holder come first, since the Variant methods are built on them. Containers make stringify(), ==
 * and hash() call themselves for their elements; one depth counter per thread bounds all three.
 * Equality and hash must change together: values that compare equal have to hash equal.
 * Conversions never fail: a value that cannot be read as the wanted type gives that type's zero,
 * null or empty value.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/runtime.hpp"

namespace godot {

namespace detail {

// The longest int64 text, "-9223372036854775808", has 20 characters and fits the buffer. to_chars
// writes no terminator, so the string is cut at r.ptr.
std::string int_text(int64_t value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// Writes a finite value into buf, which must hold float_chars_size characters, and returns the
// length without a terminator. Full precision gives the shortest text that reads back as the same
// double: 0.1 + 0.2 is "0.30000000000000004" there, but "0.3" with 15 digits.
std::size_t float_chars(char* buf, double value, bool full_precision) {
    // Two characters are kept back for the ".0" added below: 3.0 comes out of to_chars as "3" and
    // becomes "3.0", while "1e+20" already shows that it is a float.
    char* const end = buf + float_chars_size - 2;
    const auto r = full_precision ? std::to_chars(buf, end, value)
                                  : std::to_chars(buf, end, value, std::chars_format::general, 15);
    char* w = r.ptr;
    // A whole-number float stays a float in text.
    if (std::find_if(buf, w, [](char c) { return c == '.' || c == 'e'; }) == w) {
        *w++ = '.';
        *w++ = '0';
    }
    return static_cast<std::size_t>(w - buf);
}

std::string float_text(double value, bool full_precision) {
    char buf[float_chars_size];
    return std::string(buf, float_chars(buf, value, full_precision));
}

namespace {
// Texts of non-finite numbers in the text form (JSON writes null instead).
std::string number_text(double v) {
    // NaN and infinity are answered here because float_chars would add ".0" to their names.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return float_text(v, false);
}

// Formats at float precision instead of widening first: 0.1f gives "0.1", where the same number as
// a double with 15 digits would read "0.100000001490116".
std::string f32_text(float v) {
    if (!std::isfinite(v)) return number_text(v);
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Guards the recursive walks (==, hash, text form) against containers that
// contain themselves.
constexpr int max_depth = 512;
// Thread-local, so walks on different threads do not count against each other. Nested walks on one
// thread add up, whichever of the three operations they belong to.
thread_local int walk_depth = 0;
// Create one at the start of each recursive step, before asking too_deep(). The destructor lowers
// the count on every way out, early returns included. The outermost call runs at depth 1, so the
// 513th nested one is the first to be refused.
struct DepthGuard {
    DepthGuard() { ++walk_depth; }
    ~DepthGuard() { --walk_depth; }
    bool too_deep() const { return walk_depth > max_depth; }
};

// Folds v into h. The result depends on the order of the calls, which suits sequences and vector
// components but not contents whose order must not matter.
uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
}
uint64_t bits_hash(double v) {
    if (v == 0.0) v = 0.0;  // -0.0 is the same key as 0.0
    // NaN has many bit patterns, yet Variant == treats them all as equal, so they share one hash.
    if (std::isnan(v)) return 0x7FF8000000000000ull;
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b * 0xFF51AFD7ED558CCDull;
}
}  // namespace

// Takes a reference only for a RefCounted object. For other objects counted_ stays null, which is
// how the remaining methods tell a holding handle from one that merely names an id.
ObjectHandle::ObjectHandle(Object* object) : object_(object) {
    if (!object) return;
    id_ = object->get_instance_id();
    if (object->_is_ref_counted()) {
        counted_ = static_cast<RefCounted*>(object);
        counted_->reference();
    }
}

ObjectHandle::ObjectHandle(const ObjectHandle& other)
    : object_(other.object_), counted_(other.counted_), id_(other.id_) {
    if (counted_) counted_->reference();
}

// The reference passes over with the pointers, so the count stays the same. The source must be
// emptied, or its destructor would drop a reference it no longer owns.
ObjectHandle::ObjectHandle(ObjectHandle&& other) noexcept
    : object_(other.object_), counted_(other.counted_), id_(other.id_) {
    other.object_ = nullptr;
    other.counted_ = nullptr;
    other.id_ = 0;
}

ObjectHandle& ObjectHandle::operator=(const ObjectHandle& other) {
    if (this != &other) {
        // The copy takes its reference before the old one is dropped, so other may even live
        // inside the object that this handle keeps alive.
        ObjectHandle copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ObjectHandle& ObjectHandle::operator=(ObjectHandle&& other) noexcept {
    if (this != &other) {
        // Drops the reference held so far; the self-move test above keeps this from destroying the
        // very object being moved.
        release();
        object_ = other.object_;
        counted_ = other.counted_;
        id_ = other.id_;
        other.object_ = nullptr;
        other.counted_ = nullptr;
        other.id_ = 0;
    }
    return *this;
}

ObjectHandle::~ObjectHandle() { release(); }

// Gives up the reference, if one is held, and deletes the object when it was the last. id_ is left
// as it was: the destructor has no more use for it and move assignment overwrites it.
void ObjectHandle::release() {
    RefCounted* c = counted_;
    // The fields are cleared before the delete, so code run by the object's destructor finds no
    // pointer here to an object being destroyed.
    counted_ = nullptr;
    object_ = nullptr;
    if (c && c->unreference()) delete c;
}

Object* ObjectHandle::get() const {
    // The reference held keeps the object alive, so the stored pointer can be used directly.
    if (counted_) return object_;
    // Not held: the object may be gone, so it is looked up by id, never touched.
    return id_ ? ObjectDB::get_instance(id_) : nullptr;
}

}  // namespace detail

using detail::DepthGuard;
using detail::mix;

Variant::Variant(Object* object) : v_(detail::ObjectHandle(object)) {}

String Variant::get_type_name(Type type) {
    // Indexed by Type, so the order must match the enum. The enum in turn must match the order of
    // the alternatives in v_, because get_type() is the variant's index. A new type needs its
    // place in all three.
    static const char* const names[] = {"Nil",
                                        "bool",
                                        "int",
                                        "float",
                                        "String",
                                        "Vector3",
                                        "Quaternion",
                                        "Object",
                                        "Dictionary",
                                        "Array",
                                        "PackedByteArray",
                                        "PackedInt32Array",
                                        "PackedFloat32Array",
                                        "PackedStringArray",
                                        "PackedVector3Array"};
    return type >= NIL && type < VARIANT_MAX ? String(names[type]) : String("?");
}

namespace {
// The leading decimal integer of a text (optional '-'); 0 when there is none or it overflows.
int64_t string_to_int(const String& s) {
    // Nothing is skipped in front of the number and whatever follows it is ignored: "12abc" gives
    // 12, while " 5", "+5" and "-" give 0.
    const auto& cp = s.code_points();
    std::size_t i = 0;
    const bool negative = !cp.empty() && cp[0] == U'-';
    if (negative) ++i;
    if (i >= cp.size() || cp[i] < U'0' || cp[i] > U'9') return 0;
    uint64_t mag = 0;
    // The negative side reaches one further: 2^63 is a valid magnitude after '-', but 2^63 - 1 is
    // the largest without it.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; i < cp.size() && cp[i] >= U'0' && cp[i] <= U'9'; ++i) {
        const uint64_t d = cp[i] - U'0';
        // Tests before multiplying, so mag never passes limit. For a positive text with mag
        // 922337203685477580, a next digit 7 still fits, since (limit - 7) / 10 equals mag; for 8
        // the quotient is one less and the result is 0.
        if (mag > (limit - d) / 10) return 0;
        mag = mag * 10 + d;
    }
    // Negated while unsigned, so that magnitude 2^63 becomes the smallest int64 without a signed
    // overflow.
    return negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

// The leading number of a text; 0 when there is none or it is not finite.
double string_to_float(const String& s) {
    const auto& cp = s.code_points();
    // from_chars needs plain char input, so the leading ASCII part is copied out first. A zero or
    // a non-ASCII character ends it.
    std::string ascii;
    for (char32_t c : cp) {
        if (c >= 0x80 || c == 0) break;
        ascii += static_cast<char>(c);
        if (ascii.size() > 1100) break;  // longer than any double's text needs
    }
    // from_chars also accepts words such as "inf" and "nan"; requiring a sign, point or digit
    // first keeps them out. "-inf" passes this test and is caught by the isfinite check below.
    if (ascii.empty() || !(ascii[0] == '-' || ascii[0] == '.' || (ascii[0] >= '0' && ascii[0] <= '9'))) return 0.0;
    double v = 0.0;
    const auto r = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
    // Text after the number is no error: "1.5m" gives 1.5. A number beyond the range of double,
    // such as "1e999", gives 0.
    if (r.ec != std::errc() || !std::isfinite(v)) return 0.0;
    return v;
}
}  // namespace

Variant::operator int64_t() const {
    switch (get_type()) {
        case BOOL: return std::get<bool>(v_) ? 1 : 0;
        case INT: return std::get<int64_t>(v_);
        case FLOAT: {
            const double d = std::get<double>(v_);
            // NaN fails both tests; 2^63 itself is already out of range.
            if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
            return static_cast<int64_t>(d);
        }
        case STRING: return string_to_int(std::get<String>(v_));
        default: return 0;
    }
}

Variant::operator double() const {
    switch (get_type()) {
        case BOOL: return std::get<bool>(v_) ? 1.0 : 0.0;
        // Integers beyond 2^53 in size may be rounded, as a double cannot hold each of them
        // exactly.
        case INT: return static_cast<double>(std::get<int64_t>(v_));
        case FLOAT: return std::get<double>(v_);
        case STRING: return string_to_float(std::get<String>(v_));
        default: return 0.0;
    }
}

// Like the conversions after it, this one is strict: only a value of exactly this type is read,
// and nothing is parsed from text or built from other numbers.
Variant::operator Vector3() const {
    const auto* v = std::get_if<Vector3>(&v_);
    return v ? *v : Vector3();
}

Variant::operator Quaternion() const {
    const auto* v = std::get_if<Quaternion>(&v_);
    return v ? *v : Quaternion();
}

Variant::operator Object*() const {
    const auto* v = std::get_if<detail::ObjectHandle>(&v_);
    return v ? v->get() : nullptr;
}

// The result shares its elements with this Variant, so writes through it are seen here. On a type
// mismatch the caller gets a fresh Dictionary, and writes to that reach nobody else. The Array
// conversion works the same way.
Variant::operator Dictionary() const {
    const auto* v = std::get_if<Dictionary>(&v_);
    return v ? *v : Dictionary();
}

Variant::operator Array() const {
    const auto* v = std::get_if<Array>(&v_);
    return v ? *v : Array();
}

// Packed arrays are returned as full copies: changing the result leaves this Variant as it was, so
// a changed array has to be stored back.
#define ZMB_PACKED_CONVERSION(m_type)                 \
    Variant::operator m_type() const {                \
        const auto* v = std::get_if<m_type>(&v_);     \
        return v ? *v : m_type();                     \
    }
ZMB_PACKED_CONVERSION(PackedByteArray)
ZMB_PACKED_CONVERSION(PackedInt32Array)
ZMB_PACKED_CONVERSION(PackedFloat32Array)
ZMB_PACKED_CONVERSION(PackedStringArray)
ZMB_PACKED_CONVERSION(PackedVector3Array)
#undef ZMB_PACKED_CONVERSION

uint64_t Variant::get_object_instance_id() const {
    const auto* v = std::get_if<detail::ObjectHandle>(&v_);
    return v ? v->id() : 0;
}

bool Variant::booleanize() const {
    switch (get_type()) {
        case NIL: return false;
        case BOOL: return std::get<bool>(v_);
        case INT: return std::get<int64_t>(v_) != 0;
        case FLOAT: {
            const double d = std::get<double>(v_);
            // NaN differs from 0.0 and would count as true without the second test.
            return d != 0.0 && !std::isnan(d);
        }
        case STRING: return !std::get<String>(v_).is_empty();
        case VECTOR3: return std::get<Vector3>(v_) != Vector3();
        // Compared with four explicit zeros because a default Quaternion is the identity, which
        // counts as true.
        case QUATERNION: return std::get<Quaternion>(v_) != Quaternion(0, 0, 0, 0);
        case OBJECT: return std::get<detail::ObjectHandle>(v_).get() != nullptr;
        case DICTIONARY: return !std::get<Dictionary>(v_).is_empty();
        case ARRAY: return !std::get<Array>(v_).is_empty();
        // Only the packed arrays get here. The visitor must still compile for each alternative of
        // v_, hence the compile-time test for is_empty().
        default: return std::visit(
            [](const auto& v) -> bool {
                if constexpr (requires { v.is_empty(); }) return !v.is_empty();
                else return false;
            },
            v_);
    }
}

namespace {
std::string in_quotes(const String& s) {
    std::string out = "\"";
    out += detail::to_utf8(s);
    out += '"';
    return out;
}

// Text form of a value inside a container. Strings get quotes there, so ["1"] and [1] can be told
// apart; a String on its own is shown without them.
std::string quoted(const Variant& v) {
    if (v.get_type() == Variant::STRING) return in_quotes(v);
    return detail::to_utf8(v.stringify());
}

// Joins the elements as "[a, b]", or "[]" for an empty list; item turns one element into UTF-8
// text.
template <class List, class Item>
std::string list_text(const List& list, Item item) {
    std::string s = "[";
    for (int64_t i = 0; i < list.size(); ++i) {
        if (i) s += ", ";
        s += item(list[i]);
    }
    return s + "]";
}
}  // namespace

String Variant::stringify() const {
    DepthGuard guard;
    // A container that contains itself ends in this marker instead of recursing without end.
    if (guard.too_deep()) return String("[...]");
    std::string s;
    switch (get_type()) {
        case NIL: s = "<null>"; break;
        case BOOL: s = std::get<bool>(v_) ? "true" : "false"; break;
        case INT: s = detail::int_text(std::get<int64_t>(v_)); break;
        case FLOAT: s = detail::number_text(std::get<double>(v_)); break;
        // Returned as it is, without the trip through UTF-8 that the other cases take, in which a
        // lone surrogate would turn into U+FFFD.
        case STRING: return std::get<String>(v_);
        case VECTOR3: {
            const Vector3& v = std::get<Vector3>(v_);
            s = "(" + detail::f32_text(v.x) + ", " + detail::f32_text(v.y) + ", " + detail::f32_text(v.z) + ")";
            break;
        }
        case QUATERNION: {
            const Quaternion& q = std::get<Quaternion>(v_);
            s = "(" + detail::f32_text(q.x) + ", " + detail::f32_text(q.y) + ", " + detail::f32_text(q.z) + ", " +
                detail::f32_text(q.w) + ")";
            break;
        }
        case OBJECT: {
            const auto& h = std::get<detail::ObjectHandle>(v_);
            const Object* o = h.get();
            // Without a live object the id tells the two cases apart: a nonzero id means that the
            // object existed and was freed, zero that there never was one.
            if (o) s = std::string("<") + o->_get_class_name() + "#" + std::to_string(o->get_instance_id()) + ">";
            else s = h.id() ? "<Freed Object>" : "<Object#null>";
            break;
        }
        case DICTIONARY: {
            // The const reference matters: it selects the lookup that inserts nothing, so printing
            // cannot change the Dictionary.
            const Dictionary& d = std::get<Dictionary>(v_);
            const Array keys = d.keys();
            s = "{";
            for (int64_t i = 0; i < keys.size(); ++i) {
                if (i) s += ", ";
                s += quoted(keys[i]) + ": " + quoted(d[keys[i]]);
            }
            s += "}";
            break;
        }
        case ARRAY: s = list_text(std::get<Array>(v_), quoted); break;
        case PACKED_BYTE_ARRAY:
            s = list_text(std::get<PackedByteArray>(v_), [](uint8_t b) { return std::to_string(b); });
            break;
        case PACKED_INT32_ARRAY:
            s = list_text(std::get<PackedInt32Array>(v_), [](int32_t b) { return std::to_string(b); });
            break;
        case PACKED_FLOAT32_ARRAY: s = list_text(std::get<PackedFloat32Array>(v_), detail::f32_text); break;
        case PACKED_STRING_ARRAY:
            s = list_text(std::get<PackedStringArray>(v_),
                          [](const String& t) { return in_quotes(t); });
            break;
        case PACKED_VECTOR3_ARRAY:
            // Each vector is wrapped in a Variant to reuse the "(x, y, z)" form above.
            s = list_text(std::get<PackedVector3Array>(v_),
                          [](const Vector3& v) { return detail::to_utf8(Variant(v).stringify()); });
            break;
        default: break;
    }
    return String::utf8(s.data(), static_cast<int64_t>(s.size()));
}

bool Variant::operator==(const Variant& other) const {
    // No numeric conversion takes place: INT 1 and FLOAT 1.0 are unequal. The std::get calls on
    // other below rely on this test.
    if (get_type() != other.get_type()) return false;
    DepthGuard guard;
    // Past the depth limit values count as unequal, so a comparison of self-containing containers
    // comes to an end.
    if (guard.too_deep()) return false;
    switch (get_type()) {
        case NIL: return true;
        case FLOAT: {
            const double a = std::get<double>(v_), b = std::get<double>(other.v_);
            return a == b || (std::isnan(a) && std::isnan(b));
        }
        // Ids still match after the object was freed, and two null objects are equal because both
        // have id 0.
        case OBJECT: return get_object_instance_id() == other.get_object_instance_id();
        // Arrays and Dictionaries compare their elements with this same operator, which is where
        // the depth guard comes in.
        default: return v_ == other.v_;
    }
}

uint64_t Variant::hash() const {
    DepthGuard guard;
    // The type goes in first, so equal numbers of different types, which == keeps apart, start
    // from different values.
    const uint64_t t = static_cast<uint64_t>(get_type()) * 0x100000001B3ull;
    if (guard.too_deep()) return t;
    switch (get_type()) {
        case NIL: return t;
        case BOOL: return mix(t, std::get<bool>(v_) ? 1 : 0);
        case INT: return mix(t, static_cast<uint64_t>(std::get<int64_t>(v_)) * 0x9E3779B97F4A7C15ull);
        case FLOAT: return mix(t, detail::bits_hash(std::get<double>(v_)));
        case STRING: return mix(t, std::get<String>(v_).hash());
        case VECTOR3: {
            const Vector3& v = std::get<Vector3>(v_);
            // Components go through bits_hash as doubles, so a vector with -0.0 hashes like one
            // with 0.0.
            return mix(mix(mix(t, detail::bits_hash(v.x)), detail::bits_hash(v.y)), detail::bits_hash(v.z));
        }
        case QUATERNION: {
            const Quaternion& q = std::get<Quaternion>(v_);
            return mix(mix(mix(mix(t, detail::bits_hash(q.x)), detail::bits_hash(q.y)), detail::bits_hash(q.z)),
                       detail::bits_hash(q.w));
        }
        case OBJECT: return mix(t, get_object_instance_id());
        // Equality ignores the order of keys while mix does not, so only the size goes in.
        // Dictionaries of equal size share a hash and are told apart by ==.
        case DICTIONARY: return mix(t, static_cast<uint64_t>(std::get<Dictionary>(v_).size()));  // order-free
        case ARRAY: {
            uint64_t h = t;
            const Array& a = std::get<Array>(v_);
            // Element hashes are mixed in order, so [1, 2] and [2, 1] generally differ, as they do
            // under ==.
            for (int64_t i = 0; i < a.size(); ++i) h = mix(h, a[i].hash());
            return h;
        }
        // Packed arrays hash by type and length alone. Equal arrays still hash equal; those of the
        // same length but different contents collide and are left to == to separate.
        default: return mix(t, static_cast<uint64_t>(std::visit(
                                   [](const auto& v) -> int64_t {
                                       if constexpr (requires { v.size(); }) return v.size();
                                       else return 0;
                                   },
                                   v_)));
    }
}

}  // namespace godot
