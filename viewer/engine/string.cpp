/*
 * Converts text between code points and UTF-8, and joins and hashes it. Strings are held as 32-bit
 * code points, so decoding validates bytes on the way in and encoding substitutes for unencodable
 * values on the way out. In both directions bad input becomes U+FFFD instead of failing, and a
 * null pointer gives an empty string.
 */
#include "engine/string.hpp"

#include <algorithm>
#include <cstring>

namespace godot {

namespace {
constexpr char32_t replacement = 0xFFFD;

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Surrogates and values above U+10FFFF have no UTF-8 form; replacing them first means put_utf8 and
// utf8_length need no error case.
char32_t encodable(char32_t c) { return c >= 0xD800 && (c <= 0xDFFF || c > 0x10FFFF) ? replacement : c; }

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Writes the UTF-8 form of an encodable code point; returns the end.
char* put_utf8(char* w, char32_t c) {
    if (c < 0x80) {
        *w++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *w++ = static_cast<char>(0xC0 | (c >> 6));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (c >> 12));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (c >> 18));
        *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return w;
}
}  // namespace

String::String(const char* latin1) {
    if (!latin1) return;
    const std::size_t n = std::strlen(latin1);
    s_.resize(n);
    // The unsigned cast stops sign extension where char is signed: byte 0xE9 becomes U+00E9.
    for (std::size_t i = 0; i < n; ++i) s_[i] = static_cast<unsigned char>(latin1[i]);
}

String::String(const char32_t* text) {
    if (text) s_ = text;
}

String String::utf8(const char* bytes, int64_t len) {
    String out;
    if (!bytes) return out;
    const std::size_t n = len < 0 ? std::strlen(bytes) : static_cast<std::size_t>(len);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    // Never more code points than bytes: write in place, trim at the end.
    out.s_.resize(n);
    char32_t* w = out.s_.data();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            *w++ = c;
            ++i;
            continue;
        }
        // Lead byte: sequence length and the smallest code point it may carry.
        std::size_t len_seq = 0;
        char32_t cp = 0, least = 0;
        // Bytes that cannot lead a sequence, such as a stray continuation byte, 0xC0 or 0xF5,
        // match no branch and leave len_seq at 0, which fails below.
        if (c >= 0xC2 && c <= 0xDF) {
            len_seq = 2, cp = c & 0x1F, least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len_seq = 3, cp = c & 0x0F, least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len_seq = 4, cp = c & 0x07, least = 0x10000;
        }
        bool ok = len_seq != 0 && i + len_seq <= n;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC. A
        // sequence cut off by the end of input never gets here.
        for (std::size_t k = 1; ok && k < len_seq; ++k) {
            if (!continuation(b[i + k])) ok = false;
            else cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // Rejects overlong forms, such as E0 80 80, whose value 0 is below 0x800, along with
        // surrogates and values past U+10FFFF.
        if (ok && (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            *w++ = cp;
            i += len_seq;
        } else {
            *w++ = replacement;
            // Only one byte is skipped, so the bytes after a bad lead are examined again: E2 82 41
            // gives two replacements and then 'A'.
            ++i;
        }
    }
    out.s_.resize(static_cast<std::size_t>(w - out.s_.data()));
    return out;
}

CharString String::utf8() const {
    // Sized for ASCII, grown when a longer character comes.
    std::string out(s_.size(), '\0');
    std::size_t w = 0;
    for (std::size_t i = 0; i < s_.size(); ++i) {
        const char32_t c = encodable(s_[i]);
        if (c < 0x80) {
            out[w++] = static_cast<char>(c);
            continue;
        }
        // Counts the bytes written, this character and one byte for each character left, so the
        // ASCII branch can write without a size check. For U+00E9 U+20AC the buffer grows from 2
        // to 3 and then to 5 bytes.
        const std::size_t need = w + utf8_length(c) + (s_.size() - i - 1);
        if (need > out.size()) out.resize(std::max(need, out.size() + out.size() / 2));
        w = static_cast<std::size_t>(put_utf8(out.data() + w, c) - out.data());
    }
    out.resize(w);
    return CharString(std::move(out));
}

String String::operator+(const String& other) const {
    String out(*this);
    out.s_ += other.s_;
    return out;
}

String& String::operator+=(const String& other) {
    s_ += other.s_;
    return *this;
}

String& String::operator+=(char32_t c) {
    s_ += c;
    return *this;
}

uint64_t String::hash() const {
    // FNV-1a over the code points.
    uint64_t h = 1469598103934665603ull;
    for (char32_t c : s_) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace godot
