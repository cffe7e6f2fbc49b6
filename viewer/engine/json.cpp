// JSON writer and parser over the engine's values. The parser works on code
// points, recursing once per nesting level with the depth capped, and checks
// each number against the double range before it becomes a value.
#include "engine/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <string_view>

#include "engine/dictionary_data.hpp"
#include "engine/runtime.hpp"

namespace godot {

namespace {

// Bounds the recursion, and so the call stack, in both directions. 512 nested containers pass; at
// the 513th the writer puts null and the parser gives up.
constexpr int max_depth = 512;

// Widens byte by byte through a fixed buffer, so n must not exceed 64. The callers pass number
// texts only.
void append_ascii(std::u32string& out, const char* s, std::size_t n) {
    char32_t wide[64];
    for (std::size_t i = 0; i < n; ++i) wide[i] = static_cast<unsigned char>(s[i]);
    out.append(wide, n);
}

// The longest value, -9223372036854775808, takes 20 characters, so 24 suffice and the result of
// to_chars needs no check.
void append_int(std::u32string& out, int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    append_ascii(out, buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_float(std::u32string& out, double v, bool full_precision) {
    char buf[detail::float_chars_size];
    append_ascii(out, buf, detail::float_chars(buf, v, full_precision));
}

// The two-character escapes: the letter after '\\', and the character.
struct ShortEscape {
    char32_t letter, character;
};
// Read in both directions: the writer searches by character, the parser by letter. The slash is
// there for the parser; the writer never looks it up, because it escapes only control characters,
// quotes and backslashes.
constexpr ShortEscape short_escapes[] = {{U'"', U'"'},  {U'\\', U'\\'}, {U'/', U'/'}, {U'b', U'\b'},
                                         {U'f', U'\f'}, {U'n', U'\n'},   {U'r', U'\r'}, {U't', U'\t'}};

// Copies unescaped stretches whole and breaks them only at a character that needs an escape. For
// a"b it appends a, then the escaped quote, and the b after the loop.
void append_quoted(std::u32string& out, std::u32string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += U'"';
    std::size_t run = 0;  // start of the characters that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        if (c >= 0x20 && c != U'"' && c != U'\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        out += U'\\';
        const auto* e = std::find_if(std::begin(short_escapes), std::end(short_escapes),
                                     [c](const ShortEscape& x) { return x.character == c; });
        if (e != std::end(short_escapes)) {
            out += e->letter;
        } else {
            out += U"u00";
            out += static_cast<char32_t>(hex[c >> 4]);
            out += static_cast<char32_t>(hex[c & 15]);
        }
    }
    out.append(s.substr(run));
    out += U'"';
}

}  // namespace

// Appends the text of one value tree to out. value() picks the form by type and calls object() or
// list() for containers, which call value() again for their elements. One Writer serves one
// stringify() call, so the key stack and the depth error flag are shared by the whole tree.
class JSON::Writer {
public:
    Writer(const String& indent, bool sort_keys, bool full_precision)
        : indent_(indent.code_points()), sort_(sort_keys), full_(full_precision) {}

