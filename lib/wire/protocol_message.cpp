#include "wire/protocol_message.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include <simdjson.h>

// The reader walks simdjson's DOM tape through the document's internal
// members and names two of the JSON library's detail types: both are tied
// to the versions they were written against, so that another version is a
// build error here rather than a silent misreading.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3 && simdjson::SIMDJSON_VERSION_MINOR == 0,
              "the tape walk follows simdjson 3.0's document layout");
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11,
              "the fault finder follows nlohmann::json 3.11's parser interface");

#include "util/json_depth.hpp"

namespace kvo::wp {

namespace {

using nlohmann::json;
namespace sj = simdjson::dom;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Buffers for messages up to this size stay with a scratch; larger ones only
// while large messages keep coming.
constexpr std::size_t kKeptCapacity = 256 * 1024;
constexpr std::int64_t kLargeKeptNs = 10'000'000'000;


// The JSON library's description of a parse fault without its
// "[json.exception.parse_error.101] " tag, which says nothing to a peer.
std::string parse_fault_text(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

[[noreturn]] void not_json(std::string_view library_text) {
    fail(ErrorCode::bad_message, "not JSON: " + parse_fault_text(library_text));
}

// Runs the JSON library's strict parser over the text without making a
// value: its fault text when it refuses the text, else nothing.
struct FaultFinder {
    std::string fault;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        fault = e.what();
        return false;
    }
};

std::optional<std::string> library_fault(std::string_view text) {
    FaultFinder finder;
    if (json::sax_parse(text.begin(), text.end(), &finder, nlohmann::detail::input_format_t::json, true, false))
        return std::nullopt;
    return finder.fault;
}

// The JSON library takes a NUL byte outside a string for the end of the text
// and would accept a whole value followed by a NUL and anything at all. When
// it accepted the text, the value had ended before the first NUL, so the NUL
// is trailing text and gets the fault the library gives for any other
// trailing character: the library's own fault for the text cut after the NUL
// with another control character in its place, that character's name in the
// fault then put back to the NUL's.
[[noreturn]] void trailing_nul(std::string_view text, std::size_t nul) {
    std::string cut(text.substr(0, nul + 1));
    cut[nul] = '\x01';
    std::string fault = library_fault(cut).value_or("text after the value");
    constexpr std::string_view stand_in = "<U+0001>";
    if (const auto at = fault.rfind(stand_in); at != std::string::npos) fault.replace(at, stand_in.size(), "<U+0000>");
    not_json(fault);
}

// True when the text holds a run of 19 digits or more: an integer past 64
// bits or an exponent the fast reader does not take, which the JSON library
// reads as a float.
bool has_long_number(std::string_view text) {
    std::size_t run = 0;
    for (const char c : text) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run >= 19) return true;
    }
    return false;
}

// True when the text may hold the integer "-0": the JSON library keeps it as a
// signed integer, the fast reader as a plain 0, so such a value is looked up
// in the text when it is made. Inside strings the test may say yes for
// nothing, which costs one pass over the text only.
bool may_hold_negative_zero(std::string_view text) {
    for (auto at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
        if (at + 2 == text.size()) return true;
        const char next = text[at + 2];
        if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) return true;
    }
    return false;
}

bool number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Calls number(text of the number) for every number of a JSON text, in text
// order; strings are passed over. For damaged text the numbers found are
// whatever looks like one outside what looks like a string.
template <class Number>
void for_each_number(std::string_view text, Number&& number) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            for (++i;;) {
                i = text.find_first_of("\"\\", i);
                if (i == std::string_view::npos) return;
                if (text[i] == '"') break;
                i += 2;  // the backslash and the escaped character
            }
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = i;
            while (i < n && number_char(text[i])) ++i;
            number(text.substr(start, i - start));
        } else {
            ++i;
        }
    }
}

// An integer outside the 64-bit integers: the JSON library reads it as the
// float nearest to it, where the fast reader refuses it.
bool past_64_bits(std::string_view number) {
    for (const char c : number)
        if (c == '.' || c == 'e' || c == 'E') return false;
    const bool negative = number.front() == '-';
    const std::string_view digits = negative ? number.substr(1) : number;
    const std::string_view top = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() > top.size() || (digits.size() == top.size() && digits > top);
}

