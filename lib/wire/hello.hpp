#pragma once
// The opening of a participant's part in a session: its "hello" (protocol,
// version, name, roles, physics mode) and the host's "welcome" (participant
// number, session settings, limits). Readers raise ProtocolError
// ("unsupported_version" for a protocol or version mismatch, "bad_message"
// otherwise) and keep nothing of a failed read; writers raise nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/protocol.hpp"

namespace kvo::wp {

struct Hello {
    std::string name;
    std::vector<Role> roles;  // in the order given; repeats are kept
    std::uint32_t version = 2;
    PhysicsMode physics = PhysicsMode::owner;

    bool operator==(const Hello&) const = default;
};

struct Weather {
    double qnh_hpa = 1013.25;     // sea-level pressure, hPa
    double temperature_c = 15.0;  // air temperature, °C
    double wind_mps = 0.0;        // wind speed, m/s
    double wind_from_deg = 0.0;   // direction the wind blows from, degrees
    double turbulence = 0.0;

    bool operator==(const Weather&) const = default;
};

// One data credit.
struct Credit {
    std::string layer;
    std::string text;
    std::string license;

    bool operator==(const Credit&) const = default;
};

struct Session {
    // Geographic place of the origin of the local north-east-down frame.
    struct Origin {
        double lat = 0.0;  // degrees
        double lon = 0.0;  // degrees
        double alt = 0.0;  // metres
        bool operator==(const Origin&) const = default;
    };
    struct Spawn {
        double n = 0.0;        // metres north of the origin
        double e = 0.0;        // metres east of the origin
        double agl_m = 2.0;    // metres above the ground
        double yaw_deg = 0.0;  // heading
        bool operator==(const Spawn&) const = default;
    };
    struct Chunks {
        double size_m = 1000.0;      // edge of a near chunk
        double far_size_m = 4000.0;  // edge of a far chunk
        bool operator==(const Chunks&) const = default;
    };

    std::string id;
    Origin origin;
    double time = 0.0;  // session seconds
    std::uint64_t world_seed = 0;
    std::string data_version;
    Weather weather;
    Spawn spawn;
    Chunks chunks;
    std::vector<Credit> credits;
    double rate = 1.0;  // session clock against real time
    bool paused = false;

    bool operator==(const Session&) const = default;
};

struct Welcome {
    std::uint64_t participant = 0;
    Session session;
    Limits limits;

    bool operator==(const Welcome&) const = default;
};

// Reads the body of a "hello": "protocol" must be "zembrat/world" and
// "version" 1 or 2 (both "unsupported_version" otherwise); then "physics"
// when the key is there, "name" (default "participant") and "roles".
Hello read_hello(const nlohmann::json& body);
nlohmann::json write_hello(const Hello& hello);

// The "welcome" message; "re" is the hello's id when it had one.
nlohmann::json write_welcome(const Welcome& welcome, std::optional<std::uint64_t> re = std::nullopt);
// Reads "participant", "session" (which must be an object) and "limits" when
// it is an object. Limit numbers lose their fraction and are pinned to
// 0…4294967295.
Welcome read_welcome(const nlohmann::json& body);

}  // namespace kvo::wp