    // depth is the number of containers open around v; a container is handed depth + 1 and uses it
    // for both the cap and the indent of its elements.
    void value(const Variant& v, int depth) {
        const auto& x = v.v_;
        switch (v.get_type()) {
            case Variant::NIL: out += U"null"; break;
            case Variant::BOOL: out += std::get<bool>(x) ? U"true" : U"false"; break;
            case Variant::INT: append_int(out, std::get<int64_t>(x)); break;
            case Variant::FLOAT: {
                const double d = std::get<double>(x);
                // JSON has no form for infinities and NaN, so they become null and do not survive
                // a round trip.
                if (std::isfinite(d)) append_float(out, d, full_);
                else out += U"null";
                break;
            }
            case Variant::STRING: append_quoted(out, std::get<String>(x).code_points()); break;
            case Variant::DICTIONARY: object(std::get<Dictionary>(x), depth + 1); break;
            case Variant::ARRAY: {
                const Array& a = std::get<Array>(x);
                list(a.size(), depth + 1, [&](int64_t i) { value(a[i], depth + 1); });
                break;
            }
            case Variant::PACKED_BYTE_ARRAY: packed(std::get<PackedByteArray>(x), depth); break;
            case Variant::PACKED_INT32_ARRAY: packed(std::get<PackedInt32Array>(x), depth); break;
            case Variant::PACKED_FLOAT32_ARRAY: packed(std::get<PackedFloat32Array>(x), depth); break;
            case Variant::PACKED_STRING_ARRAY: packed(std::get<PackedStringArray>(x), depth); break;
            case Variant::PACKED_VECTOR3_ARRAY: packed(std::get<PackedVector3Array>(x), depth); break;
            // Types without a JSON form are written as a string holding their text; the elements
            // of a PackedVector3Array end up here too.
            default: append_quoted(out, v.stringify().code_points()); break;
        }
    }

    std::u32string out;

private:
    void newline(int depth) {
        // An empty indent selects the compact form, with no line breaks at all.
        if (indent_.empty()) return;
        out += U'\n';
        for (int i = 0; i < depth; ++i) out += indent_;
    }

    // Writes null in place of a container that lies too deep, which keeps the output valid JSON.
    // This is also what ends the recursion for an array that contains itself.
    bool too_deep(int depth) {
        if (depth <= max_depth) return false;
        // Reported once per call, however many branches reach the cap.
        if (!reported_) detail::record_error("JSON.stringify: nesting deeper than 512 levels (a circular reference?)");
        reported_ = true;
        out += U"null";
        return true;
    }

    template <class F>
    void list(int64_t n, int depth, F element) {
        if (too_deep(depth)) return;
        out += U'[';
        for (int64_t i = 0; i < n; ++i) {
            if (i) out += U',';
            newline(depth);
            element(i);
        }
        // The closing bracket lines up with the line that opened it, one level further out. An
        // empty container skips this and stays [].
        if (n) newline(depth - 1);
        out += U']';
    }

    template <class T>
    void packed(const PackedArray<T>& a, int depth) {
        // Each element is wrapped in a Variant so that it gets the same treatment as one in a
        // plain Array, non-finite floats included.
        list(a.size(), depth + 1, [&](int64_t i) { value(Variant(a[i]), depth + 1); });
    }