// The text with every integer past 64 bits written as the float the JSON
// library makes of it (the nearest one, in its shortest form), which the fast
// reader reads at its usual speed; false when there is none. An integer too
// large for a finite float stays as it is, for the library's own fault.
bool widen_big_integers(std::string_view text, std::string& out) {
    std::size_t copied = 0;
    for_each_number(text, [&](std::string_view number) {
        if (!past_64_bits(number)) return;
        double value = 0.0;
        const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (ec != std::errc() || ptr != number.data() + number.size()) return;
        if (out.empty()) out.reserve(text.size());
        const auto start = static_cast<std::size_t>(number.data() - text.data());
        out.append(text.substr(copied, start - copied));
        // Scientific: a plain integer text would be refused again.
        char shortest[64];
        out.append(shortest, std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr);
        copied = start + number.size();
    });
    if (copied == 0) return false;
    out.append(text.substr(copied));
    return true;
}

// ---- The fast reader's values ----

// The fast reader's document as its tape (the layout simdjson documents for
// its DOM): one 64-bit word per value with the kind in the top byte; a
// number's value in the word after it; an array's or object's first word
// holds the index after its last; a string's word the offset of its 32-bit
// length and bytes in the string buffer. The root value is at index 1.
// Walking the words directly is several times faster than the element API
// for arrays of millions of numbers.
class Tape {
public:
    explicit Tape(const sj::document& doc) : words_(doc.tape.get()), strings_(doc.string_buf.get()) {}

    static constexpr std::size_t root = 1;
    static constexpr std::size_t none = ~std::size_t{0};

    char kind(std::size_t i) const { return static_cast<char>(words_[i] >> 56); }
    // The index after the value at i.
    std::size_t after(std::size_t i) const {
        switch (kind(i)) {
        case '[':
        case '{': return static_cast<std::uint32_t>(words_[i]);
        case 'l':
        case 'u':
        case 'd': return i + 2;
        default: return i + 1;
        }
    }
    // The number of elements of the array at i (saturated at 2^24 − 1).
    std::size_t count(std::size_t i) const { return static_cast<std::size_t>((words_[i] >> 32) & 0xFFFFFF); }
    // The same, counted past the saturation.
    std::size_t length(std::size_t i) const {
        std::size_t n = count(i);
        if (n < 0xFFFFFF) return n;
        n = 0;
        for (std::size_t k = i + 1, end = after(i) - 1; k < end; k = after(k)) ++n;
        return n;
    }
    std::string_view text(std::size_t i) const {
        const std::uint8_t* at = strings_ + (words_[i] & kValueMask);
        std::uint32_t length = 0;
        std::memcpy(&length, at, sizeof length);
        return {reinterpret_cast<const char*>(at + sizeof length), length};
    }
    template <class T>
    T number(std::size_t i) const {
        T v;
        std::memcpy(&v, &words_[i + 1], sizeof v);
        return v;
    }
    // The value of the last member named `key` of the object at i, or none.
    std::size_t member(std::size_t obj, std::string_view key) const {
        std::size_t found = none;
        for (std::size_t k = obj + 1, end = after(obj) - 1; k < end; k = after(k + 1))
            if (text(k) == key) found = k + 1;
        return found;
    }

private:
    static constexpr std::uint64_t kValueMask = 0x00FFFFFFFFFFFFFFull;
    const std::uint64_t* words_;
    const std::uint8_t* strings_;
};

// The tape words of the numbers written "-0" in the text the tape was read
// from: the tape holds the values in text order, two words for a number and
// one for anything else.
std::vector<std::size_t> negative_zero_words(std::string_view text, const Tape& tape) {
    std::vector<std::uint64_t> ordinals;
    std::uint64_t count = 0;
    for_each_number(text, [&](std::string_view number) {
        if (number == "-0") ordinals.push_back(count);
        ++count;
    });
    std::vector<std::size_t> words;
    std::uint64_t seen = 0;
    std::size_t next = 0;
    for (std::size_t i = Tape::root; next < ordinals.size() && tape.kind(i) != 'r';) {
        const char k = tape.kind(i);
        if (k != 'l' && k != 'u' && k != 'd') {
            ++i;
            continue;
        }
        if (seen++ == ordinals[next]) {
            words.push_back(i);
            ++next;
        }
        i += 2;
    }
    return words;
}

// Makes JSON values from the tape, as the JSON library's parser would have
// made them from the text, and counts them.
class Builder {
public:
    Builder(const Tape& tape, std::string_view text) : tape_(tape), text_(text) {}

    std::uint64_t made() const { return made_; }

