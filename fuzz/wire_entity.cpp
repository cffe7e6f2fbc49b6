// Entity descriptions: the envelope reader, then the entity reader on the
// body. Any fault but a ProtocolError counts as a crash; a description read
// must write, read again and write the same JSON, and its solid must write
// back the very bytes of the value it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/entity.hpp"

using namespace kvo::wp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Limits limits;
    Entity e;
    std::string solid_text;
    try {
        const Envelope env = parse_message(std::string_view(reinterpret_cast<const char*>(data), size), limits);
        e = read_entity(env.body, limits);
        if (const auto s = env.body.find("solid"); s != env.body.end() && !s->is_null()) solid_text = s->dump();
    } catch (const ProtocolError&) {
        return 0;
    }
    if (!e.solid.is_null() && e.solid.to_json().dump() != solid_text) std::abort();
    const nlohmann::json written = write_entity(e);
    const Entity copy = e;
    const Entity back = read_entity(nlohmann::json::parse(written.dump()), limits);
    if (write_entity(back) != written || !(copy == e)) std::abort();
    return 0;
}
