#include "platform/tcp.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/test_network.hpp"

namespace cvsb::platform {
namespace {

int sockopt(int fd, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, SOL_SOCKET, name, &v, &len);
    return v;
}

TEST(Tcp, ListenerAndAcceptedSocketsAreCloseOnExecAndReuseOnlyTheAddress) {
    test::PrivateNetwork net;
    auto fd = listen_tcp_v4(0x7F000001, 7866, 128);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(*fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(sockopt(*fd, SO_REUSEADDR), 1);
    EXPECT_EQ(sockopt(*fd, SO_REUSEPORT), 0);

    // A second listener on a listening port fails despite the address reuse.
    auto again = listen_tcp_v4(0x7F000001, 7866, 128);
    ASSERT_FALSE(again.ok());
    EXPECT_THAT(again.error().message(), ::testing::HasSubstr("os error 98"));

    EXPECT_EQ(accept_tcp(*fd).errnum, EAGAIN);
    test::Client client(7866);
    ASSERT_TRUE(client.connected());
    auto conn = accept_tcp(*fd);
    ASSERT_GE(conn.fd, 0);
    EXPECT_TRUE(::fcntl(conn.fd, F_GETFD) & FD_CLOEXEC);
    close_fd(conn.fd);
    close_fd(*fd);
}

TEST(Tcp, DescriptorUseCountsOpenDescriptorsAgainstTheSoftLimit) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    auto before = descriptor_use();
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->limit, lim.rlim_cur);
    int pair[2];
    ASSERT_EQ(::pipe(pair), 0);
    auto after = descriptor_use();
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_TRUE(after.has_value());
    // Other threads of the test program may open or close one meanwhile.
    EXPECT_NEAR(static_cast<double>(after->open), static_cast<double>(before->open + 2), 1.0);
}

}  // namespace
}  // namespace cvsb::platform
