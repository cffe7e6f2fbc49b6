// The client share: what its users' operations change, and two takers competing for its queues.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "native/ZmbClient.hpp"
#include "native/client_share.hpp"
#include "viewer/native/client_fixture.hpp"

namespace {

using zwtest::ClientTest;
using kvo::client_share;

class ClientShareTest : public ClientTest {
protected:
    // Gives the object behind the Variant, so that a test can hand on_text() a message directly,
    // with no connection.
    kvo::ZmbClient* client_of(const godot::Variant& v) {
        return godot::Object::cast_to<kvo::ZmbClient>(engine.object_of(v));
    }
    static void fill_queues() {
        // Puts one item in each of the three queues. The outbox is filled directly because post()
        // drops its text while the share is not remote, and the lock is taken only after the add
        // calls, which leaves them free to take it themselves.
        kvo::ClientShare& s = client_share();
        s.add_chunk_message("{\"type\":\"chunks\"}");
        // The explicit length keeps the final zero byte, at which a plain C string would end.
        s.add_chunk_frame(std::string("ZMWC\x01\x00", 6));
        std::lock_guard lock(s.mutex);
        s.outbox.push_back("{\"type\":\"want\"}");
    }
};

TEST_F(ClientShareTest, PostQueuesOnlyWhileRemote) {
    kvo::ClientShare& s = client_share();
    s.post("{\"type\":\"interest\"}");
    // reset_share() left `remote` false, so the post above was dropped, not held back for a later
    // join.
    EXPECT_TRUE(s.take_outbox().empty());
    s.begin_join(true);
    s.post("a");
    s.post("b");
    EXPECT_EQ(s.take_outbox(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(s.take_outbox().empty());
}

TEST_F(ClientShareTest, RemoteWelcomeReplacesTheSessionAndEmptiesTheQueues) {
    godot::Variant v = make_client();
    kvo::ZmbClient* c = client_of(v);
    client_share().begin_join(true);
    fill_queues();
    c->on_text(zwtest::welcome_message(3, "s-17").dump());
    // The second welcome shows that the fields are replaced and not appended to: the credits must
    // still be two, while the count goes from 0 to 2.
    c->on_text(zwtest::welcome_message(4, "s-18").dump());

    const kvo::ClientShare::Snapshot s = client_share().take_snapshot();
    EXPECT_TRUE(s.remote);
    EXPECT_EQ(s.welcome_count, 2u);
    zwtest::expect_share_welcome(s.welcome, "s-18");
    EXPECT_TRUE(s.chunk_messages.empty());
    EXPECT_TRUE(s.chunk_frames.empty());
    EXPECT_TRUE(client_share().take_outbox().empty());
    engine.free(v);
}

TEST_F(ClientShareTest, InProcessWelcomeReplacesOnlyTheCredits) {
    godot::Variant host = make_host();  // never started: open_local fails but attaches it
    godot::Variant v = make_client();
    EXPECT_EQ(engine.call(v, "open_local", {host}), godot::Variant(false));
    {
        kvo::ClientShare& s = client_share();
        // The block ends this lock before fill_queues() takes the same mutex. The values set here
        // stand for an earlier session that the in-process welcome must leave as it is.
        std::lock_guard lock(s.mutex);
        s.session_id = "s-earlier";
        s.welcome_count = 5;
    }
    fill_queues();
    client_of(v)->on_text(zwtest::welcome_message(1, "v-1").dump());

    std::vector<std::string> texts, licenses;
    client_share().credits(&texts, &licenses);
    EXPECT_EQ(texts, (std::vector<std::string>{"Heights: \u00e9t\u00e9", "Roads"}));
    EXPECT_EQ(licenses, (std::vector<std::string>{"public domain", "ODbL"}));
    const kvo::ClientShare::Snapshot s = client_share().take_snapshot();
    EXPECT_EQ(s.welcome.session_id, "s-earlier");
    EXPECT_EQ(s.welcome_count, 5u);
    EXPECT_EQ(s.chunk_messages.size(), 1u);
    EXPECT_EQ(s.chunk_frames.size(), 1u);
    engine.free(v);
}

TEST_F(ClientShareTest, TwoTakersGetEveryItemExactlyOnce) {
    constexpr int kItems = 20000;
    kvo::ClientShare& share = client_share();
    std::vector<std::string> got[2];
    std::atomic<bool> produced{false};
    auto taker = [&](std::vector<std::string>* out) {
        for (;;) {
            // Read before the snapshot, not after. If it is already true, every item was queued
            // earlier and this last snapshot gets what is left; read afterwards, items added
            // between the two steps could be left behind.
            const bool last = produced.load();
            kvo::ClientShare::Snapshot s = share.take_snapshot();
            for (auto& m : s.chunk_messages) out->push_back(std::move(m));
            for (auto& f : s.chunk_frames) out->push_back(std::move(f));
            if (last) return;
        }
    };
    std::thread a(taker, &got[0]);
    std::thread b(taker, &got[1]);
    for (int i = 0; i < kItems; ++i) {
        share.add_chunk_message("m" + std::to_string(i));
        share.add_chunk_frame("ZMWC" + std::to_string(i));
    }
    produced.store(true);
    a.join();
    b.join();

    std::set<std::string> all;
    for (const auto& list : got) {
        // insert() reports false for an item already present, which catches one handed out twice;
        // the total below catches lost ones. The prefixes keep message 5 ("m5") and frame 5
        // ("ZMWC5") apart, so 40000 distinct items are due.
        for (const auto& item : list) EXPECT_TRUE(all.insert(item).second) << "taken twice: " << item;
    }
    EXPECT_EQ(all.size(), 2u * kItems);
    EXPECT_FALSE(got[0].empty() && got[1].empty());
}

}  // namespace
