#include "util/peer_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace cvsb::util {
namespace {

// A token as a portal writes it (header {"alg":"RS256","typ":"JWT"}).
constexpr const char* kToken =
    "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ4IiwiaW5zdGFsbF90b2tlbiI6ImFiYyJ9.c2lnbmF0dXJlLWJ5dGVz_-";

TEST(PeerText, TokensAreRedactedWhereverTheyStand) {
    const std::string t = kToken;
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {t, "[redacted]"},
        {"invalid type: string \"" + t + "\", expected a map", "invalid type: string \"[redacted]\", expected a map"},
        {"unknown variant `" + t + "`, expected `a`", "unknown variant `[redacted]`, expected `a`"},
        {t + " " + t, "[redacted] [redacted]"},
        // An empty signature still carries the payload.
        {t.substr(0, t.rfind('.') + 1) + ",", "[redacted],"},
        // A header with blanks before its "{" (" {" and "\n  {" encoded) is still one.
        {"IHsiYWxnIjoiUlMyNTYifQ.eyJzdWIiOiJ4In0.c2ln", "[redacted]"},
        {"x CiAgeyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln", "x [redacted]"},
        // Glued to other characters.
        {"xx" + t + ".more", "xx[redacted].more"},
        // Not tokens: host names, versions, a short first part, an empty payload.
        {"origin https://portal.corvella.app", "origin https://portal.corvella.app"},
        {"0.9.9 and a.b.c", "0.9.9 and a.b.c"},
        {"eyes.example.com", "eyes.example.com"},
        {"eyJhbGciOiJSUzI1NiJ9..sig", "eyJhbGciOiJSUzI1NiJ9..sig"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_tokens(c.in), c.out) << c.in;
}

TEST(PeerText, LongTextIsCutOnACharacterBoundaryWithItsLength) {
    EXPECT_EQ(cap_text("short", 512), "short");
    EXPECT_EQ(cap_text(std::string(512, 'a'), 512), std::string(512, 'a'));
    EXPECT_EQ(cap_text(std::string(2000, 'a'), 512), std::string(512, 'a') + "… (2000 bytes)");
    std::string wide = std::string(511, 'a') + "é" + "tail";  // é spans bytes 512 and 513
    EXPECT_EQ(cap_text(wide, 512), std::string(511, 'a') + "… (517 bytes)");
    EXPECT_EQ(peer_text(std::string(30, 'x') + kToken, 35), std::string(30, 'x') + "[reda… (40 bytes)");
}

}  // namespace
}  // namespace cvsb::util
