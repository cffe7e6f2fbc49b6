// Pose frames: any fault but a ProtocolError counts as a crash, and a frame
// that reads must write back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wire/pose_frame.hpp"

using namespace kvo::wp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PoseFrame frame;
    try {
        frame = read_pose_frame({data, size}, Limits{});
    } catch (const ProtocolError&) {
        return 0;
    }
    const auto bytes = write_pose_frame(frame);
    if (bytes.size() != size || (size && std::memcmp(bytes.data(), data, size) != 0)) std::abort();
    return 0;
}
