/*
 * Checks the JSON handshake in both directions: hello and welcome values are written to JSON and
 * read back, and tables of altered bodies go through the readers. A table case ends as one line of
 * text, because outcome() turns a good read into "ok ..." and a failure into "code: message", so
 * both kinds share one comparison. The hello table holds complete JSON bodies, while the welcome
 * table starts from one sample message and changes a single member by JSON pointer. The tables
 * also pin the defaults, the clamping of limits and which of two faults is reported.
 */
#include "wire/hello.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "wire/protocol_fixture.hpp"

namespace {

using kvo::wp::Hello;
using kvo::wp::PhysicsMode;
using kvo::wp::Role;
using kvo::wp::Welcome;
using wiretest::J;
using wiretest::json;
using wiretest::outcome;

// Puts the four fields on one line for the table. A comma follows each role, the last one too, so
// no roles gives "roles=" and two observers give "roles=observer,observer,". Order and repeats
// therefore stay visible. The "ok " in the expected texts is put in front by outcome().
std::string hello_text(const Hello& h) {
    std::string s = "v" + std::to_string(h.version) + " name=" + h.name + " physics=";
    s += kvo::wp::physics_mode_name(h.physics);
    s += " roles=";
    for (const Role r : h.roles) s += std::string(kvo::wp::role_name(r)) + ",";
    return s;
}

TEST(Hello, ReaderTable) {
    struct Case {
        const char* name;
        const char* body;
        const char* expected;
    };
    // A missing or wrongly typed member gives bad_message; a well-formed protocol or version that
    // the host does not speak gives unsupported_version. Protocol is judged before version, so
    // "zembrat/World" with version 9 reports the protocol, and physics is judged before name. Null
    // is not treated alike: a null name falls back to "participant", while a null physics counts
    // as missing. Version 4294967298 is 2^32 + 2 and would pass as 2 if it were cut to 32 bits
    // before the range check.
    const Case cases[] = {
        {"minimal", R"({"protocol":"zembrat/world","version":2})", "ok v2 name=participant physics=owner roles="},
        {"everything", R"({"protocol":"zembrat/world","version":1,"name":"cam","roles":["viewer","physics"],"physics":"server"})",
         "ok v1 name=cam physics=server roles=viewer,physics,"},
        {"repeated role kept", R"({"protocol":"zembrat/world","version":2,"roles":["observer","observer"]})",
         "ok v2 name=participant physics=owner roles=observer,observer,"},
        {"empty name stays empty", R"({"protocol":"zembrat/world","version":2,"name":""})",
         "ok v2 name= physics=owner roles="},
        {"null name", R"({"protocol":"zembrat/world","version":2,"name":null})",
         "ok v2 name=participant physics=owner roles="},
        {"no protocol", R"({"version":2})", "bad_message: missing protocol"},
        {"protocol number", R"({"protocol":1,"version":2})", "bad_message: protocol is not a string"},
        {"other protocol before a bad version", R"({"protocol":"zembrat/World","version":9})",
         "unsupported_version: protocol is not zembrat/world"},
        {"other protocol, good version", R"({"protocol":"zembrat/world2","version":2})",
         "unsupported_version: protocol is not zembrat/world"},
        {"no version", R"({"protocol":"zembrat/world"})", "bad_message: version is not an unsigned integer"},
        {"version 2.0", R"({"protocol":"zembrat/world","version":2.0})",
         "bad_message: version is not an unsigned integer"},
        {"version 0", R"({"protocol":"zembrat/world","version":0})",
         "unsupported_version: version 0, this host speaks 1…2"},
        {"version 3", R"({"protocol":"zembrat/world","version":3})",
         "unsupported_version: version 3, this host speaks 1…2"},
        {"version past 32 bits", R"({"protocol":"zembrat/world","version":4294967298})",
         "unsupported_version: version 4294967298, this host speaks 1…2"},
        {"physics null", R"({"protocol":"zembrat/world","version":2,"physics":null})", "bad_message: missing physics"},
        {"physics capital", R"({"protocol":"zembrat/world","version":2,"physics":"Static"})",
         "bad_message: physics is static, server or owner"},
        {"physics before name", R"({"protocol":"zembrat/world","version":2,"physics":1,"name":2})",
         "bad_message: physics is not a string"},
        {"name number", R"({"protocol":"zembrat/world","version":2,"name":2})", "bad_message: name is not a string"},
        {"roles as one string", R"({"protocol":"zembrat/world","version":2,"roles":"viewer"})",
         "bad_message: roles is not a list"},
        {"number among roles", R"({"protocol":"zembrat/world","version":2,"roles":["viewer",3]})",
         "bad_message: role is not a string"},
        {"unknown role", R"({"protocol":"zembrat/world","version":2,"roles":["Viewer"]})",
         "bad_message: unknown role Viewer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reader is called inside the lambda so that outcome() can turn its failure into text.
        EXPECT_EQ(outcome([&] { return hello_text(kvo::wp::read_hello(J(c.body))); }), c.expected);
    }
}

TEST(Hello, WriteThenRead) {
    Hello h;
    h.name = "über viewer";
    // The repeated observer shows that roles travel as a list: neither the order nor the duplicate
    // may be lost.
    h.roles = {Role::observer, Role::publisher, Role::observer};
    // The lower end of the range the reader accepts, 1 to 2.
    h.version = 1;
    for (const PhysicsMode m : {PhysicsMode::static_, PhysicsMode::server, PhysicsMode::owner}) {
        h.physics = m;
        const json out = kvo::wp::write_hello(h);
        EXPECT_EQ(out["type"], "hello");
        EXPECT_EQ(out["protocol"], "zembrat/world");
        // The owner mode is the default and goes unwritten.
        EXPECT_EQ(out.contains("physics"), m != PhysicsMode::owner);
        // For the owner mode the JSON has no physics member, so equality here also shows that the
        // reader fills in the same default that the writer left out.
        EXPECT_EQ(kvo::wp::read_hello(out), h);
    }
    // An empty role list is still written, as [], unlike the default physics mode.
    EXPECT_EQ(kvo::wp::write_hello(Hello{})["roles"], json::array());
}

// The values differ from the defaults that the reader table shows, for example chunks of 960 and
// 3840 against 1000 and 4000. A member lost in writing or reading therefore shows up as a
// difference instead of being hidden by its default.
Welcome sample_welcome() {
    Welcome w;
    w.participant = 12;
    auto& s = w.session;
    s.id = "s-1700000000000";
    s.origin = {47.5, 8.25, 412.5};
    s.time = 3600.0;
    // The largest 64-bit number, 2^64 - 1. A detour through a signed integer or a double would
    // change it.
    s.world_seed = 18446744073709551615u;
    s.data_version = "dev";
    s.weather = {990.5, -4.0, 7.5, 270.0, 0.3};
    s.spawn = {100.0, -50.0, 3.0, 90.0};
    s.chunks = {960.0, 3840.0};
    // The second credit has text alone, so the round trip also covers empty strings in the other
    // two fields.
    s.credits = {{"heights", "© survey", "CC-BY"}, {"", "roads", ""}};
    s.rate = 2.0;
    s.paused = true;
    w.limits = {500, 1 << 20, 8, 4, 60.0};
    return w;
}

TEST(Welcome, WriteThenRead) {
    const Welcome w = sample_welcome();
    const json out = kvo::wp::write_welcome(w, 41);
    EXPECT_EQ(out["type"], "welcome");
    // The second argument becomes "re". Without it the member is left out, as checked below, and
    // the reader accepts both forms.
    EXPECT_EQ(out["re"], 41);
    EXPECT_EQ(kvo::wp::read_welcome(out), w);
    EXPECT_FALSE(kvo::wp::write_welcome(w).contains("re"));
    // A welcome made of defaults alone must also survive the round trip.
    EXPECT_EQ(kvo::wp::read_welcome(kvo::wp::write_welcome(Welcome{})), Welcome{});
}

// Reads a welcome built from the sample with one change at a JSON pointer
// (a null value removes the member).
std::string read_changed(const std::string& pointer, const json& value) {
    // The sample is written anew on each call, so a change never carries over to the next case.
    json body = kvo::wp::write_welcome(sample_welcome());
    const json::json_pointer p(pointer);
    // Null serves as the mark for removal, so this helper cannot test a member that is present
    // with the value null. Removal goes through the parent: for "/session/credits/1/text" it
    // erases "text" from the second credit.
    if (value.is_null())
        body[p.parent_pointer()].erase(p.back());
    else
        body[p] = value;
    return outcome([&] {
        const Welcome w = kvo::wp::read_welcome(body);
        const auto& s = w.session;
        char text[400];
        // Credits appear by their number alone and the weather by its pressure, so a change to
        // another weather value would not show in this text. The two 64-bit values are cast to
        // match %llu.
        std::snprintf(text, sizeof text,
                      "p=%llu origin=%g,%g,%g time=%g rate=%g paused=%d seed=%llu dv=%s qnh=%g spawn=%g,%g,%g,%g "
                      "chunks=%g,%g credits=%zu limits=%u,%u,%u,%u,%g",
                      static_cast<unsigned long long>(w.participant), s.origin.lat, s.origin.lon, s.origin.alt,
                      s.time, s.rate, int(s.paused), static_cast<unsigned long long>(s.world_seed),
                      s.data_version.c_str(), s.weather.qnh_hpa, s.spawn.n, s.spawn.e, s.spawn.agl_m,
                      s.spawn.yaw_deg, s.chunks.size_m, s.chunks.far_size_m, s.credits.size(),
                      w.limits.max_entities, w.limits.max_message_bytes, w.limits.max_joints, w.limits.max_cameras,
                      w.limits.max_pose_rate_hz);
        return std::string(text);
    });
}

TEST(Welcome, ReaderTable) {
    // The text for the unchanged sample; 1 << 20 bytes prints as 1048576. The longer texts in the
    // table repeat it with one value changed, except for max_joints 8.9, where the result is the
    // same.
    const std::string sample =
        "ok p=12 origin=47.5,8.25,412.5 time=3600 rate=2 paused=1 seed=18446744073709551615 dv=dev qnh=990.5 "
        "spawn=100,-50,3,90 chunks=960,3840 credits=2 limits=500,1048576,8,4,60";
    struct Case {
        const char* name;
        const char* pointer;
        json value;  // null removes the member
        std::string expected;
    };
    // The first row sets the type to the value it already has, which gives the plain sample. An
    // origin, spawn or limits that is not an object falls back to its defaults, but a wrongly
    // typed number inside such an object is an error. A paused that is not a boolean reads as
    // false. Limits take numbers outside their range and fit them in: 8.9 is cut to 8, -5 becomes
    // 0 and 1e12 becomes 4294967295. The participant and the seed are strict: -1 and 1.0 are
    // refused. Chunk sizes are not clamped; 0 and -1 are errors.
    const Case cases[] = {
        {"sample", "/type", "welcome", sample},
        {"no participant", "/participant", nullptr, "bad_message: participant is not an unsigned integer"},
        {"participant -1", "/participant", -1, "bad_message: participant is not an unsigned integer"},
        {"no session", "/session", nullptr, "bad_message: missing session"},
        {"session a number", "/session", 5, "bad_message: missing session"},
        {"no session id", "/session/id", nullptr, "bad_message: missing id"},
        {"session id number", "/session/id", 5, "bad_message: id is not a string"},
        {"origin not an object", "/session/origin", "here",
         "ok p=12 origin=0,0,0 time=3600 rate=2 paused=1 seed=18446744073709551615 dv=dev qnh=990.5 "
         "spawn=100,-50,3,90 chunks=960,3840 credits=2 limits=500,1048576,8,4,60"},
        {"origin lat a string", "/session/origin/lat", "47", "bad_message: lat is not a number"},
        {"paused a string", "/session/paused", "yes",
         "ok p=12 origin=47.5,8.25,412.5 time=3600 rate=2 paused=0 seed=18446744073709551615 dv=dev qnh=990.5 "
         "spawn=100,-50,3,90 chunks=960,3840 credits=2 limits=500,1048576,8,4,60"},
        {"seed float", "/session/world_seed", 1.0, "bad_message: world_seed is not an unsigned integer"},
        {"weather absent", "/session/weather", nullptr,
         "ok p=12 origin=47.5,8.25,412.5 time=3600 rate=2 paused=1 seed=18446744073709551615 dv=dev qnh=1013.25 "
         "spawn=100,-50,3,90 chunks=960,3840 credits=2 limits=500,1048576,8,4,60"},
        {"spawn a list", "/session/spawn", json::array(),
         "ok p=12 origin=47.5,8.25,412.5 time=3600 rate=2 paused=1 seed=18446744073709551615 dv=dev qnh=990.5 "
         "spawn=0,0,2,0 chunks=960,3840 credits=2 limits=500,1048576,8,4,60"},
        {"no chunks", "/session/chunks", nullptr,
         "ok p=12 origin=47.5,8.25,412.5 time=3600 rate=2 paused=1 seed=18446744073709551615 dv=dev qnh=990.5 "
         "spawn=100,-50,3,90 chunks=1000,4000 credits=2 limits=500,1048576,8,4,60"},
        {"chunk size 0", "/session/chunks/size_m", 0, "bad_message: chunk sizes must be positive"},
        {"far chunk size negative", "/session/chunks/far_size_m", -1, "bad_message: chunk sizes must be positive"},
        {"chunks before credits", "/session/credits", 5, "bad_message: credits is not a list"},
        {"credit without text", "/session/credits/1/text", nullptr, "bad_message: missing text"},
        {"credit not an object", "/session/credits/0", 3, "bad_message: missing text"},
        {"no limits", "/limits", nullptr,
         "ok p=12 origin=47.5,8.25,412.5 time=3600 rate=2 paused=1 seed=18446744073709551615 dv=dev qnh=990.5 "
         "spawn=100,-50,3,90 chunks=960,3840 credits=2 limits=10000,4194304,64,16,120"},
        {"limits not an object", "/limits", 7,
         "ok p=12 origin=47.5,8.25,412.5 time=3600 rate=2 paused=1 seed=18446744073709551615 dv=dev qnh=990.5 "
         "spawn=100,-50,3,90 chunks=960,3840 credits=2 limits=10000,4194304,64,16,120"},
        {"max_joints 8.9", "/limits/max_joints", 8.9,
         "ok p=12 origin=47.5,8.25,412.5 time=3600 rate=2 paused=1 seed=18446744073709551615 dv=dev qnh=990.5 "
         "spawn=100,-50,3,90 chunks=960,3840 credits=2 limits=500,1048576,8,4,60"},
        {"max_entities -5", "/limits/max_entities", -5,
         "ok p=12 origin=47.5,8.25,412.5 time=3600 rate=2 paused=1 seed=18446744073709551615 dv=dev qnh=990.5 "
         "spawn=100,-50,3,90 chunks=960,3840 credits=2 limits=0,1048576,8,4,60"},
        {"max_message_bytes 1e12", "/limits/max_message_bytes", 1e12,
         "ok p=12 origin=47.5,8.25,412.5 time=3600 rate=2 paused=1 seed=18446744073709551615 dv=dev qnh=990.5 "
         "spawn=100,-50,3,90 chunks=960,3840 credits=2 limits=500,4294967295,8,4,60"},
        {"max_cameras a string", "/limits/max_cameras", "4", "bad_message: max_cameras is not a number"},
    };
    for (const Case& c : cases) {
        // The rows share one check, so the name is what tells a failing row from the others.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_changed(c.pointer, c.value), c.expected);
    }
}

}  // namespace