    void object(const Dictionary& d, int depth) {
        if (too_deep(depth)) return;
        // The entries in place, on a stack shared by all levels; keys that
        // are not strings are written (and sorted) as their text.
        const std::size_t begin = items_.size();
        d.p_->for_each([&](const detail::DictionaryEntry& e) {
            if (const auto* s = std::get_if<String>(&e.key.v_)) {
                // The view points into the dictionary's own key and the item at its entry, so the
                // dictionary must not change until it has been written.
                items_.push_back({&e, s->code_points()});
            } else {
                texts_.push_back(e.key.stringify().code_points());
                items_.push_back({&e, texts_.back()});
            }
        });
        const std::size_t end = items_.size();
        // By now items_ ends with this object's entries, so sorting up to items_.end() touches no
        // outer level.
        if (sort_ && end - begin > 1) {
            const auto first = items_.begin() + static_cast<std::ptrdiff_t>(begin);
            // Compares code points, not locale order: B (0x42) comes before a (0x61). Keys with
            // equal text, such as the int 1 and the string "1", keep their insertion order, since
            // both sorts are stable.
            const auto by_key = [](const Item& a, const Item& b) { return a.key < b.key; };
            // At 16 keys the quadratic sort makes at most 120 swaps.
            if (end - begin <= 16) {
                // Insertion sort: stable, and no buffer for the usual few keys.
                for (auto i = first + 1; i < items_.end(); ++i)
                    for (auto j = i; j > first && by_key(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
            } else {
                std::stable_sort(first, items_.end(), by_key);
            }
        }
        out += U'{';
        for (std::size_t i = begin; i < end; ++i) {
            const Item item = items_[i];  // a copy: nested objects grow the stack
            if (i != begin) out += U',';
            newline(depth);
            append_quoted(out, item.key);
            out += indent_.empty() ? U":" : U": ";
            value(item.entry->value, depth);
        }
        if (end != begin) newline(depth - 1);
        out += U'}';
        // Drops this object's entries, so the enclosing object finds its own range at the end of
        // the stack again.
        items_.resize(begin);
    }

    struct Item {
        const detail::DictionaryEntry* entry;
        std::u32string_view key;
    };
    std::vector<Item> items_;
    std::deque<std::u32string> texts_;  // key texts; a deque keeps them in place
    std::u32string indent_;
    bool sort_, full_;
    bool reported_ = false;
};

// Reads one document from a range of code points it does not own. Each method starts at p_, moves
// it past what it accepts and returns false on the first error; p_ is not put back then, so a
// false result has to end the whole parse, as it does all the way up.
class JSON::Parser {
public:
    Parser(const char32_t* begin, const char32_t* end) : p_(begin), end_(end) {}

    bool document(Variant& out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        // Anything but white space after the value makes the text invalid, such as the second
        // value in "1 2".
        return p_ == end_;
    }

private:
    void skip_space() {
        while (p_ < end_ && (*p_ == U' ' || *p_ == U'\t' || *p_ == U'\n' || *p_ == U'\r')) ++p_;
    }

    bool literal(const char32_t* word, Variant v, Variant& out) {
        // Checks the letters only, not what follows: in "nullx" the word is accepted and the x is
        // refused by the caller.
        for (const char32_t* w = word; *w; ++w, ++p_)
            if (p_ >= end_ || *p_ != *w) return false;
        out = std::move(v);
        return true;
    }

    // One character decides the kind. depth counts the containers already open, as in the writer.
    bool value(Variant& out, int depth) {
        if (p_ >= end_) return false;
        switch (*p_) {
            case U'{': return object(out, depth + 1);
            case U'[': return array(out, depth + 1);
            case U'"': {
                std::u32string s;
                if (!string(s)) return false;
                out = Variant(String(std::move(s)));
                return true;
            }
            case U't': return literal(U"true", Variant(true), out);
            case U'f': return literal(U"false", Variant(false), out);
            case U'n': return literal(U"null", Variant(), out);
            // Any other character lands here, including a stray bracket or comma; number() refuses
            // it for lack of a digit.
            default: return number(out);
        }
    }

    // At an opening bracket: steps past it; true (past the closing one too)
    // when the container is empty.
    bool opens_empty(char32_t close) {
        // Emptiness is asked only here, right after the opening bracket. After a comma another
        // element must follow, which is why [1,] fails.
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == close) {
            ++p_;
            return true;
        }
        return false;
    }

    // After an element: a ',' (more follow) or the closing bracket.
    enum class Next { more, done, bad };
    Next after_element(char32_t close) {
        skip_space();
        if (p_ >= end_) return Next::bad;
        if (*p_ == U',') {
            ++p_;
            return Next::more;
        }
        if (*p_ != close) return Next::bad;
        ++p_;
        return Next::done;
    }

    // The dictionary is built locally and assigned to out at the end, so a failure leaves out as
    // it was.
    bool object(Variant& out, int depth) {
        if (depth > max_depth) return false;
        Dictionary d;
        for (bool done = opens_empty(U'}'); !done;) {
            skip_space();
            // Keys have to be quoted strings; this also refuses a closing brace after a comma.
            if (p_ >= end_ || *p_ != U'"') return false;
            std::u32string key;
            if (!string(key)) return false;
            skip_space();
            if (p_ >= end_ || *p_ != U':') return false;
            ++p_;
            skip_space();
            Variant v;
            if (!value(v, depth)) return false;
            // A repeated key overwrites the earlier value, so {"a":1,"a":2} gives 2.
            d.p_->get_or_insert(Variant(String(std::move(key)))) = std::move(v);
            const Next next = after_element(U'}');
            if (next == Next::bad) return false;
            done = next == Next::done;
        }
        out = d;
        return true;
    }

    bool array(Variant& out, int depth) {
        if (depth > max_depth) return false;
        // elements_ is one stack for all open arrays, and this array's part begins at first. For
        // [1,[2,3]] the inner array starts at 1, takes two elements and shrinks the stack back to
        // 1 before the outer one pushes it.
        const std::size_t first = elements_.size();
        for (bool done = opens_empty(U']'); !done;) {
            skip_space();
            Variant v;  // not in place: nested arrays grow elements_
            if (!value(v, depth)) return false;
            elements_.push_back(std::move(v));
            const Next next = after_element(U']');
            if (next == Next::bad) return false;
            done = next == Next::done;
        }
        // One allocation of the final size.
        Array a;
        a.p_->assign(std::make_move_iterator(elements_.begin() + static_cast<std::ptrdiff_t>(first)),
                     std::make_move_iterator(elements_.end()));
        // The moved-from elements are removed, leaving the outer array's part on top.
        elements_.resize(first);
        out = std::move(a);
        return true;
    }

    // Reads exactly four hex digits in either case, shifting in four bits each: 00e9 gives 0xe9.
    // The length is checked first, so the loop needs no end test.
    bool hex4(char32_t& out) {
        if (end_ - p_ < 4) return false;
        char32_t v = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            const char32_t c = *p_;
            v <<= 4;
            if (c >= U'0' && c <= U'9') v |= c - U'0';
            else if (c >= U'a' && c <= U'f') v |= c - U'a' + 10;
            else if (c >= U'A' && c <= U'F') v |= c - U'A' + 10;
            else return false;
        }
        out = v;
        return true;
    }