    json value(std::size_t i) {
        ++made_;
        switch (tape_.kind(i)) {
        case '[': {
            json out = json::array();
            auto& list = out.get_ref<json::array_t&>();
            list.reserve(tape_.count(i));
            // Numbers made in place: arrays of millions of them are the common large case.
            const std::size_t end = tape_.after(i) - 1;
            for (std::size_t k = i + 1; k < end;) {
                const char kind = tape_.kind(k);
                if (kind == 'l' || kind == 'u' || kind == 'd') {
                    ++made_;
                    if (kind == 'd')
                        list.emplace_back(tape_.number<double>(k));
                    else if (kind == 'u')
                        list.emplace_back(tape_.number<std::uint64_t>(k));
                    else
                        list.push_back(integer(k));
                    k += 2;
                } else {
                    list.push_back(value(k));
                    k = tape_.after(k);
                }
            }
            return out;
        }
        case '{': {
            json out = json::object();
            auto& members = out.get_ref<json::object_t&>();
            // A key given twice keeps its last value, as the JSON library's parser does.
            for (std::size_t k = i + 1, end = tape_.after(i) - 1; k < end; k = tape_.after(k + 1))
                members[std::string(tape_.text(k))] = value(k + 1);
            return out;
        }
        case 'l': return integer(i);
        case 'u': return json(tape_.number<std::uint64_t>(i));
        case 'd': return json(tape_.number<double>(i));
        case '"': return json(std::string(tape_.text(i)));
        case 't': return json(true);
        case 'f': return json(false);
        default: return json();
        }
    }

private:
    json integer(std::size_t i) {
        // The JSON library keeps a non-negative integer as unsigned, "-0" apart.
        const auto v = tape_.number<std::int64_t>(i);
        if (v > 0 || (v == 0 && !negative_zero(i))) return json(static_cast<std::uint64_t>(v));
        return json(v);
    }

    // Looked up in the text only when a 0 is met and the text may hold "-0".
    bool negative_zero(std::size_t i) {
        if (!zeros_) {
            zeros_.emplace();
            if (may_hold_negative_zero(text_)) *zeros_ = negative_zero_words(text_, tape_);
        }
        return std::binary_search(zeros_->begin(), zeros_->end(), i);
    }

    const Tape& tape_;
    std::string_view text_;  // what the tape was read from
    std::optional<std::vector<std::size_t>> zeros_;
    std::uint64_t made_ = 0;
};

// The JSON library's compact dump, written straight from the tape: members in
// ascending byte order of their keys (the last of a key given twice), strings
// with only '"', '\' and control characters escaped (\u00xx in lower case
// unless they have a short form), integers in decimal and floats in the
// library's own shortest form.
class Writer {
public:
    explicit Writer(std::size_t expected) { out_.resize(std::max<std::size_t>(expected, 64)); }

    std::string take() {
        out_.resize(used_);
        return std::move(out_);
    }

    void value(const Tape& tape, std::size_t i) {
        switch (tape.kind(i)) {
        case '[': {
            put('[');
            const std::size_t end = tape.after(i) - 1;
            for (std::size_t k = i + 1; k < end;) {
                if (k != i + 1) put(',');
                // Integers inline: arrays of millions of them are the common large case.
                if (tape.kind(k) == 'l') {
                    integer(tape.number<std::int64_t>(k));
                    k += 2;
                } else {
                    value(tape, k);
                    k = tape.after(k);
                }
            }
            put(']');
            return;
        }
        case '{': return object(tape, i);
        case 'l': return integer(tape.number<std::int64_t>(i));
        case 'u': return integer(tape.number<std::uint64_t>(i));
        case 'd': {
            char* at = room(64);
            used_ += static_cast<std::size_t>(nlohmann::detail::to_chars(at, at + 64, tape.number<double>(i)) - at);
            return;
        }
        case '"': return string(tape.text(i));
        case 't': return put("true");
        case 'f': return put("false");
        default: return put("null");
        }
    }

    // The object at i without the member `drop`, with `key` holding the
    // JSON text `replacement` in its place (or added).
    void object_with(const Tape& tape, std::size_t i, std::string_view drop, std::string_view key,
                     std::string_view replacement) {
        object(tape, i, drop, key, replacement);
    }

private:
    static constexpr std::size_t kReplaced = ~std::size_t{0};

