/*
 * Tests the pose frame reader and writer as a pair, on bytes made outside the library and on
 * frames damaged at known offsets. Most cases start from one well-formed frame built by the
 * writer, spoil a single field in place, and compare the reader's result or fault as one line of
 * text. The allocation test relies on the replaced operator new below: it clears the recorded
 * maximum, turns counting on around a single read, and turns it off before checking. Since the
 * offsets are written out as numbers, a change to the frame layout has to be followed here by
 * hand.
 */
#include "wire/pose_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "testing/test_support.hpp"
#include "wire/protocol_fixture.hpp"

// A counting allocator for the whole test program: every operator new goes
// to malloc, and while `g_counting` is set on a thread the largest request it
// makes is kept, so a test can show that a reader sized nothing by a count
// that the bytes do not back.
namespace {
// Both are per thread, so allocations made by another thread while a test is counting do not
// disturb its maximum.
thread_local bool g_counting = false;
thread_local std::size_t g_largest = 0;

void* counted_alloc(std::size_t n) {
    if (g_counting && n > g_largest) g_largest = n;
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // must give a non-null pointer even for size zero. Asking for one byte avoids that.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
// The nothrow form reports failure as null, so the bad_alloc thrown by counted_alloc has to be
// caught before it reaches the noexcept boundary, where it would terminate the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Each delete form below has to end in free, because the matching new took its memory from malloc.
// Leaving one to the standard library could mix two allocators.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace kvo::wp;
using kvo::Vec3;
using Bytes = std::vector<std::uint8_t>;
using wiretest::outcome;

// Reduces a read to the entity count or the fault text. Exceptions are caught inside outcome, so
// control comes back to the caller even when the frame is refused.
std::string read_outcome(const Bytes& b, const Limits& limits = {}) {
    return outcome([&] { return std::to_string(read_pose_frame(b, limits).entities.size()) + " entities"; });
}

Bytes from_hex(const std::string& hex) {
    Bytes b;
    // Takes two digits at a time, so "5a4d" gives 0x5a and 0x4d. The bound i + 1 leaves out a
    // single character at the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

EntityPose pose_of(std::uint32_t id, Vec3 pos, Quat quat) {
    EntityPose e;
    e.id = id;
    e.pose = {pos, quat};
    return e;
}

// Frames packed by Python's struct module, one per line, and the records
// they must read to.
TEST(PoseFrame, GoldenFramesFromPython) {
    const char* program = R"PY(
import struct
def head(n, t): return b"ZMWP" + struct.pack("<HHd", 1, n, t)
def rec(i, flags, pos, q, vel=(), rate=(), joints=()):
    b = struct.pack("<IHH", i, flags, len(joints)) + struct.pack("<3d", *pos) + struct.pack("<4f", *q)
    if vel: b += struct.pack("<3f", *vel)
    if rate: b += struct.pack("<3f", *rate)
    return b + struct.pack("<%df" % len(joints), *joints)
frames = [
    head(0, 12.5),
    head(1, -3.0) + rec(7, 0, (1.5, -2.0, 3000.0), (1, 0, 0, 0)),
    head(1, 0.0) + rec(8, 1, (0, 0, 0), (0.5, 0.5, 0.5, 0.5), vel=(1, 2, 3)),
    head(1, 0.0) + rec(9, 2, (0, 0, 0), (0, 1, 0, 0), rate=(0.5, 0, -0.5)),
    head(2, 99.0) + rec(4294967295, 3, (-1e6, 2e6, -0.25), (0.6, 0.8, 0, 0), vel=(-1, 0, 0), rate=(0, 0, 4),
                        joints=(0.25, -1.5, 3.0)) + rec(1, 0, (0, 0, 0), (1, 0, 0, 0), joints=(7.0, 8.0)),
]
for f in frames: print(f.hex())
)PY";
    const auto r = zwtest::run_python(program);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Bytes> frames;
    // Cuts the output into lines. print ends each one with a newline, so find succeeds every time
    // and pos lands on the start of the next line or on the end of the output.
    for (std::size_t pos = 0; pos < r.out.size();) {
        const std::size_t end = r.out.find('\n', pos);
        frames.push_back(from_hex(r.out.substr(pos, end - pos)));
        pos = end + 1;
    }
    // Stops the test here if the count is off, because the loop below indexes expected by the
    // position in frames.
    ASSERT_EQ(frames.size(), 5u);

    std::vector<PoseFrame> expected(5);
    expected[0].time = 12.5;
    expected[1].time = -3.0;
    expected[1].entities = {pose_of(7, {1.5, -2.0, 3000.0}, {1, 0, 0, 0})};
    expected[2].entities = {pose_of(8, {0, 0, 0}, {0.5, 0.5, 0.5, 0.5})};
    expected[2].entities[0].velocity = {1, 2, 3};
    expected[2].entities[0].has_velocity = true;
    expected[3].entities = {pose_of(9, {0, 0, 0}, {0, 1, 0, 0})};
    expected[3].entities[0].rate = {0.5f, 0, -0.5f};
    expected[3].entities[0].has_rate = true;
    expected[4].time = 99.0;
    // The quaternion travels as f32: 0.6 and 0.8 come back rounded.
    EntityPose both = pose_of(4294967295u, {-1e6, 2e6, -0.25}, {double(0.6f), double(0.8f), 0, 0});
    both.velocity = {-1, 0, 0};
    both.has_velocity = true;
    both.rate = {0, 0, 4};
    both.has_rate = true;
    both.joints = {0.25f, -1.5f, 3.0f};
    EntityPose jointed = pose_of(1, {0, 0, 0}, {1, 0, 0, 0});
    jointed.joints = {7, 8};
    expected[4].entities = {both, jointed};

    EXPECT_EQ(frames[0].size(), 16u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const PoseFrame read = read_pose_frame(frames[i], Limits{});
        EXPECT_EQ(read, expected[i]);
        // Writing back must give Python's exact bytes, which also pins down the flags and joint
        // count that the writer derives from the record. It can hold because the values read are
        // already f32 where the wire is f32.
        EXPECT_EQ(write_pose_frame(read), frames[i]);
    }

    // Writing a frame whose quaternion is not an f32 value rounds it.
    PoseFrame f;
    f.entities = {pose_of(3, {0, 0, 0}, {0.6, 0.8, 0, 0})};
    EXPECT_EQ(write_pose_frame(f), write_pose_frame(PoseFrame{0.0, {pose_of(3, {0, 0, 0}, {double(0.6f), double(0.8f), 0, 0})}}));
}

// A well-formed frame of two records with flags 3 and joint values.
Bytes sample_frame() {
    PoseFrame f;
    f.time = 5;
    EntityPose a = pose_of(11, {1, 2, 3}, {1, 0, 0, 0});
    // Sets both optional blocks, which puts 24 bytes between the quaternion and the joint values.
    // The second record has neither, so the reader has to cope with records of different length.
    a.has_velocity = a.has_rate = true;
    a.velocity = {1, 1, 1};
    a.rate = {2, 2, 2};
    a.joints = {1, 2, 3, 4};
    f.entities = {a, pose_of(12, {4, 5, 6}, {0, 0, 0, 1})};
    return write_pose_frame(f);
}

TEST(PoseFrame, EveryPrefixIsCutShortAndOneByteMoreIsExtra) {
    const Bytes frame = sample_frame();
    // A head of 16 bytes, a first record of 48 fixed bytes, 24 for velocity and rate and 16 for
    // four joints, then a plain record of 48: 152 in total.
    ASSERT_EQ(frame.size(), 16u + (48 + 24 + 16) + 48);
    EXPECT_EQ(read_outcome(frame), "ok 2 entities");
    // Covers cuts that fall on a record border too. At n = 104 the first record is complete, but
    // the head still promises two, so the frame must count as cut short.
    for (std::size_t n = 0; n < frame.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(read_outcome(Bytes(frame.begin(), frame.begin() + n)), "bad_message: pose frame is cut short");
    }
    Bytes longer = frame;
    longer.push_back(0);
    EXPECT_EQ(read_outcome(longer), "bad_message: extra bytes after the pose frame");
}

// Offsets of the first record's fields in sample_frame().
constexpr std::size_t kRec = 16;

// Overwrites an integer field of the sample frame; `at` counts from the start of the frame, not of
// the record. Just widths 2 and 4 write anything, and width 2 keeps the low 16 bits of the value.
Bytes changed(std::size_t at, std::uint32_t value, int width) {
    Bytes b = sample_frame();
    if (width == 2) kvo::le::set_u16(&b[at], static_cast<std::uint16_t>(value));
    if (width == 4) kvo::le::set_u32(&b[at], value);
    return b;
}

// Replaces four bytes in place, so the length, flags and counts still agree and the value is the
// one thing the reader can object to.
Bytes with_f32(std::size_t at, float v) {
    Bytes b = sample_frame();
    kvo::le::set_f32(&b[at], v);
    return b;
}

Bytes with_f64(std::size_t at, double v) {
    Bytes b = sample_frame();
    kvo::le::set_f64(&b[at], v);
    return b;
}

// One single-record frame whose quaternion is [w, 0, 0, 0].
Bytes with_w(float w) {
    PoseFrame f;
    f.entities = {pose_of(1, {0, 0, 0}, {w, 0, 0, 0})};
    return write_pose_frame(f);
}

TEST(PoseFrame, ReaderFaults) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The sample's first record has four joint values, so these two limits sit exactly at its
    // count and one below it.
    Limits four;
    four.max_joints = 4;
    Limits three;
    three.max_joints = 3;
    Bytes magic = sample_frame();
    magic[3] = 'C';
    struct Case {
        const char* name;
        Bytes bytes;
        Limits limits;
        const char* expected;
    };
    // Offsets past kRec follow the record: flags at 4, joint count at 6, position from 8,
    // quaternion from 32, velocity from 48, rate from 60, joints from 72. So kRec + 84 is the
    // fourth joint, 72 + 3 * 4. The "flags before J" row breaks two rules at once and fixes which
    // fault is reported. The length rows place the tolerance around 1 between 0.0009 and 0.0011.
    const Case cases[] = {
        {"empty", {}, {}, "bad_message: pose frame is cut short"},
        {"wrong magic", magic, {}, "bad_message: not a pose frame (magic)"},
        {"magic then cut in the version", {'Z', 'M', 'W', 'P', 1}, {}, "bad_message: pose frame is cut short"},
        {"version 2", changed(4, 2, 2), {}, "unsupported_version: pose frame version 2"},
        {"time NaN", with_f64(8, std::nan("")), {}, "bad_pose: frame time is not finite"},
        {"flags 4", changed(kRec + 4, 4, 2), {}, "bad_message: unknown pose flags"},
        {"J at the limit", sample_frame(), four, "ok 2 entities"},
        {"J above the limit", sample_frame(), three, "limit: pose with 4 joint values"},
        {"flags before J", changed(kRec + 4, 8, 2), three, "bad_message: unknown pose flags"},
        {"position infinite", with_f64(kRec + 16, HUGE_VAL), {}, "bad_pose: position is not finite"},
        {"quaternion NaN", with_f32(kRec + 36, nan), {}, "bad_pose: quaternion is not finite"},
        {"quaternion infinite", with_f32(kRec + 32, inf), {}, "bad_pose: quaternion is not finite"},
        {"length 1.0009", with_w(1.0009f), {}, "ok 1 entities"},
        {"length 0.9991", with_w(0.9991f), {}, "ok 1 entities"},
        {"length 1.0011", with_w(1.0011f), {}, "bad_pose: quaternion is not unit length"},
        {"length 0", with_w(0.0f), {}, "bad_pose: quaternion is not unit length"},
        {"velocity NaN", with_f32(kRec + 52, nan), {}, "bad_pose: velocity or rate is not finite"},
        {"rate infinite", with_f32(kRec + 60, -inf), {}, "bad_pose: velocity or rate is not finite"},
        {"joint NaN", with_f32(kRec + 84, nan), {}, "bad_pose: joint value is not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_outcome(c.bytes, c.limits), c.expected);
    }
}

TEST(PoseFrame, CountsAllocateNothingTheBytesDoNotHold) {
    // A head that claims 65535 entities and nothing behind it.
    Bytes head = write_pose_frame(PoseFrame{});
    kvo::le::set_u16(&head[6], 65535);
    // One record that claims 65535 joint values and carries none.
    PoseFrame one;
    one.entities = {pose_of(1, {0, 0, 0}, {1, 0, 0, 0})};
    Bytes record = write_pose_frame(one);
    kvo::le::set_u16(&record[kRec + 6], 65535);
    Limits many;
    // Raised to the claimed count, since a lower limit could refuse the record for its joint count
    // before the missing bytes are noticed.
    many.max_joints = 65535;

    for (const Bytes* b : {&head, &record}) {
        // The maximum is cleared before counting starts and counting ends before the expectations
        // run, so gtest's own allocations stay out of the figure.
        g_largest = 0;
        g_counting = true;
        const std::string got = read_outcome(*b, many);
        g_counting = false;
        EXPECT_EQ(got, "bad_message: pose frame is cut short");
        // A frame of 65535 records or 65535 floats would be megabytes or
        // 256 KiB; what is left is the fault text and one record.
        EXPECT_LT(g_largest, 1024u);
    }

    // The counter does see the reader's allocations: a frame that really
    // holds 1000 records reserves room for all of them at once.
    PoseFrame full;
    full.entities.assign(1000, pose_of(1, {0, 0, 0}, {1, 0, 0, 0}));
    const Bytes bytes = write_pose_frame(full);
    g_largest = 0;
    g_counting = true;
    const std::string got = read_outcome(bytes);
    g_counting = false;
    EXPECT_EQ(got, "ok 1000 entities");
    EXPECT_GE(g_largest, 1000 * sizeof(EntityPose));
}

TEST(PoseFrame, WriterLimits) {
    PoseFrame big;
    big.entities.resize(65535);
    // The frame is read back below, and the reader refuses a quaternion that is not unit length.
    for (auto& e : big.entities) e.pose.quat = {1, 0, 0, 0};
    const Bytes bytes = write_pose_frame(big);
    EXPECT_EQ(bytes.size(), 16u + 48u * 65535u);
    EXPECT_EQ(read_pose_frame(bytes, Limits{}).entities.size(), 65535u);
    // The count travels as a u16, whose largest value is 65535. One entity more would wrap to 0,
    // so the writer has to refuse it.
    big.entities.emplace_back();
    EXPECT_EQ(outcome([&] { return std::to_string(write_pose_frame(big).size()); }),
              "limit: more than 65535 entities in one pose frame");

    PoseFrame joints;
    joints.entities.resize(2);
    // The excess sits in the second entity, so a check of the first one alone would not pass.
    // 65536 is again one past what the u16 count can hold.
    joints.entities[1].joints.resize(65536);
    EXPECT_EQ(outcome([&] { return std::to_string(write_pose_frame(joints).size()); }), "limit: too many joint values");

    // The writer checks no value: a quaternion past the f32 range becomes an
    // infinity (which the reader then refuses), never undefined behaviour.
    PoseFrame huge;
    // As a double, 3.4028235e38 lies slightly above the largest f32 but closer to it than to the
    // next step, so it rounds to that maximum and not to infinity.
    huge.entities = {pose_of(1, {0, 0, 0}, {1e300, -1e300, 3.4028235e38, 0})};
    const Bytes h = write_pose_frame(huge);
    EXPECT_EQ(kvo::le::get_f32(&h[kRec + 32]), std::numeric_limits<float>::infinity());
    EXPECT_EQ(kvo::le::get_f32(&h[kRec + 36]), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(kvo::le::get_f32(&h[kRec + 40]), std::numeric_limits<float>::max());
    // The infinite components also spoil the length, so this shows that finiteness is reported
    // ahead of unit length.
    EXPECT_EQ(read_outcome(h), "bad_pose: quaternion is not finite");
}

}  // namespace
