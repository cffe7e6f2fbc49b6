// Text messages: the envelope reader, then every hello, welcome and motion
// reader on the body ("pose" and "params" members for the two records that
// travel inside other messages). Any fault but a ProtocolError escapes and
// counts as a crash; every record read must write and read back the same.
// The envelope reader must also agree with the JSON library read alone: the
// same fault text, or the same envelope, body (whole or of chosen members)
// and member texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_depth.hpp"
#include "wire/hello.hpp"
#include "wire/motion.hpp"
#include "wire/protocol.hpp"
#include "wire/protocol_message.hpp"

using namespace kvo::wp;
using nlohmann::json;

namespace {

template <class Read, class Write>
void round_trip(const json& value, Read read, Write write) {
    decltype(read(value)) record;
    try {
        record = read(value);
    } catch (const ProtocolError&) {
        return;
    }
    const json written = write(record);
    (void)written.dump();
    if (!(read(written) == record)) std::abort();
}

constexpr const char* kNulEnds = "the library stopped at a NUL";

// The envelope rules on the JSON library's own parse: the fault text, or
// nothing with the body set; kNulEnds when the library took a NUL for the end.
std::optional<std::string> library_reading(std::string_view text, json& body) {
    try {
        if (!kvo::json_depth_within(text)) return "bad_message: not JSON: nesting deeper than 64 levels";
        try {
            body = json::parse(text.begin(), text.end(), nullptr, true, false);
        } catch (const json::exception& e) {
            const std::string what = e.what();
            return "bad_message: not JSON: " + what.substr(what.find("] ") + 2);
        }
        if (text.find('\0') != std::string_view::npos) return kNulEnds;
        if (!body.is_object()) return "bad_message: a message is a JSON object";
        if (need_string(body, "type").empty()) return "bad_message: empty type";
        if (const json& v = member(body, "id"); !v.is_null()) unsigned_value(v, "id");
        if (const json& v = member(body, "re"); !v.is_null()) unsigned_value(v, "re");
    } catch (const ProtocolError& e) {
        return e.code + ": " + e.what();
    }
    return std::nullopt;
}

// Numbers compared with their kind, which == leaves out.
bool same(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i.key() != j.key() || !same(*i, *j)) return false;
        return true;
    }
    return a == b;
}

void agree_with_library(std::string_view text) {
    json expected;
    const std::optional<std::string> expected_fault = library_reading(text, expected);
    // The reader refuses what follows the NUL as JSON.
    const bool nul = expected_fault == kNulEnds;
    try {
        Message m(text, Limits{});
        if (expected_fault) std::abort();
        for (const auto& [key, value] : expected.items())
            if (m.member_text(key) != value.dump(-1, ' ', false, json::error_handler_t::replace)) std::abort();
        const Envelope env = m.take_envelope();
        if (!same(env.body, expected)) std::abort();
        auto number = [&](const char* key) -> std::optional<std::uint64_t> {
            const json& v = member(expected, key);
            if (v.is_null()) return std::nullopt;
            return unsigned_value(v, key);
        };
        if (env.type != expected["type"] || env.id != number("id") || env.re != number("re")) std::abort();
        // A body of chosen members: each as the whole body holds it, a list
        // past its bound as one null more than the bound.
        static constexpr BodyMember chosen[] = {"t", "pose", {"points", 2}, "absent"};
        const Envelope part = Message(text, Limits{}).take_envelope(chosen);
        json expected_part = json::object();
        for (const BodyMember& c : chosen) {
            const auto it = expected.find(c.key);
            if (it == expected.end()) continue;
            json& slot = expected_part[std::string(c.key)];
            slot = it->is_array() && it->size() > c.most_items ? json(json::array_t(c.most_items + 1)) : *it;
        }
        if (!same(part.body, expected_part)) std::abort();
    } catch (const ProtocolError& e) {
        const std::string got = e.code + ": " + e.what();
        if (nul) {
            if (got.rfind("bad_message: not JSON: ", 0) != 0) std::abort();
        } else if (!expected_fault || got != *expected_fault) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    agree_with_library(text);
    Envelope env;
    try {
        env = parse_message(text, Limits{});
    } catch (const ProtocolError&) {
        return 0;
    }
    const json& b = env.body;
    round_trip(b, read_hello, write_hello);
    round_trip(b, read_welcome, [](const Welcome& w) { return write_welcome(w, 1); });
    round_trip(member(b, "pose"), read_pose, write_pose);
    round_trip(b, read_force, write_force);
    round_trip(b, read_impulse, write_impulse);
    round_trip(b, read_velocity, write_velocity);
    round_trip(b, read_drive, write_drive);
    round_trip(b, read_contact, write_contact);
    round_trip(b, read_input, write_input);
    round_trip(b, read_interest, write_interest);
    const Interference base{0.5, InterferenceSignal::digital};
    round_trip(member(b, "params"), [&](const json& v) { return read_interference(v, base); }, write_interference);
    try {
        (void)make_result(env.id.value_or(0), b).dump();
        (void)write_error("bad_message", need_string(b, "type"), env.id).dump();
    } catch (const ProtocolError&) {
    }
    return 0;
}
