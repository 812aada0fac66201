#include "transport/discovery.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "platform/process.hpp"

namespace cvsb::transport {
namespace {

TEST(RedactPaths, HidesFolderPartsOfAbsolutePaths) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {R"(open C:\Data\logs: denied)", R"(open <path>\logs: denied)"},
        {R"(failed \\server\share\file.txt here)", R"(failed <path>\file.txt here)"},
        {"cannot open /var/log/app/helper.log now", "cannot open <path>/helper.log now"},
        {"/etc/app.conf", "<path>/app.conf"},
        {"read and/or write", "read and/or write"},
        {R"(C:\Program Files\Corvella\log.txt"x)", R"(<path>\log.txt"x)"},
        {"http://host/x", "http://host/x"},
        {"a / b", "a / b"},
        {"C:/Users/bob/file", "<path>/file"},
        {"C://host", "C://host"},
        {"tab\t/tmp/x.log", "tab\t<path>/x.log"},
        // Linux forms: after a bracket or a quote, and a home folder anywhere.
        {"open(/var/lib/x/y.db) failed", "open(<path>/y.db) failed"},
        {"[/srv/data/z]", "[<path>/z]"},
        {"'/opt/app/conf': no such file", "'<path>/conf': no such file"},
        {"\"/opt/app/conf\"", "\"<path>/conf\""},
        {"path=/home/alice/.config/Corvella/logs/helper.log", "path=<path>/helper.log"},
        {"key=/root/secret/key.pem", "key=<path>/key.pem"},
        {"/home/alice/", "<path>/"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_paths(c.in), c.out) << c.in;
}

TEST(RedactPaths, CutsTo200BytesOnACharacterBoundary) {
    EXPECT_EQ(redact_paths(std::string(300, 'a')), std::string(200, 'a'));
    // "é" is two bytes; byte 200 would split the one that starts at byte 199.
    std::string text = std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'b');
    EXPECT_EQ(redact_paths(text), std::string(199, 'a'));
    // The cut applies after the redaction.
    std::string long_path = "/" + std::string(250, 'd') + "/f.log";
    EXPECT_EQ(redact_paths(long_path), "<path>/f.log");
}

TEST(ClassifyRequestHead, DiscoveryOnlyByExactPrefixAndNeverWithUpgrade) {
    struct Case {
        const char* head;
        HeadKind kind;
    };
    const Case cases[] = {
        {"GET /version HTTP/1.1\r\n\r\n", HeadKind::Discovery},
        {"GET /versions HTTP/1.1\r\n\r\n", HeadKind::Discovery},
        {"GET /version?x=1 HTTP/1.1\r\n\r\n", HeadKind::Discovery},
        {"OPTIONS /version HTTP/1.1\r\n\r\n", HeadKind::Preflight},
        {"GET /version HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", HeadKind::Upgrade},
        {"GET /version HTTP/1.1\r\nX: 1\r\nUPGRADE: WebSocket\r\n\r\n", HeadKind::Upgrade},
        {"get /version HTTP/1.1\r\n\r\n", HeadKind::Upgrade},
        {"GET / HTTP/1.1\r\n\r\n", HeadKind::Upgrade},
        {"", HeadKind::Upgrade},
        {"\x16\x03\x01", HeadKind::Upgrade},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_request_head(c.head), c.kind) << c.head;
}

TEST(DecodeHead, ReplacesInvalidSequences) {
    EXPECT_EQ(decode_head("GET \xFF/x"), "GET \xEF\xBF\xBD/x");
    EXPECT_EQ(decode_head("ok"), "ok");
}