    // Expects p_ at the opening quote and leaves it past the closing one, with the escapes
    // resolved into s.
    bool string(std::u32string& s) {
        ++p_;  // '"'
        for (;;) {
            // A run of plain characters goes in at once.
            const char32_t* run = p_;
            // The run stops at a quote, a backslash, a control character, a surrogate or a value
            // beyond Unicode; the code below tells these apart.
            while (p_ < end_ && *p_ != U'"' && *p_ != U'\\' && *p_ >= 0x20 &&
                   (*p_ < 0xD800 || (*p_ > 0xDFFF && *p_ <= 0x10FFFF)))
                ++p_;
            s.append(run, p_);
            if (p_ >= end_) return false;
            const char32_t c = *p_++;
            if (c == U'"') return true;
            if (c != U'\\') return false;  // a raw control character or an unpaired surrogate
            if (p_ >= end_) return false;
            const char32_t letter = *p_++;
            // Looks up the letter after the backslash. The u is not in the table and falls through
            // to the hex form; any other letter is an error.
            const auto* e = std::find_if(std::begin(short_escapes), std::end(short_escapes),
                                         [letter](const ShortEscape& x) { return x.letter == letter; });
            if (e != std::end(short_escapes)) {
                s += e->character;
                continue;
            }
            if (letter != U'u') return false;
            char32_t u;
            if (!hex4(u)) return false;
            if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low half alone
            if (u >= 0xD800 && u <= 0xDBFF) {
                char32_t low;
                if (end_ - p_ < 2 || p_[0] != U'\\' || p_[1] != U'u') return false;
                p_ += 2;
                if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            }
            s += u;
        }
    }

    static bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }

