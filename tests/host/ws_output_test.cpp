#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/ws_frame.hpp"
#include "host/ws_output.hpp"

namespace {

using kvo::world_host::WsBytesRef;
using kvo::world_host::WsOutQueue;

std::string header(std::size_t size) {
    std::string h;
    kvo::world_host::ws_put_header(h, kvo::world_host::ws_op::binary, size, false);
    return h;
}

std::string frame(const std::string& payload) { return header(payload.size()) + payload; }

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

// A split frame: its header ends a span of the queue's own bytes, its
// payload is the caller's buffer. The stream of one whole frame, then the
// split one, then a frame of the queue's own, laid out two ways: the header
// alone in its span after a shared frame, or after the first frame in the
// same span of own bytes.
struct SplitLayout {
    std::shared_ptr<const std::string> payload = std::make_shared<const std::string>(std::string(300, 'p') + "end");
    std::string all = frame("one") + frame(*payload) + frame("later");
    std::size_t one = 5, head = one + 4, later = head + payload->size();
    WsBytesRef shared{frame("one")};

    void fill(WsOutQueue& q, bool header_alone) const {
        if (header_alone) {
            q.push(shared, 0, one);
            q.push_split(header(payload->size()), 0, WsBytesRef(payload));
        } else {
            q.push_split(frame("one") + header(payload->size()), 0, WsBytesRef(payload));
        }
        q.push(frame("later"), 0);
    }
};

TEST(WsOutQueue, SplitFramesGoInOrderFromBothSpans) {
    const SplitLayout l;
    for (const bool alone : {false, true}) {
        for (const std::size_t step : {1u, 3u, 9u, 1000u}) {
            SCOPED_TRACE(std::to_string(step) + (alone ? " header alone" : " header after a frame"));
            WsOutQueue q;
            l.fill(q, alone);
            EXPECT_EQ(q.bytes(), l.all.size());
            EXPECT_EQ(drain(q, step), l.all);
        }
    }
    // Superseding takes out shared frames only, never a caller's payload.
    WsOutQueue q;
    const WsBytesRef payload(l.payload);
    q.push_split(header(l.payload->size()), 0, payload);
    EXPECT_FALSE(q.cut(payload, 0, l.payload->size()));
    EXPECT_EQ(q.bytes(), 4 + l.payload->size());
}

TEST(WsOutQueue, KeepsTheWholeRestOfASplitFrameBegun) {
    const SplitLayout l;
    const std::size_t one = l.one, head = l.head, later = l.later;
    const struct {
        const char* name;
        std::size_t sent;
        std::string left;
    } cases[] = {
        {"nothing sent", 0, ""},
        {"inside the whole frame before it", 2, l.all.substr(2, one - 2)},
        {"at its header", one, ""},
        {"its header part-sent", one + 1, l.all.substr(one + 1, later - one - 1)},
        {"its header sent", head, l.all.substr(head, later - head)},
        {"its payload part-sent", head + 100, l.all.substr(head + 100, later - head - 100)},
        {"its last byte left", later - 1, l.all.substr(later - 1, 1)},
        {"after it", later, ""},
        {"inside the frame after it", later + 3, l.all.substr(later + 3)},
    };
    for (const bool alone : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (alone ? ", header alone" : ", header after a frame"));
            WsOutQueue q;
            l.fill(q, alone);
            q.consume(c.sent);
            q.keep_frame_in_progress();
            EXPECT_EQ(q.bytes(), c.left.size());
            EXPECT_EQ(drain(q, 7), c.left);
        }
    }
}

TEST(WsOutQueue, CallersBytesCountUnsentAndLiveWhileQueued) {
    // The caller's buffer is larger than its bytes: the queue counts only
    // the unsent bytes of it, not its capacity.
    std::string big(100000, 'b');
    big.reserve(1u << 20);
    auto payload = std::make_shared<const std::string>(std::move(big));
    const std::weak_ptr<const std::string> alive = payload;
    WsOutQueue q;
    const std::uint64_t empty = q.own_footprint();
    const std::string head = header(payload->size());
    q.push_split(head, 0, WsBytesRef(std::move(payload)));
    EXPECT_FALSE(alive.expired());  // the queue holds the last reference
    const std::uint64_t queued = q.own_footprint();
    EXPECT_GE(queued, empty + 100000);
    EXPECT_LT(queued, empty + 100000 + 4096);
    q.consume(10 + 1000);  // the header and the front of the payload
    const std::uint64_t later = q.own_footprint();
    q.consume(500);
    EXPECT_EQ(later - q.own_footprint(), 500u);
    EXPECT_FALSE(alive.expired());
    q.keep_frame_in_progress();  // begun: all of its rest stays
    EXPECT_EQ(q.bytes(), 100000u - 1500u);
    EXPECT_EQ(q.own_footprint() - q.bytes(), later - (100000u - 1000u));
    EXPECT_EQ(drain(q, 4096), std::string(100000 - 1500, 'b'));
    EXPECT_TRUE(alive.expired());  // let go once sent
    EXPECT_LT(q.own_footprint(), 4096u);

    // Dropped unsent, it is let go too.
    auto other = std::make_shared<const std::string>(40000, 'o');
    const std::weak_ptr<const std::string> gone = other;
    q.push_split(header(40000), 0, WsBytesRef(std::move(other)));
    q.keep_frame_in_progress();
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(gone.expired());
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