TEST(VersionBody, LogObjectFollowsTheLogHandle) {
    const auto pid = platform::current_pid();
    auto expect = [&](const std::string& log_json) {
        return fmt::format(
            R"({{"name":"corvella-sonobridge","version":"{}","n_channels":4,"n_channels_live":3,"port":7867,"pid":{},"log":{}}})",
            build::kVersion, pid, log_json);
    };

    EXPECT_EQ(build_version_body(4, 3, logging::LogHandle{}, 7867), expect(R"({"active":null,"dropped_records":0,"error":null})"));

    logging::LogHandle reason_only;
    reason_only.unavailable_reason = "no per-user folder: /home/bob/.config \"x\"";
    EXPECT_EQ(build_version_body(4, 3, reason_only, 7867),
              expect(R"({"active":false,"dropped_records":0,"error":"no per-user folder: <path>/.config \"x\""})"));

    const auto dir = std::filesystem::temp_directory_path() / fmt::format("cvsb-discovery-{}", pid);
    std::filesystem::remove_all(dir);
    logging::LogFileClock clock = logging::system_log_file_clock();
    clock.sleep = [](std::chrono::milliseconds) {};
    logging::LogHandle open_file;
    open_file.rolling_file = create_rolling_log_file(dir / "logs", "helper", logging::kLogMaxBytes, logging::kLogMaxFiles, clock);
    EXPECT_EQ(build_version_body(4, 3, open_file, 7867), expect(R"({"active":true,"dropped_records":0,"error":null})"));

    // An open file that takes no writes (a full disk): still active, and the
    // write's error is reported, its folder masked, until a write goes through.
    auto full = std::make_shared<bool>(true);
    logging::LogFileIo io{[full](platform::AppendFile& file, std::string_view bytes, std::size_t* left) -> Status {
        if (*full) return Error("No space left on device (os error 28)");
        return file.append_whole(bytes, left);
    }};
    logging::LogHandle full_disk;
    full_disk.rolling_file =
        create_rolling_log_file(dir / "full" / "logs", "helper", logging::kLogMaxBytes, logging::kLogMaxFiles, clock, io);
    write_log_record(*full_disk.rolling_file, "held\n");
    const std::string full_body = build_version_body(4, 3, full_disk, 7867);
    EXPECT_NE(full_body.find(R"("log":{"active":true,"dropped_records":0,"error":"write log file <path>)"),
              std::string::npos)
        << full_body;
    EXPECT_NE(full_body.find(R"x(helper.log: No space left on device (os error 28)"})x"), std::string::npos) << full_body;
    EXPECT_EQ(full_body.find(dir.string()), std::string::npos) << full_body;
    *full = false;
    write_log_record(*full_disk.rolling_file, "again\n");
    EXPECT_EQ(build_version_body(4, 3, full_disk, 7867), expect(R"({"active":true,"dropped_records":0,"error":null})"));

    // A folder that cannot be made: the file is not open and its error is redacted.
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "blocker") << "x";
    logging::LogHandle broken;
    broken.rolling_file = create_rolling_log_file(dir / "blocker" / "logs", "helper", logging::kLogMaxBytes, logging::kLogMaxFiles, clock);
    const std::string body = build_version_body(4, 3, broken, 7867);
    EXPECT_NE(body.find(R"("log":{"active":false,"dropped_records":0,"error":")"), std::string::npos) << body;
    EXPECT_EQ(body.find(dir.string()), std::string::npos) << body;
    // Closed first: Windows keeps an open file's name until it is closed.
    open_file = logging::LogHandle{};
    broken = logging::LogHandle{};
    full_disk = logging::LogHandle{};
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(VersionBody, LegacyBodyHasNoPidOrLog) {
    EXPECT_EQ(build_legacy_version_body(2, 1, 7866),
              R"({"name":"corvella-sonobridge","version":")" + std::string(build::kVersion) +
                  R"(","n_channels":2,"n_channels_live":1,"port":7866})");
}

TEST(DiscoveryReply, HeadOriginMatching) {
    const std::string portal = "https://portal.corvella.app";
    struct Case {
        const char* head;
        bool match;
    };
    const Case cases[] = {
        {"OPTIONS /version HTTP/1.1\r\nOrigin: https://portal.corvella.app\r\n\r\n", true},
        {"OPTIONS /version HTTP/1.1\r\nORIGIN: HTTPS://Portal.Corvella.App\r\n\r\n", true},
        {"OPTIONS /version HTTP/1.1\r\norigin: \t https://portal.corvella.app \r\n\r\n", true},
        {"OPTIONS /version HTTP/1.1\nOrigin: https://portal.corvella.app\n\n", true},
        {"OPTIONS /version HTTP/1.1\r\nOrigin:https://portal.corvella.app\r\n\r\n", false},
        {"OPTIONS /version HTTP/1.1\r\nOrigin: https://portal.corvella.app.evil\r\n\r\n", false},
        {"OPTIONS /version HTTP/1.1\r\nX-Origin: https://portal.corvella.app\r\n\r\n", false},
        // Only the first Origin line counts.
        {"GET /version HTTP/1.1\r\nOrigin: null\r\nOrigin: https://portal.corvella.app\r\n\r\n", false},
        {"GET /version HTTP/1.1\r\n\r\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(head_origin_is_portal(c.head, portal), c.match) << c.head;
}

}  // namespace
}  // namespace cvsb::transport