    char* room(std::size_t n) {
        if (used_ + n > out_.size()) out_.resize(std::max(out_.size() * 2, used_ + n));
        return out_.data() + used_;
    }
    void put(char c) {
        *room(1) = c;
        ++used_;
    }
    void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        used_ += s.size();
    }
    template <class Number>
    void integer(Number n) {
        char* at = room(24);
        used_ += static_cast<std::size_t>(std::to_chars(at, at + 24, n).ptr - at);
    }

    void string(std::string_view s) {
        put('"');
        std::size_t plain = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            put(s.substr(plain, i - plain));
            plain = i + 1;
            switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\f': put("\\f"); break;
            case '\n': put("\\n"); break;
            case '\r': put("\\r"); break;
            case '\t': put("\\t"); break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                put(std::string_view(escaped, sizeof escaped));
            }
            }
        }
        put(s.substr(plain));
        put('"');
    }

    void object(const Tape& tape, std::size_t i, std::string_view drop = {}, std::string_view key = {},
                std::string_view replacement = {}) {
        std::vector<std::pair<std::string_view, std::size_t>> members;  // key, value index
        for (std::size_t k = i + 1, end = tape.after(i) - 1; k < end; k = tape.after(k + 1)) {
            const std::string_view name = tape.text(k);
            if (!key.empty() && (name == drop || name == key)) continue;
            members.emplace_back(name, k + 1);
        }
        if (!key.empty()) members.emplace_back(key, kReplaced);
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        put('{');
        bool first = true;
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (m + 1 < members.size() && members[m + 1].first == members[m].first) continue;
            if (!first) put(',');
            first = false;
            string(members[m].first);
            put(':');
            if (members[m].second == kReplaced)
                put(replacement);
            else
                value(tape, members[m].second);
        }
        put('}');
    }

    std::string out_;
    std::size_t used_ = 0;
};

// unsigned_value's rule on the tape.
std::uint64_t unsigned_member(const Tape& tape, std::size_t i, std::string_view name) {
    if (tape.kind(i) == 'u') return tape.number<std::uint64_t>(i);
    if (tape.kind(i) == 'l') {
        const auto v = tape.number<std::int64_t>(i);
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    fail(ErrorCode::bad_message, std::string(name) + " is not an unsigned integer");
}

}  // namespace

struct MessageScratch::Buffers {
    sj::parser parser;
    sj::document doc;
    std::unique_ptr<char[]> padded;  // the text and the fast reader's padding
    std::size_t padded_size = 0;
};

MessageScratch::MessageScratch(SessionEnv::Clock clock) : clock_(std::move(clock)) {}
MessageScratch::~MessageScratch() = default;

std::int64_t MessageScratch::now_ns() const { return clock_ ? clock_() : SessionEnv::steady_ns(); }

namespace {
constexpr std::size_t round_up_64(std::size_t n) { return (n + 63) / 64 * 64; }
}  // namespace

// The padded text, and what the fast reader allocated for its capacities (as
// simdjson 3 sizes them: four bytes of structural index per text byte, and a
// document tape of eight bytes and a string buffer of five thirds of a byte
// per text byte): about 13 times the text in all.
std::size_t MessageScratch::kept_bytes() const {
    if (!buffers_) return 0;
    const Buffers& b = *buffers_;
    std::size_t n = sizeof b + b.padded_size;
    if (const std::size_t c = b.parser.capacity(); c > 0) {
        n += sizeof(std::uint32_t) * (round_up_64(c) + 2 + 7);
        n += (2 * sizeof(std::uint32_t) + sizeof(bool)) * b.parser.max_depth();  // the stage-2 stacks
    }
    if (const std::size_t c = b.doc.capacity(); c > 0)
        n += sizeof(std::uint64_t) * round_up_64(c + 3) + round_up_64(5 * c / 3 + simdjson::SIMDJSON_PADDING);
    return n;
}

void MessageScratch::give_back(std::unique_ptr<Buffers> buffers) {
    // Large by the text they were made for; the document grows with the parser.
    const bool large = buffers->padded_size > kKeptCapacity || buffers->parser.capacity() > kKeptCapacity ||
                       buffers->doc.capacity() > kKeptCapacity;
    if (large && now_ns() - last_large_ns_ > kLargeKeptNs) return;  // given back to the system
    buffers_ = std::move(buffers);
}

struct Message::Impl {
    bool fast = false;
    std::unique_ptr<MessageScratch::Buffers> buffers;  // the fast reader's value, when `fast`
    std::string_view parsed;                            // the text it read, in the buffers
    json body;                                          // the JSON library's value otherwise
};

