// What both systems' loopback sockets share: telling a peer that has gone from
// one that is only silent, without waiting and without consuming anything; and
// taking what a peer sent while learning whether it sends any more.
#include "platform/tcp.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "transport/test_network.hpp"

namespace cvsb::platform {
namespace {

using namespace std::chrono_literals;

// The next connection waiting on the listener (tries for a second).
NativeHandle accept_one(NativeHandle listener) {
    for (int i = 0; i < 100; ++i) {
        auto conn = accept_tcp(listener);
        if (conn.fd != kNoHandle) return conn.fd;
        std::this_thread::sleep_for(10ms);
    }
    return kNoHandle;
}

TEST(TcpPeer, LooksTellSilentFromGoneAndConsumeNothing) {
    test::PrivateNetwork net;
    auto listener = listen_tcp_v4(0x7F000001, 7866, 128);
    ASSERT_TRUE(listener.ok()) << listener.error().message();

    auto client = std::make_unique<test::Client>(7866);
    ASSERT_TRUE(client->connected());
    const NativeHandle fd = accept_one(*listener);
    ASSERT_NE(fd, kNoHandle);
    EXPECT_FALSE(peer_gone(fd)) << "a silent peer is still there (and the call did not wait for it)";
    client->send("x");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(peer_gone(fd)) << "a peer that sent something";
    for (int look = 0; look < 2; ++look) {  // the byte is still there for the next look
        char buf[8] = {};
        const auto p = peek_waiting(fd, buf, sizeof buf);
        EXPECT_EQ(p.n, 1u);
        EXPECT_EQ(buf[0], 'x');
        EXPECT_FALSE(p.gone);
    }
    client.reset();  // closes
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(peer_gone(fd)) << "a request sent before the close is still there to read";
    close_fd(fd);

    test::Client closing(7866);
    ASSERT_TRUE(closing.connected());
    const NativeHandle fd2 = accept_one(*listener);
    ASSERT_NE(fd2, kNoHandle);
    { test::Client(7866); }  // a third one that comes and goes at once
    const NativeHandle fd3 = accept_one(*listener);
    ASSERT_NE(fd3, kNoHandle);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = peer_gone(fd3);
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(peer_gone(fd2));
    close_fd(fd2);
    close_fd(fd3);
    close_fd(*listener);
}

// What a peer sent is taken as it comes, and the end of its sending is seen
// once the bytes before it are taken, however it leaves: closing its side,
// closing, or resetting (after which Windows keeps no unread bytes).
TEST(TcpPeer, TakingTellsAPeerThatLeftFromOneStillSending) {
    test::PrivateNetwork net;
    auto listener = listen_tcp_v4(0x7F000001, 7866, 128);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    enum class Leave { HalfClose, Close, Reset };
    for (const Leave leave : {Leave::HalfClose, Leave::Close, Leave::Reset}) {
        SCOPED_TRACE(static_cast<int>(leave));
        auto client = std::make_unique<test::Client>(7866);
        ASSERT_TRUE(client->connected());
        const NativeHandle fd = accept_one(*listener);
        ASSERT_NE(fd, kNoHandle);
        char buf[64];
        std::string got;
        auto take = [&] {
            const Taken t = take_waiting(fd, buf, sizeof buf);
            got.append(buf, t.n);
            return t;
        };
        EXPECT_FALSE(take().ended) << "a silent peer (and the call did not wait for it)";
        client->send("GET / ");
        for (int i = 0; i < 100 && got.size() < 6; ++i) {
            EXPECT_FALSE(take().ended);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(got, "GET / ");
        client->send("HTTP/1.1\r\n");
        std::this_thread::sleep_for(20ms);
        switch (leave) {
        case Leave::HalfClose: client->shut_send(); break;
        case Leave::Close: client.reset(); break;
        case Leave::Reset: client->reset(); break;
        }
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = take().ended;
            if (!ended) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(ended);
        if (leave != Leave::Reset) {
            EXPECT_EQ(got, "GET / HTTP/1.1\r\n");
        }
        close_fd(fd);
    }
    close_fd(*listener);
}

}  // namespace
}  // namespace cvsb::platform
