/*
 * Exercises the socket layer on real loopback sockets and wake descriptors: error texts, waking a
 * poll, non-blocking accept and receive, sending to a closed peer, and a signal arriving during a
 * poll. Waiting is mostly done by sock_poll with a time limit, and elapsed time tells an early
 * wake from a timeout. The tests open and close their own descriptors, sharing only the listener
 * helper and the process's signal settings.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "host/socket.hpp"
#include "ws_test_support.hpp"

namespace {

using namespace kvo::world_host;

// A non-blocking listener on 127.0.0.1 with a system-chosen port.
int listener(std::uint16_t* port) {
    const int s = sock_tcp();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0, so bind picks a free port; getsockname then overwrites a with the
    // address in use, from which the port is read.
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(s, 16), 0);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

TEST(SocketLayer, ErrorTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {{10061, "socket error 10061"}, {-1, "socket error -1"}, {0, "socket error 0"}, {111, "socket error 111"}};
    for (const auto& c : cases) EXPECT_EQ(sock_error_text(c.code), c.text);
    errno = ECONNREFUSED;
    EXPECT_EQ(sock_last_error_text(), "socket error 111");
}

TEST(SocketLayer, WakeSignalsThenOneDrain) {
    const int w = sock_wake_open();
    ASSERT_GE(w, 0);
    for (int i = 0; i < 3; ++i) sock_wake_signal(w);
    SockPollEntry e = sock_poll_entry(w, kSockReadable);
    auto t0 = wstest::now_ms();
    EXPECT_EQ(sock_poll(&e, 1, 2000), 1);
    EXPECT_LT(wstest::now_ms() - t0, 500);
    EXPECT_TRUE(e.revents & kSockReadable);
    // One drain clears all three signals: the next poll finds nothing and runs its full 100 ms,
    // and the bound of 95 leaves a little slack.
    sock_wake_drain(w);
    e = sock_poll_entry(w, kSockReadable);
    t0 = wstest::now_ms();
    EXPECT_EQ(sock_poll(&e, 1, 100), 0);
    EXPECT_GE(wstest::now_ms() - t0, 95);
    // A signal from another thread cuts a wait short.
    std::thread other([w] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sock_wake_signal(w);
    });
    e = sock_poll_entry(w, kSockReadable);
    t0 = wstest::now_ms();
    EXPECT_EQ(sock_poll(&e, 1, 5000), 1);
    EXPECT_LT(wstest::now_ms() - t0, 2000);
    other.join();
    sock_close(w);
    // -1 is ignored everywhere.
    sock_wake_signal(-1);
    sock_wake_drain(-1);
    sock_close(-1);
}

TEST(SocketLayer, AcceptWithNothingPendingWouldBlock) {
    std::uint16_t port = 0;
    const int l = listener(&port);
    sockaddr_in peer{};
    EXPECT_EQ(sock_accept(l, &peer), -1);
    EXPECT_TRUE(sock_would_block());

    // A connection that is pending is accepted non-blocking, with its peer address.
    const int c = sock_tcp();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_TRUE(rc == 0 || sock_connect_pending());
    SockPollEntry e = sock_poll_entry(l, kSockReadable);
    ASSERT_EQ(sock_poll(&e, 1, 2000), 1);
    const int s = sock_accept(l, &peer);
    ASSERT_GE(s, 0);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    char b;
    // The client has sent nothing, so a blocking socket would hang here; a non-blocking one fails
    // at once.
    EXPECT_LT(sock_recv(s, &b, 1), 0);
    EXPECT_TRUE(sock_would_block());
    // A pending connect is over when the socket turns writable; only then does its pending error
    // tell the outcome, 0 meaning connected.
    e = sock_poll_entry(c, kSockWritable);
    ASSERT_EQ(sock_poll(&e, 1, 2000), 1);
    EXPECT_EQ(sock_pending_error(c), 0);
    sock_close(s);
    sock_close(c);
    sock_close(l);
}

TEST(SocketLayer, SendToGonePeerFailsWithoutSigpipe) {
    std::uint16_t port = 0;
    const int l = listener(&port);
    const int c = sock_tcp();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SockPollEntry e = sock_poll_entry(l, kSockReadable);
    ASSERT_EQ(sock_poll(&e, 1, 2000), 1);
    sock_close(sock_accept(l, nullptr));
    // SIGPIPE keeps its default action: were it raised, the test program would end here.
    signal(SIGPIPE, SIG_DFL);
    const std::string data(4096, 'x');
    std::ptrdiff_t r = 0;
    // The first sends can still succeed, because the peer's reset comes back only after data has
    // reached the closed end. The loop stops at the first failure, or after 100 tries 5 ms apart.
    for (int i = 0; i < 100 && r >= 0; ++i) {
        r = sock_send(c, data.data(), data.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(r, 0);
    EXPECT_FALSE(sock_would_block());
    sock_close(c);
    sock_close(l);
}

// SIGUSR1 would end the process by default, and an ignored signal would not interrupt poll, so a
// handler has to exist even though it does nothing.
void on_usr1(int) {}

TEST(SocketLayer, SignalDuringPollCountsAsTimeout) {
    struct sigaction sa{};
    sa.sa_handler = on_usr1;  // no SA_RESTART: poll returns EINTR
    struct sigaction old{};
    sigaction(SIGUSR1, &sa, &old);
    const int w = sock_wake_open();
    const pthread_t self = pthread_self();
    // Nobody signals w, so only SIGUSR1 can end the poll early. The 100 ms delay gives the test
    // thread time to enter sock_poll first.
    std::thread other([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(self, SIGUSR1);
    });
    SockPollEntry e = sock_poll_entry(w, kSockReadable);
    const auto t0 = wstest::now_ms();
    EXPECT_EQ(sock_poll(&e, 1, 5000), 0);
    EXPECT_LT(wstest::now_ms() - t0, 4000);
    other.join();
    sock_close(w);
    // Restored after the join, when the thread can send no more SIGUSR1.
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