// The fast reader over `text`, copied into the buffers with its padding.
bool Message::read_fast(MessageScratch::Buffers& b, std::string_view text, std::string_view& parsed) {
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (b.padded_size < need) {
        b.padded.reset();
        b.padded.reset(new char[need]);  // no need to clear what the copy overwrites
        b.padded_size = need;
    }
    std::memcpy(b.padded.get(), text.data(), text.size());
    std::memset(b.padded.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    parsed = std::string_view(b.padded.get(), text.size());
    return !b.parser.parse_into_document(b.doc, b.padded.get(), text.size(), false).error();
}

Message::Message(std::string_view text, const Limits& limits, MessageScratch* scratch)
    : text_(text), scratch_(scratch), impl_(std::make_unique<Impl>()) {
    try {
        read(limits);
    } catch (...) {
        release();  // a refused message gives its buffers back as well
        throw;
    }
}

void Message::read(const Limits& limits) {
    const std::string_view text = text_;
    MessageScratch* const scratch = scratch_;
    // The size first, so an oversized text costs no parsing at all.
    if (text.size() > limits.max_message_bytes)
        fail(ErrorCode::limit, "message of " + std::to_string(text.size()) + " bytes, limit " +
                          std::to_string(limits.max_message_bytes));
    if (!json_depth_within(text))
        fail(ErrorCode::bad_message, "not JSON: nesting deeper than " + std::to_string(json_depth_limit) + " levels");

    // Strict JSON: no comments, nothing but white space after the value. The
    // fast reader refuses a NUL and a byte order mark, which the JSON library
    // treats apart; the library skips the mark, and so does the fast reader.
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) {
        const std::string_view json_text = text.starts_with(kBom) ? text.substr(kBom.size()) : text;
        auto& b = impl_->buffers;
        if (scratch && scratch->buffers_) b = std::move(scratch->buffers_);
        if (!b) b = std::make_unique<MessageScratch::Buffers>();
        if (scratch && json_text.size() > kKeptCapacity) scratch->last_large_ns_ = scratch->now_ns();
        impl_->fast = read_fast(*b, json_text, impl_->parsed);
        if (!impl_->fast && has_long_number(json_text)) {
            std::string widened;
            if (widen_big_integers(json_text, widened)) impl_->fast = read_fast(*b, widened, impl_->parsed);
        }
        if (!impl_->fast) release();
    }
    if (!impl_->fast) {
        // Damaged text (the library's fault text is the reply), numbers the
        // fast reader does not take (integers past 64 bits), a NUL byte.
        // Damaged text is checked without making a value; text with numbers
        // of 19 digits or more may well be sound and is read at once.
        const bool has_nul = nul != std::string_view::npos;
        if (scratch) ++scratch->library_reads_;
        if (has_nul || !has_long_number(text))
            if (const auto fault = library_fault(text)) not_json(*fault);
        if (has_nul) trailing_nul(text, nul);
        try {
            impl_->body = json::parse(text.begin(), text.end(), nullptr, true, false);
        } catch (const json::exception& e) {
            not_json(e.what());
        }
    }

    if (impl_->fast) {
        const Tape tape(impl_->buffers->doc);
        if (tape.kind(Tape::root) != '{') fail(ErrorCode::bad_message, "a message is a JSON object");
        const std::size_t type = tape.member(Tape::root, "type");
        if (type == Tape::none || tape.kind(type) == 'n') fail(ErrorCode::bad_message, "missing type");
        if (tape.kind(type) != '"') fail(ErrorCode::bad_message, "type is not a string");
        type_ = std::string(tape.text(type));
        if (type_.empty()) fail(ErrorCode::bad_message, "empty type");
        if (const auto id = tape.member(Tape::root, "id"); id != Tape::none && tape.kind(id) != 'n')
            id_ = unsigned_member(tape, id, "id");
        if (const auto re = tape.member(Tape::root, "re"); re != Tape::none && tape.kind(re) != 'n')
            re_ = unsigned_member(tape, re, "re");
    } else {
        const json& body = impl_->body;
        if (!body.is_object()) fail(ErrorCode::bad_message, "a message is a JSON object");
        type_ = need_string(body, "type");
        if (type_.empty()) fail(ErrorCode::bad_message, "empty type");
        if (const json& id = member(body, "id"); !id.is_null()) id_ = unsigned_value(id, "id");
        if (const json& re = member(body, "re"); !re.is_null()) re_ = unsigned_value(re, "re");
    }
}

