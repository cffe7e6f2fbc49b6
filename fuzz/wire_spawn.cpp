// Spawn items: the envelope reader, then the spawn-item reader on every
// element of "entities". Any fault but a ProtocolError counts as a crash; a
// whole entity read must write, read again and write the same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/entity_spawn.hpp"

using namespace kvo::wp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Limits limits;
    Envelope env;
    try {
        env = parse_message(std::string_view(reinterpret_cast<const char*>(data), size), limits);
    } catch (const ProtocolError&) {
        return 0;
    }
    const nlohmann::json* items = nullptr;
    try {
        items = &list_of(env.body, "entities");
    } catch (const ProtocolError&) {
        return 0;
    }
    for (const nlohmann::json& value : *items) {
        SpawnItem item;
        try {
            item = read_spawn_item(value, limits);
        } catch (const ProtocolError&) {
            continue;
        }
        if (item.entity) {
            const nlohmann::json written = write_entity(*item.entity);
            if (write_entity(read_entity(written, limits)) != written) std::abort();
        } else if (item.template_name.empty() || item.name.empty()) {
            std::abort();
        }
    }
    return 0;
}
