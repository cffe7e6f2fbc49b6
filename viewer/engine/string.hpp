#pragma once
// Engine strings. A String holds Unicode code points; text crosses into and
// out of it either as Latin-1 (one character per byte: the String(const char*)
// constructor) or as UTF-8 (String::utf8 and utf8()). Values own their data:
// two Strings never share memory, so they may live on different threads.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/gdextension.hpp"

namespace godot {

// UTF-8 bytes of a String.
class ZMB_ENGINE_API CharString {
public:
    CharString() = default;
    explicit CharString(std::string bytes) : bytes_(std::move(bytes)) {}

    // Null-terminated bytes; valid while this object lives.
    const char* get_data() const { return bytes_.c_str(); }
    // Bytes without the terminator.
    int64_t length() const { return static_cast<int64_t>(bytes_.size()); }
    const std::string& str() const { return bytes_; }

private:
    std::string bytes_;
};

class ZMB_ENGINE_API String {
public:
    String() = default;
    // Latin-1: each byte is the character of the same number. Null gives "".
    String(const char* latin1);
    // Code points as given, up to the first zero.
    String(const char32_t* text);
    explicit String(std::u32string text) : s_(std::move(text)) {}

    // Decodes UTF-8 (len < 0: up to the first zero byte). Every byte that does
    // not belong to a well-formed sequence (stray continuation bytes, cut-off,
    // overlong or surrogate sequences, values above U+10FFFF) becomes U+FFFD.
    static String utf8(const char* bytes, int64_t len = -1);
    // UTF-8 form; a code point that has none (a surrogate, above U+10FFFF) is written as U+FFFD.
    CharString utf8() const;

    int64_t length() const { return static_cast<int64_t>(s_.size()); }
    bool is_empty() const { return s_.empty(); }
    const char32_t* ptr() const { return s_.c_str(); }
    // Code point at i; 0 outside 0..length()-1.
    char32_t operator[](int64_t i) const {
        return i >= 0 && i < length() ? s_[static_cast<std::size_t>(i)] : U'\0';
    }
    const std::u32string& code_points() const { return s_; }

    String operator+(const String& other) const;
    String& operator+=(const String& other);
    String& operator+=(char32_t c);

    bool operator==(const String& other) const { return s_ == other.s_; }
    // Ordered by code point.
    std::strong_ordering operator<=>(const String& other) const { return s_ <=> other.s_; }

    uint64_t hash() const;

private:
    std::u32string s_;
};

// Names of methods, signals and classes. Kept as plain Strings here: nothing
// in the layer depends on names being interned.
class ZMB_ENGINE_API StringName {
public:
    StringName() = default;
    StringName(const char* latin1) : s_(latin1) {}
    StringName(const String& s) : s_(s) {}

    operator String() const { return s_; }
    const String& string() const { return s_; }
    bool is_empty() const { return s_.is_empty(); }
    bool operator==(const StringName& other) const { return s_ == other.s_; }
    std::strong_ordering operator<=>(const StringName& other) const { return s_ <=> other.s_; }

private:
    String s_;
};

}  // namespace godot
