// Helpers shared by the tests of the control messages' reader and writer.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "protocol/messages.hpp"

namespace cvsb::protocol::test_support {

// The message a text reads as; a failed read fails the test.
inline HandshakeMessage read_ok(const std::string& text) {
    auto r = read_handshake_message(text).message;
    EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error().message());
    return r.ok() ? r.value() : HandshakeMessage{Stop{}};
}

inline ChannelIdentityFrame identity(std::uint8_t channel, std::string device_uid) {
    ChannelIdentityFrame f;
    f.channel = channel;
    f.device_uid = std::move(device_uid);
    return f;
}

}  // namespace cvsb::protocol::test_support