    // Checks the grammar while copying, since from_chars would also take forms that JSON forbids,
    // such as "1." or ".5". The text is reused from number to number to keep its buffer.
    bool number(Variant& out) {
        // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, copied as ASCII for from_chars.
        text_.clear();
        auto take = [&] { text_ += static_cast<char>(*p_++); };
        if (p_ < end_ && *p_ == U'-') take();
        if (p_ >= end_ || !digit(*p_)) return false;
        // Decimal magnitude: digits before the point after leading zeros, less
        // the zeros that follow the point when there are none.
        int64_t magnitude = 0;
        bool nonzero = false;
        // A leading zero stands alone: in 01 the number ends after the 0 and the caller refuses
        // the 1.
        if (*p_ == U'0') {
            take();
        } else {
            while (p_ < end_ && digit(*p_)) {
                ++magnitude;
                nonzero = true;
                take();
            }
        }
        if (p_ < end_ && *p_ == U'.') {
            take();
            if (p_ >= end_ || !digit(*p_)) return false;
            while (p_ < end_ && digit(*p_)) {
                if (!nonzero) {
                    // In 0.00123 the two zeros bring magnitude to -2, and the 1 ends the counting;
                    // the value is 0.123 times ten to the -2.
                    if (*p_ == U'0') --magnitude;
                    else nonzero = true;
                }
                take();
            }
        }
        if (p_ < end_ && (*p_ == U'e' || *p_ == U'E')) {
            take();
            bool negative = false;
            if (p_ < end_ && (*p_ == U'+' || *p_ == U'-')) {
                negative = *p_ == U'-';
                take();
            }
            if (p_ >= end_ || !digit(*p_)) return false;
            int64_t e = 0;
            while (p_ < end_ && digit(*p_)) {
                // Further digits are read but no longer added once e reaches 1000000000. It stays
                // below ten times that, so it can't overflow, and is still far outside the double
                // range.
                if (e < 1000000000) e = e * 10 + (*p_ - U'0');
                take();
            }
            magnitude += negative ? -e : e;
        }
        double v = 0.0;
        const auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
        // from_chars reports overflow and underflow alike, so magnitude decides. 1e400 has 1 + 400
        // = 401 and fails; 0.01e-400 has -1 - 400 = -401 and becomes zero.
        if (r.ec == std::errc::result_out_of_range) {
            // Too small reads as zero; too large is no double at all.
            if (nonzero && magnitude > 0) return false;
            // Keeps the sign, so -1e-400 reads as -0.0.
            v = text_[0] == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != text_.data() + text_.size() || !std::isfinite(v)) {
            return false;
        }
        // Numbers always become FLOAT, even without a point: an INT written by stringify() comes
        // back as a double, and integers beyond 2^53 may be rounded.
        out = Variant(v);
        return true;
    }

    const char32_t* p_;
    const char32_t* end_;
    std::string text_;
    std::vector<Variant> elements_;  // elements of the arrays being read, innermost last
};

String JSON::stringify(const Variant& value, const String& indent, bool sort_keys, bool full_precision) {
    // A thread writes messages of similar sizes: start at the last size.
    thread_local std::size_t last_size = 0;
    Writer w(indent, sort_keys, full_precision);
    // Reserves an eighth more than this thread's last text, 900 for 800, up to 1 << 24 code
    // points, so that one huge message does not make each later call reserve as much.
    w.out.reserve(std::min<std::size_t>(last_size + last_size / 8, std::size_t{1} << 24));
    w.value(value, 0);
    // Noted before the move below, which takes the text out of w.
    last_size = w.out.size();
    return String(std::move(w.out));
}

// The parser works directly on the string's code points, so text has to outlive it, which it does
// within this call.
Variant JSON::parse_string(const String& text) {
    const auto& cp = text.code_points();
    Parser parser(cp.data(), cp.data() + cp.size());
    Variant out;
    // out may already hold a complete value when trailing text fails the document, so NIL is
    // returned in its place. The valid text null gives NIL as well, so the result alone does not
    // tell the two apart.
    if (!parser.document(out)) return Variant();
    return out;
}

}  // namespace godot
