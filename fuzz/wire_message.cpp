// Text messages: the envelope reader, then every hello, welcome and motion
// reader on the body ("pose" and "params" members for the two records that
// travel inside other messages). Any fault but a ProtocolError escapes and
// counts as a crash; every record read must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/hello.hpp"
#include "wire/motion.hpp"
#include "wire/protocol.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Envelope env;
    try {
        env = parse_message(std::string_view(reinterpret_cast<const char*>(data), size), Limits{});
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
