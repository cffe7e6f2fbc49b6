#pragma once
// A read position over the bytes of one binary message (pose frames, world
// chunks). Every read checks that its bytes are there first; a value that is
// not wholly present raises "bad_message" with "<what> is cut short" before
// anything looks at it. Values are little endian.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/bytes.hpp"

namespace kvo::wp {

class ByteCursor {
public:
    // `what` names the message in the cut-short fault ("pose frame", "chunk");
    // it must outlive the cursor.
    ByteCursor(std::span<const std::uint8_t> bytes, std::string_view what) : bytes_(bytes), what_(what) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    bool at_end() const { return pos_ == bytes_.size(); }

    std::uint8_t read_u8() { return *take(1).data(); }
    std::uint16_t read_u16() { return le::get_u16(take(2).data()); }
    std::uint32_t read_u32() { return le::get_u32(take(4).data()); }
    std::uint64_t read_u64() { return le::get_u64(take(8).data()); }
    float read_f32() { return le::get_f32(take(4).data()); }
    double read_f64() { return le::get_f64(take(8).data()); }

    // The next n bytes, as a view into the message.
    std::span<const std::uint8_t> take(std::size_t n) {
        if (n > remaining()) cut_short();
        const auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    [[noreturn]] void cut_short() const;

private:
    std::span<const std::uint8_t> bytes_;
    std::string_view what_;
    std::size_t pos_ = 0;
};

}  // namespace kvo::wp
