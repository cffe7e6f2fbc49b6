/*
 * Translates the two opening messages, hello and welcome, between JSON and structs. The readers
 * check the fields they require and raise a protocol error through fail(), while optional fields
 * fall back to defaults, mostly taken from a default-made struct. The session, its weather and the
 * limits have helpers of their own, and each reader uses the same key names as its writer, so the
 * two must be changed together.
 */
#include "wire/hello.hpp"

#include <cmath>

namespace kvo::wp {

namespace {

using nlohmann::json;

constexpr std::string_view kProtocol = "zembrat/world";

std::optional<Role> role_from_name(std::string_view name) {
    // Goes through role_name, so reading and writing share one spelling. A new role must be added
    // to this list or read_hello will refuse it.
    for (const Role r : {Role::publisher, Role::viewer, Role::physics, Role::observer})
        if (role_name(r) == name) return r;
    return std::nullopt;
}

// A limit number: the fraction dropped, then pinned to what 32 bits hold, so
// a negative or huge value from a peer never wraps (number_or has already
// refused anything that is not finite).
std::uint32_t whole_limit(const json& obj, std::string_view key, std::uint32_t fallback) {
    // 12.9 gives 12, -3 gives 0 and 5000000000 gives 4294967295. The bounds are tested before the
    // cast because converting an out-of-range double is undefined.
    const double v = std::trunc(number_or(obj, key, fallback));
    if (v <= 0.0) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

json weather_json(const Weather& w) {
    return {{"qnh_hpa", w.qnh_hpa},
            {"temperature_c", w.temperature_c},
            {"wind_mps", w.wind_mps},
            {"wind_from_deg", w.wind_from_deg},
            {"turbulence", w.turbulence}};
}

Weather read_weather(const json& obj) {
    // A default-made Weather supplies the fallbacks, so the defaults are stated only in the
    // struct.
    const Weather d;
    Weather w;
    w.qnh_hpa = number_or(obj, "qnh_hpa", d.qnh_hpa);
    w.temperature_c = number_or(obj, "temperature_c", d.temperature_c);
    w.wind_mps = number_or(obj, "wind_mps", d.wind_mps);
    w.wind_from_deg = number_or(obj, "wind_from_deg", d.wind_from_deg);
    w.turbulence = number_or(obj, "turbulence", d.turbulence);
    return w;
}

json session_json(const Session& s) {
    json credits = json::array();
    for (const Credit& c : s.credits)
        credits.push_back({{"layer", c.layer}, {"text", c.text}, {"license", c.license}});
    // Nested objects group the origin, weather, spawn and chunk sizes under the keys read_session
    // looks for.
    return {{"id", s.id},
            {"origin", {{"lat", s.origin.lat}, {"lon", s.origin.lon}, {"alt", s.origin.alt}}},
            {"time", s.time},
            {"rate", s.rate},
            {"paused", s.paused},
            {"world_seed", s.world_seed},
            {"data_version", s.data_version},
            {"weather", weather_json(s.weather)},
            {"spawn", {{"n", s.spawn.n}, {"e", s.spawn.e}, {"agl_m", s.spawn.agl_m}, {"yaw_deg", s.spawn.yaw_deg}}},
            {"chunks", {{"size_m", s.chunks.size_m}, {"far_size_m", s.chunks.far_size_m}}},
            {"credits", std::move(credits)}};
}

// The keys in the order the welcome's rules give; a non-object "origin",
// "weather", "spawn" or "chunks" reads as its defaults because member() finds
// nothing in it.
Session read_session(const json& obj) {
    Session s;
    // The id is required; most other fields of the session have a fallback.
    s.id = need_string(obj, "id");
    const json& origin = member(obj, "origin");
    s.origin.lat = number_or(origin, "lat", 0.0);
    s.origin.lon = number_or(origin, "lon", 0.0);
    s.origin.alt = number_or(origin, "alt", 0.0);
    s.time = number_or(obj, "time", 0.0);
    s.rate = number_or(obj, "rate", 1.0);
    // A value that is not a boolean is ignored and leaves the default. The seed below is stricter:
    // only null or absence is let through, and anything else must pass unsigned_value.
    if (const json& paused = member(obj, "paused"); paused.is_boolean()) s.paused = paused.get<bool>();
    if (const json& seed = member(obj, "world_seed"); !seed.is_null())
        s.world_seed = unsigned_value(seed, "world_seed");
    s.data_version = string_or(obj, "data_version", "");
    s.weather = read_weather(member(obj, "weather"));
    const json& spawn = member(obj, "spawn");
    const Session::Spawn ds;
    s.spawn.n = number_or(spawn, "n", ds.n);
    s.spawn.e = number_or(spawn, "e", ds.e);
    s.spawn.agl_m = number_or(spawn, "agl_m", ds.agl_m);
    s.spawn.yaw_deg = number_or(spawn, "yaw_deg", ds.yaw_deg);
    const json& chunks = member(obj, "chunks");
    const Session::Chunks dc;
    s.chunks.size_m = number_or(chunks, "size_m", dc.size_m);
    s.chunks.far_size_m = number_or(chunks, "far_size_m", dc.far_size_m);
    // Zero is refused as well as negative sizes. Written as a negated comparison, the test would
    // also catch NaN.
    if (!(s.chunks.size_m > 0.0) || !(s.chunks.far_size_m > 0.0))
        fail(ErrorCode::bad_message, "chunk sizes must be positive");
    for (const json& c : list_of(obj, "credits")) {
        Credit credit;
        // A credit needs its text, while layer and license may be missing and then read as empty.
        credit.layer = string_or(c, "layer", "");
        credit.text = need_string(c, "text");
        credit.license = string_or(c, "license", "");
        s.credits.push_back(std::move(credit));
    }
    return s;
}

}  // namespace

// The protocol name is checked before the version, since a version number means nothing under
// another protocol. The remaining fields are read only after both have passed.
Hello read_hello(const json& body) {
    Hello h;
    if (need_string(body, "protocol") != kProtocol)
        fail(ErrorCode::unsupported_version, "protocol is not zembrat/world");
    // Kept in 64 bits until the range is checked, so a value such as 2^32 + 1 cannot be cut down
    // to 1 and accepted.
    const std::uint64_t version = unsigned_value(member(body, "version"), "version");
    if (version != 1 && version != 2)
        fail(ErrorCode::unsupported_version, "version " + std::to_string(version) + ", this host speaks 1…2");
    h.version = static_cast<std::uint32_t>(version);
    // Tested by presence and not by null, so a "physics" key with a null value still goes to
    // need_string and does not count as absent.
    if (body.contains("physics")) h.physics = parse_physics_mode(need_string(body, "physics"));
    h.name = string_or(body, "name", "participant");
    for (const json& r : list_of(body, "roles")) {
        if (!r.is_string()) fail(ErrorCode::bad_message, "role is not a string");
        // The reference is valid because r was just found to be a string; get_ref throws on
        // another type.
        const std::string& name = r.get_ref<const std::string&>();
        const std::optional<Role> role = role_from_name(name);
        // One unknown role fails the whole hello. Known ones keep their order, and duplicates are
        // not removed.
        if (!role) fail(ErrorCode::bad_message, "unknown role " + name);
        h.roles.push_back(*role);
    }
    return h;
}

json write_hello(const Hello& hello) {
    json roles = json::array();
    for (const Role r : hello.roles) roles.push_back(role_name(r));
    json out = {{"type", "hello"},
                {"protocol", kProtocol},
                {"version", hello.version},
                {"name", hello.name},
                {"roles", std::move(roles)}};
    // Owner mode is expressed by leaving the key out; read_hello then keeps the default of Hello.
    if (hello.physics != PhysicsMode::owner) out["physics"] = physics_mode_name(hello.physics);
    return out;
}

json write_welcome(const Welcome& welcome, std::optional<std::uint64_t> re) {
    const Limits& l = welcome.limits;
    json out = {{"type", "welcome"},
                {"participant", welcome.participant},
                {"session", session_json(welcome.session)},
                {"limits",
                 {{"max_entities", l.max_entities},
                  {"max_message_bytes", l.max_message_bytes},
                  {"max_joints", l.max_joints},
                  {"max_cameras", l.max_cameras},
                  {"max_pose_rate_hz", l.max_pose_rate_hz}}}};
    // The key "re" appears only when the caller passes a number.
    if (re) out["re"] = *re;
    return out;
}

Welcome read_welcome(const json& body) {
    Welcome w;
    w.participant = unsigned_value(member(body, "participant"), "participant");
    const json& session = member(body, "session");
    // The session must be an object, whereas "limits" below may be absent or of another type and
    // then keeps its defaults.
    if (!session.is_object()) fail(ErrorCode::bad_message, "missing session");
    w.session = read_session(session);
    if (const json& limits = member(body, "limits"); limits.is_object()) {
        const Limits d;
        w.limits.max_entities = whole_limit(limits, "max_entities", d.max_entities);
        w.limits.max_message_bytes = whole_limit(limits, "max_message_bytes", d.max_message_bytes);
        w.limits.max_joints = whole_limit(limits, "max_joints", d.max_joints);
        w.limits.max_cameras = whole_limit(limits, "max_cameras", d.max_cameras);
        // The rate skips whole_limit, so it is neither truncated nor pinned to the 32-bit range
        // here.
        w.limits.max_pose_rate_hz = number_or(limits, "max_pose_rate_hz", d.max_pose_rate_hz);
    }
    return w;
}

}  // namespace kvo::wp
