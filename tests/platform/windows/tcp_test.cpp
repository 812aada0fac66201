// The portal listener on Windows: SO_EXCLUSIVEADDRUSE keeps every other socket off
// the port, also one that asks for SO_REUSEADDR.
#include "platform/tcp.hpp"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "transport/test_network.hpp"

namespace cvsb::platform {
namespace {

TEST(WindowsTcp, ListenerIsExclusiveNonInheritedAndAcceptsWithoutBlocking) {
    test::PrivateNetwork net;
    auto fd = listen_tcp_v4(0x7F000001, 7866, 128);
    ASSERT_TRUE(fd.ok()) << fd.error().chain_text();

    // Another program that asks to share the port is refused.
    SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(other, INVALID_SOCKET);
    EXPECT_TRUE(set_reuse_address(static_cast<NativeHandle>(other), true));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7866);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::closesocket(other);
    auto again = listen_tcp_v4(0x7F000001, 7866, 128);
    EXPECT_FALSE(again.ok());

    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(*fd), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    EXPECT_EQ(accept_tcp(*fd).errnum, EWOULDBLOCK) << "nothing waiting: no block";
    test::Client client(7866);
    ASSERT_TRUE(client.connected());
    AcceptOutcome conn;
    for (int i = 0; i < 100 && conn.fd < 0; ++i) {
        conn = accept_tcp(*fd);
        if (conn.fd < 0) Sleep(10);
    }
    ASSERT_GE(conn.fd, 0);
    close_fd(conn.fd);
    close_fd(*fd);
    EXPECT_FALSE(descriptor_use().has_value());
}

}  // namespace
}  // namespace cvsb::platform