Message::~Message() {
    if (impl_) release();
}

void Message::release() {
    if (!impl_->buffers) return;
    if (scratch_)
        scratch_->give_back(std::move(impl_->buffers));
    else
        impl_->buffers.reset();
}

Message::Message(Message&&) noexcept = default;
Message& Message::operator=(Message&&) noexcept = default;

std::optional<std::string> Message::member_text(std::string_view key) const {
    if (!impl_->fast) {
        const auto it = impl_->body.find(key);
        if (it == impl_->body.end()) return std::nullopt;
        return it->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    const Tape tape(impl_->buffers->doc);
    const std::size_t value = tape.member(Tape::root, key);
    if (value == Tape::none) return std::nullopt;
    Writer out(256);
    out.value(tape, value);
    return out.take();
}

Envelope Message::take_envelope() { return take({}, true); }


Envelope Message::take_envelope(std::span<const BodyMember> members) { return take(members, false); }

json Message::body_of(std::span<const BodyMember> members) const {
    std::uint64_t made = 0;
    json body = chosen(members, made);
    if (scratch_) scratch_->values_made_ += made;
    return body;
}

std::string Message::body_text(std::string_view drop, std::string_view key, std::string_view value) const {
    if (!impl_->fast) {
        json body = impl_->body;
        body.erase(std::string(drop));
        body[std::string(key)] = json::parse(value);
        return body.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    const Tape tape(impl_->buffers->doc);
    Writer out(text_.size() + value.size() + 16);
    out.object_with(tape, Tape::root, drop, key, value);
    return out.take();
}

json Message::chosen(std::span<const BodyMember> members, std::uint64_t& made) const {
    const auto wanted = [&](std::string_view key) -> const BodyMember* {
        for (const BodyMember& m : members)
            if (m.key == key) return &m;
        return nullptr;
    };
    // An over-long list: one null more than its bound.
    const auto nulls = [](std::size_t most) {
        json list = json::array();
        list.get_ref<json::array_t&>().resize(most + 1);
        return list;
    };
    json body = json::object();
    ++made;
    if (!impl_->fast) {
        for (const auto& [key, value] : impl_->body.items())
            if (const BodyMember* m = wanted(key))
                body[key] = value.is_array() && value.size() > m->most_items ? nulls(m->most_items) : value;
        return body;
    }
    const Tape tape(impl_->buffers->doc);
    Builder build(tape, impl_->parsed);
    // The last member of each name, as the whole body keeps it.
    std::vector<std::size_t> found(members.size(), Tape::none);
    for (std::size_t k = Tape::root + 1, end = tape.after(Tape::root) - 1; k < end; k = tape.after(k + 1)) {
        const std::string_view key = tape.text(k);
        for (std::size_t j = 0; j < members.size(); ++j)
            if (members[j].key == key) found[j] = k + 1;
    }
    for (std::size_t j = 0; j < members.size(); ++j) {
        const std::size_t v = found[j];
        if (v == Tape::none) continue;
        json& slot = body[std::string(members[j].key)];
        if (tape.kind(v) == '[' && tape.length(v) > members[j].most_items) {
            slot = nulls(members[j].most_items);
            ++made;
        } else {
            slot = build.value(v);
        }
    }
    made += build.made();
    return body;
}

Envelope Message::take(std::span<const BodyMember> members, bool whole) {
    Envelope env;
    env.type = type_;
    env.id = id_;
    env.re = re_;
    std::uint64_t made = 0;
    if (!whole) {
        env.body = chosen(members, made);
    } else if (!impl_->fast) {
        env.body = std::move(impl_->body);
    } else {
        const Tape tape(impl_->buffers->doc);
        Builder build(tape, impl_->parsed);
        env.body = build.value(Tape::root);
        made = build.made();
    }
    if (scratch_) scratch_->values_made_ += made;
    // Spent: the fast reader's buffers go back before the handler runs.
    impl_->fast = false;
    impl_->body = json();
    release();
    return env;
}

void release_body(json& body) noexcept {
    if (body.is_array()) {
        auto& items = body.get_ref<json::array_t&>();
        for (json& item : items)
            if (item.is_structured()) release_body(item);
        items.clear();
    } else if (body.is_object()) {
        auto& members = body.get_ref<json::object_t&>();
        for (auto& [key, item] : members)
            if (item.is_structured()) release_body(item);
        members.clear();
    }
}

}  // namespace kvo::wp
