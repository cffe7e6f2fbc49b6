// The local pipe and local link, driven from both ends by the test, and the
// participant side's non-throwing pose-frame reader.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/links.hpp"
#include "wire/pose_frame.hpp"

namespace {

using kvo::world_host::LinkMessage;
using kvo::world_host::LocalLink;
using kvo::world_host::LocalPipe;

// Member order matters: the callback counts through this, and link is built from pipe, so wakes
// and pipe come first. Destruction runs in reverse, so wakes is still alive when link closes the
// pipe and causes a last wake.
struct Ends {
    std::atomic<int> wakes{0};
    std::shared_ptr<LocalPipe> pipe = std::make_shared<LocalPipe>([this] { ++wakes; });
    LocalLink link{pipe};
};

TEST(LocalLink, OpenAtOnceClosedForGoodStillHandsOverWhatWasQueued) {
    Ends e;
    EXPECT_EQ(e.link.state(), 1);
    EXPECT_EQ(e.link.peer(), "local");
    ASSERT_TRUE(e.link.send("hello", false));
    ASSERT_TRUE(e.link.send(std::string("\x01\x02", 2), true));
    EXPECT_EQ(e.wakes, 2);

    bool closed = true;
    std::vector<LinkMessage> up = e.pipe->take_from_client(&closed);
    EXPECT_FALSE(closed);
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].data, "hello");
    EXPECT_FALSE(up[0].binary);
    EXPECT_TRUE(up[1].binary);
    EXPECT_TRUE(e.pipe->take_from_client(&closed).empty());

    e.pipe->push_to_client("one", false);
    e.pipe->push_to_client("two", true);
    // The count is payload bytes, not messages: 3 for "one" plus 3 for "two".
    EXPECT_EQ(e.pipe->queued_for_client(), 6u);
    e.link.close();
    // Closing runs the callback once more, on top of the two sends.
    EXPECT_EQ(e.wakes, 3);
    EXPECT_EQ(e.link.state(), 2);
    EXPECT_FALSE(e.link.send("late", false));
    e.pipe->push_to_client("after close", false);  // dropped

    std::uint64_t generation = 0;
    // Closing keeps the two messages queued before it; only the one pushed afterwards is missing.
    const std::vector<LinkMessage> down = e.link.receive(&generation);
    EXPECT_EQ(generation, 1u);
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[0].data, "one");
    EXPECT_EQ(down[1].data, "two");
    EXPECT_TRUE(down[1].binary);
    EXPECT_EQ(e.pipe->queued_for_client(), 0u);
    e.pipe->take_from_client(&closed);
    EXPECT_TRUE(closed);
}

TEST(LocalLink, ClientThatStopsReadingIsCutOffAboveSixteenMebibytes) {
    const std::uint64_t cap = LocalPipe::kClientCap;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> pushes;  // 0: the client takes its messages
        bool open;
        std::size_t waiting;  // messages the client finds
    };
    // The first row ends at exactly cap and stays open. The second reaches cap + 1, which closes
    // the link and discards the backlog, so nothing waits. In the last row the 0 empties the
    // queue, so only the final cap / 2 counts and one message is found.
    const Case cases[] = {
        {"exactly the cap", {cap / 2, cap / 2}, true, 2},
        {"one byte over", {cap / 2, cap / 2, 1}, false, 0},
        {"one message over", {cap + 1}, false, 0},
        {"taking resets the count", {cap / 2, cap / 2, 0, cap / 2}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ends e;
        for (const std::uint64_t n : c.pushes) {
            if (n == 0) {
                e.link.receive(nullptr);
            } else {
                e.pipe->push_to_client(std::string(n, 'x'), true);
            }
        }
        EXPECT_EQ(e.link.state(), c.open ? 1 : 2);
        EXPECT_EQ(e.link.receive(nullptr).size(), c.waiting);
        if (!c.open) {
            EXPECT_EQ(e.pipe->queued_for_client(), 0u);
            EXPECT_FALSE(e.link.send("x", false));
        }
    }
}

TEST(LocalLink, DestructionClosesAndADetachedPipeWakesNobody) {
    Ends e;
    {
        auto link = std::make_unique<LocalLink>(e.pipe);
        ASSERT_TRUE(link->send("x", false));
    }
    EXPECT_TRUE(e.pipe->closed());
    // One wake for the send and one for the close in the destructor.
    EXPECT_EQ(e.wakes, 2);

    Ends d;
    // After detach the link reads as closed, and neither the refused send nor close reaches the
    // callback, so the count stays 0.
    d.pipe->detach();
    EXPECT_EQ(d.link.state(), 2);
    EXPECT_FALSE(d.link.send("x", false));
    d.link.close();
    EXPECT_EQ(d.wakes, 0);
}

TEST(TryReadPoseFrame, AnswersFalseAndLeavesTheFrameOnEveryFault) {
    kvo::wp::PoseFrame good;
    good.time = 12.5;
    kvo::wp::EntityPose pose;
    pose.id = 7;
    pose.pose.pos = {1.0, 2.0, -3.0};
    // 64 joint values are still accepted; the 65-value fault below is this pose plus one. 0.25,
    // like the other numbers here, is exact in binary, so whole frames can be compared for
    // equality.
    pose.joints.assign(64, 0.25f);
    good.entities.push_back(pose);
    const std::vector<std::uint8_t> bytes = kvo::wp::write_pose_frame(good);

    kvo::wp::PoseFrame too_many = good;
    too_many.entities[0].joints.push_back(0.5f);
    std::vector<std::uint8_t> wrong_magic = bytes;
    wrong_magic[0] = 'X';
    std::vector<std::uint8_t> truncated = bytes;
    truncated.pop_back();
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } faults[] = {
        {"wrong magic", wrong_magic},
        {"65 joint values", kvo::wp::write_pose_frame(too_many)},
        {"truncated", truncated},
        {"empty", {}},
    };
    // Differs from both an empty frame and the good one, so a reader that cleared or partly filled
    // its target before failing would be caught.
    kvo::wp::PoseFrame before;
    before.time = 99.0;
    before.entities.resize(2);
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        kvo::wp::PoseFrame frame = before;
        EXPECT_FALSE(kvo::wp::try_read_pose_frame(f.bytes, &frame));
        EXPECT_EQ(frame, before);
    }
    // Success replaces the old content whole: two stale entities go in, one comes out.
    kvo::wp::PoseFrame frame = before;
    ASSERT_TRUE(kvo::wp::try_read_pose_frame(bytes, &frame));
    EXPECT_EQ(frame, good);
}

}  // namespace
