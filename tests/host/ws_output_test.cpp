#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ws_frame.hpp"
#include "host/ws_output.hpp"

namespace {

using kvo::world_host::WsBytesRef;
using kvo::world_host::WsOutQueue;

std::string frame(const std::string& payload) {
    std::string f;
    kvo::world_host::ws_put_header(f, kvo::world_host::ws_op::binary, payload.size(), false);
    return f + payload;
}

// Everything the queue would send, in order, taken `step` bytes at a time.
std::string drain(WsOutQueue& q, std::size_t step) {
    std::string got;
    while (!q.empty()) {
        iovec v[4];
        std::size_t total = 0;
        const std::size_t n = q.gather(v, 4, step, &total);
        std::size_t taken = 0;
        for (std::size_t i = 0; i < n; ++i) {
            got.append(static_cast<const char*>(v[i].iov_base), v[i].iov_len);
            taken += v[i].iov_len;
        }
        EXPECT_EQ(taken, total);
        q.consume(total);
    }
    return got;
}

TEST(WsOutQueue, SpansOfSharedBuffersKeepTheOrder) {
    WsBytesRef shared(frame("a1") + frame("b22") + frame("c333"));
    const std::size_t a = 4, b = a + 5, c = b + 6;
    WsOutQueue q;
    q.push(shared, 0, a);
    q.push(shared, a, b);  // continues the span: one buffer, one span
    q.push(frame("own"), 0);
    q.push(shared, b, c);
    EXPECT_EQ(q.bytes(), c + 5);
    EXPECT_TRUE(shared.shared());
    for (const std::size_t step : {1u, 3u, 1000u}) {
        SCOPED_TRACE(step);
        WsOutQueue copy;
        copy.push(shared, 0, b);
        copy.push(frame("own"), 0);
        copy.push(shared, b, c);
        EXPECT_EQ(drain(copy, step), frame("a1") + frame("b22") + frame("own") + frame("c333"));
    }
    q.clear();
    EXPECT_FALSE(shared.shared());  // the queues let go of the buffer
}

TEST(WsOutQueue, PartlySentBytesOfTheirOwn) {
    WsOutQueue q;
    q.push(frame("xyz") + frame("w"), 2);  // the header of the first frame is out
    EXPECT_EQ(q.bytes(), 5u + 3u - 2u);
    EXPECT_EQ(drain(q, 2), (frame("xyz") + frame("w")).substr(2));
}

TEST(WsOutQueue, KeepsOnlyTheFrameInProgress) {
    const std::string big(300, 'p');  // 16-bit length form
    const std::string all = frame("one") + frame(big) + frame("three");
    const std::size_t one = 5, two = one + 4 + 300;
    const struct {
        const char* name;
        std::size_t sent;
        std::string left;
    } cases[] = {
        {"nothing sent", 0, ""},
        {"inside the first frame", 2, all.substr(2, one - 2)},
        {"at a boundary", one, ""},
        {"inside the header of the second", one + 1, all.substr(one + 1, two - one - 1)},
        {"inside the second", one + 100, all.substr(one + 100, two - one - 100)},
        {"inside the last", two + 3, all.substr(two + 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsBytesRef shared(all);
        WsOutQueue q;
        q.push(shared, 0, one);
        q.push(shared, one, all.size());
        q.push(frame("later"), 0);
        q.consume(c.sent);
        q.keep_frame_in_progress();
        EXPECT_EQ(q.bytes(), c.left.size());
        EXPECT_EQ(drain(q, 1000), c.left);
    }
}

TEST(WsOutQueue, GatherStopsAtTheBufferCountAndTheByteLimit) {
    WsOutQueue q;
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        const std::string f = frame(std::string(static_cast<std::size_t>(i), 'q'));
        q.push(f, 0);
        expected += f;
    }
    iovec v[3];
    std::size_t total = 0;
    EXPECT_EQ(q.gather(v, 3, 1u << 20, &total), 3u);
    EXPECT_EQ(total, 2u + 3u + 4u);
    EXPECT_EQ(q.gather(v, 3, 4, &total), 2u);
    EXPECT_EQ(total, 4u);
    EXPECT_EQ(drain(q, 7), expected);
}

}  // namespace
