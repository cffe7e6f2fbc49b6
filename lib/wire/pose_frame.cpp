/*
 * Turns a PoseFrame into packed little-endian bytes and back. Reading moves one ByteCursor forward
 * through the head and the records, so the order of the reads is the layout, and the first fault
 * ends it by exception. Writing measures every record, allocates the message once and then fills
 * it through a raw pointer, so measuring and filling must agree byte for byte. The reader checks
 * values as well as structure, while the writer checks counts alone and can therefore emit a frame
 * that the reader refuses.
 */
#include "wire/pose_frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "util/bytes.hpp"
#include "wire/protocol_cursor.hpp"

namespace kvo::wp {

namespace {

constexpr std::uint8_t kMagic[4] = {'Z', 'M', 'W', 'P'};
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kHeadBytes = 16;
// 8 bytes of id, flags and joint count, 24 of position and 16 of quaternion.
constexpr std::size_t kRecordBytes = 48;  // a record without velocity, rate or joints
constexpr std::uint16_t kHasVelocity = 1;
constexpr std::uint16_t kHasRate = 2;

float finite_f32(ByteCursor& in, const char* fault) {
    const float v = in.read_f32();
    if (!std::isfinite(v)) fail(ErrorCode::bad_pose, fault);
    return v;
}

void read_vec3f(ByteCursor& in, std::array<float, 3>& out) {
    for (float& v : out) v = finite_f32(in, "velocity or rate is not finite");
}

EntityPose read_record(ByteCursor& in, const Limits& limits) {
    EntityPose e;
    e.id = in.read_u32();
    const std::uint16_t flags = in.read_u16();
    const std::uint16_t joints = in.read_u16();
    // Two flag bits are defined, so 3 is the highest legal value; a new flag needs this bound
    // raised too.
    if (flags > 3) fail(ErrorCode::bad_message, "unknown pose flags");
    if (joints > limits.max_joints) fail(ErrorCode::limit, "pose with " + std::to_string(joints) + " joint values");
    for (double* v : {&e.pose.pos.x, &e.pose.pos.y, &e.pose.pos.z}) {
        *v = in.read_f64();
        if (!std::isfinite(*v)) fail(ErrorCode::bad_pose, "position is not finite");
    }
    for (double& v : e.pose.quat) v = finite_f32(in, "quaternion is not finite");
    const Quat& q = e.pose.quat;
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // The components had to be proved finite first, because a NaN length would compare false here
    // and pass. For example (1, 0.04, 0, 0) has length about 1.0008 and is taken, while (1, 0.05,
    // 0, 0) has about 1.00125 and is refused.
    if (std::fabs(len - 1.0) > 0.001) fail(ErrorCode::bad_pose, "quaternion is not unit length");
    if (flags & kHasVelocity) {
        read_vec3f(in, e.velocity);
        e.has_velocity = true;
    }
    if (flags & kHasRate) {
        read_vec3f(in, e.rate);
        e.has_rate = true;
    }
    // Never more room than the values that can still be in the message.
    e.joints.reserve(std::min<std::size_t>(joints, in.remaining() / 4));
    for (std::uint16_t i = 0; i < joints; ++i) e.joints.push_back(finite_f32(in, "joint value is not finite"));
    return e;
}

// Round to nearest as IEEE does: a finite value past the f32 range becomes
// the largest float or an infinity by the same rule, without the plain cast,
// which is undefined in C++ for such a value.
float narrow(double v) {
    constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and the next power
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The halfway value itself goes to infinity, since a tie rounds to even, hence >= and not >.
    // So 3.5e38 gives infinity, and NaN fails all four comparisons and reaches the cast.
    if (v >= kOverflow) return kInf;
    if (v <= -kOverflow) return -kInf;
    if (v > kMax) return kMax;
    if (v < -kMax) return -kMax;
    return static_cast<float>(v);
}

// Must match what write_pose_frame puts down for the record, or its pointer leaves the buffer.
// With velocity, no rate and two joints: 48 + 12 + 8 = 68.
std::size_t record_bytes(const EntityPose& e) {
    return kRecordBytes + (e.has_velocity ? 12 : 0) + (e.has_rate ? 12 : 0) + 4 * e.joints.size();
}

std::uint8_t* put_vec3f(std::uint8_t* p, const std::array<float, 3>& v) {
    for (const float f : v) {
        le::set_f32(p, f);
        p += 4;
    }
    return p;
}

}  // namespace

PoseFrame read_pose_frame(std::span<const std::uint8_t> bytes, const Limits& limits) {
    ByteCursor in(bytes, "pose frame");
    if (std::memcmp(in.take(4).data(), kMagic, 4) != 0) fail(ErrorCode::bad_message, "not a pose frame (magic)");
    const std::uint16_t version = in.read_u16();
    if (version != kVersion) fail(ErrorCode::unsupported_version, "pose frame version " + std::to_string(version));
    const std::uint16_t count = in.read_u16();
    PoseFrame frame;
    frame.time = in.read_f64();
    if (!std::isfinite(frame.time)) fail(ErrorCode::bad_pose, "frame time is not finite");
    // The count is the sender's word: reserve only what the bytes can hold.
    frame.entities.reserve(std::min<std::size_t>(count, in.remaining() / kRecordBytes));
    // Records have no length field; each one starts where the previous one's joints ended, so they
    // can only be read in order.
    for (std::uint16_t i = 0; i < count; ++i) frame.entities.push_back(read_record(in, limits));
    if (!in.at_end()) fail(ErrorCode::bad_message, "extra bytes after the pose frame");
    return frame;
}

bool try_read_pose_frame(std::span<const std::uint8_t> bytes, PoseFrame* frame) {
    try {
        // Decoding into a local keeps a fault halfway through from touching the caller's frame.
        PoseFrame decoded = read_pose_frame(bytes, Limits{});
        *frame = std::move(decoded);
        return true;
    } catch (...) {
        // Every fault of the decoder, allocation included, is just "not a frame" here.
        return false;
    }
}

std::vector<std::uint8_t> write_pose_frame(const PoseFrame& frame) {
    // Both counts are checked before anything is written, because the casts to u16 below would
    // wrap: 65536 would go out as 0.
    if (frame.entities.size() > 65535) fail(ErrorCode::limit, "more than 65535 entities in one pose frame");
    std::size_t size = kHeadBytes;
    for (const EntityPose& e : frame.entities) {
        if (e.joints.size() > 65535) fail(ErrorCode::limit, "too many joint values");
        size += record_bytes(e);
    }
    std::vector<std::uint8_t> out(size);
    std::uint8_t* p = out.data();
    std::memcpy(p, kMagic, 4);
    le::set_u16(p + 4, kVersion);
    le::set_u16(p + 6, static_cast<std::uint16_t>(frame.entities.size()));
    le::set_f64(p + 8, frame.time);
    p += kHeadBytes;
    for (const EntityPose& e : frame.entities) {
        le::set_u32(p, e.id);
        // The flags alone decide whether the vectors travel: a non-zero velocity with has_velocity
        // false is dropped and reads back as zero.
        le::set_u16(p + 4, static_cast<std::uint16_t>((e.has_velocity ? kHasVelocity : 0) | (e.has_rate ? kHasRate : 0)));
        le::set_u16(p + 6, static_cast<std::uint16_t>(e.joints.size()));
        p += 8;
        for (const double v : {e.pose.pos.x, e.pose.pos.y, e.pose.pos.z}) {
            le::set_f64(p, v);
            p += 8;
        }
        for (const double v : e.pose.quat) {
            // The pose holds doubles but the quaternion is sent as f32, so a round trip may change
            // its low digits; the position keeps its full precision.
            le::set_f32(p, narrow(v));
            p += 4;
        }
        // Velocity, rate, joints: the same order as in read_record, which has only the flags to
        // tell the two vectors apart.
        if (e.has_velocity) p = put_vec3f(p, e.velocity);
        if (e.has_rate) p = put_vec3f(p, e.rate);
        for (const float v : e.joints) {
            le::set_f32(p, v);
            p += 4;
        }
    }
    return out;
}

}  // namespace kvo::wp
