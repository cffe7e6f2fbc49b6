#pragma once
// The binary pose frame "ZMWP" (version 1, little endian): a 16-byte head
// (magic, u16 version, u16 entity count, f64 time) and one record per entity:
// u32 id, u16 flags (bit 0 velocity, bit 1 rate), u16 joint count J, 3 × f64
// position, 4 × f32 quaternion w, x, y, z, then 3 × f32 velocity and 3 × f32
// rate when flagged, and J × f32 joint values: 48 + 12V + 12R + 4J bytes.
//
// The reader raises ProtocolError ("bad_message", "unsupported_version",
// "bad_pose", "limit") and returns no partial frame; it sizes nothing by a
// count before the bytes for it are there. The writer raises only "limit".
// Both are pure and may run on any thread.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/motion.hpp"
#include "wire/protocol.hpp"

namespace kvo::wp {

// One entity's pose; also the body state the physics service reports.
struct EntityPose {
    std::uint32_t id = 0;
    Pose pose;  // the quaternion travels as f32
    std::array<float, 3> velocity{0.0f, 0.0f, 0.0f};  // zero unless has_velocity
    bool has_velocity = false;
    std::array<float, 3> rate{0.0f, 0.0f, 0.0f};  // zero unless has_rate
    bool has_rate = false;
    std::vector<float> joints;  // one value per non-fixed joint of the entity

    bool operator==(const EntityPose&) const = default;
};

struct PoseFrame {
    double time = 0.0;  // session seconds
    std::vector<EntityPose> entities;

    bool operator==(const PoseFrame&) const = default;
};

// Reads a whole binary message; only limits.max_joints is consulted. Values
// must be finite and quaternions within 0.001 of unit length (kept as read).
PoseFrame read_pose_frame(std::span<const std::uint8_t> bytes, const Limits& limits);

// read_pose_frame against the default limits for callers that must not
// throw (a participant's receive loop): true with *frame replaced by the
// decoded frame; false on any fault, with *frame left as it was.
bool try_read_pose_frame(std::span<const std::uint8_t> bytes, PoseFrame* frame);

// Encodes a frame; more than 65535 entities, or more than 65535 joint values
// in one entity, is a "limit" fault. Values are not checked.
std::vector<std::uint8_t> write_pose_frame(const PoseFrame& frame);

}  // namespace kvo::wp
