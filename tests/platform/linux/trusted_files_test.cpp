// The files that decide whom the program trusts (the install token, the
// portal's settings) and the per-user folder around them: a file somebody else
// could have written is not trusted, and the folder is made the user's alone.
// Cases with a file of another user need root to make one; elsewhere they skip.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "platform/fs.hpp"
#include "platform/linux/fd_io.hpp"
#include "registry/config_dir.hpp"
#include "registry/install_token.hpp"
#include "registry/portal_settings.hpp"
#include "support/portable.hpp"

namespace cvsb::platform::trusted_files {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr const char* kPlantedToken = "0123456789abcdef0123456789abcdef";

unsigned mode_of(const fs::path& p) {
    struct stat sb {};
    ::stat(p.c_str(), &sb);
    return sb.st_mode & 07777;
}

TEST(DistrustReason, OnlyTheUserAndRootMayOwnItAndOnlyItsOwnerWriteIt) {
    struct Case {
        uid_t owner;
        mode_t mode;
        uid_t user;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {1000, S_IFREG | 0600, 1000, std::nullopt},
        {1000, S_IFREG | 0644, 1000, std::nullopt},  // others may read: narrowed elsewhere, not refused
        {0, S_IFREG | 0644, 1000, std::nullopt},     // root's: root could do anything anyway
        {0, S_IFREG | 0600, 0, std::nullopt},
        {1001, S_IFREG | 0600, 1000, "owned by another user (uid 1001)"},
        {1000, S_IFREG | 0600, 0, "owned by another user (uid 1000)"},
        {1000, S_IFREG | 0620, 1000, "writable by others (mode 0620)"},
        {1000, S_IFREG | 0602, 1000, "writable by others (mode 0602)"},
        {0, S_IFREG | 0666, 1000, "writable by others (mode 0666)"},
        {1001, S_IFREG | 0666, 1000, "owned by another user (uid 1001)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(distrust_reason(c.owner, c.mode, c.user), c.reason) << c.owner << " " << std::oct << c.mode;
}

class TrustedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = cvsb::testing::make_temp_dir("cvsb-trust-");
        dir_ = root_ / "Sonobridge";
        fs::create_directory(dir_);
    }
    void TearDown() override { fs::remove_all(root_); }

    static bool is_root() { return ::geteuid() == 0; }
    void put(const std::string& name, const std::string& text, unsigned mode, uid_t owner) const {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        ::chmod(p.c_str(), mode);
        if (owner != ::geteuid()) {
            ASSERT_EQ(::chown(p.c_str(), owner, static_cast<gid_t>(-1)), 0);
        }
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_, dir_;
};

// A token that somebody else could have chosen is never used: a new one takes
// its place (and the pairing must be made again). One that others could write
// only while nobody else could reach the folder is the user's own, narrowed.
TEST_F(TrustedFiles, TheTokenIsKeptOnlyWhenNobodyElseCouldHaveWrittenIt) {
    struct Case {
        const char* what;
        unsigned folder_mode;
        unsigned token_mode;
        bool other_owner;
        const char* refused;  // the WARN's reason; none: the token is kept
    };
    const Case cases[] = {
        {"private folder, private token", 0700, 0600, false, nullptr},
        {"open folder, token others may read", 0755, 0644, false, nullptr},
        {"private folder, token others may write", 0700, 0666, false, nullptr},
        {"open folder, token the group may write", 0755, 0664, false, "writable by others (mode 0664)"},
        {"folder open to all, token all may write", 0777, 0666, false, "writable by others (mode 0666)"},
        {"private folder, token of another user", 0700, 0600, true, "owned by another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        if (c.other_owner && !is_root()) continue;
        fs::remove(dir_ / "install_token");
        ::chmod(dir_.c_str(), c.folder_mode);
        put("install_token", kPlantedToken, c.token_mode, c.other_owner ? kOtherUser : ::geteuid());
        logging::start_capture();
        auto token = registry::load_or_create_install_token_in(dir_);
        const std::string log = logging::end_capture();
        ASSERT_TRUE(token.ok()) << c.what << ": " << token.error().chain_text();
        if (c.refused) {
            EXPECT_NE(*token, kPlantedToken) << c.what;
            EXPECT_EQ(read("install_token"), *token) << c.what;
            EXPECT_THAT(log, HasSubstr("a new token was made — pair the portal again path=" +
                                       (dir_ / "install_token").string() + " reason=" + c.refused))
                << c.what;
        } else {
            EXPECT_EQ(*token, kPlantedToken) << c.what;
            EXPECT_EQ(log, "") << c.what;
        }
        EXPECT_EQ(mode_of(dir_ / "install_token"), 0600u) << c.what;
    }
}

// The portal's settings choose the key that admits a portal: a file somebody
// else could have written is ignored with a WARN naming why, as an unreadable one is.
TEST_F(TrustedFiles, PortalSettingsSomebodyElseCouldHaveWrittenAreIgnored) {
    const std::string settings = R"({"issuer": "from-the-file"})";
    struct Case {
        const char* what;
        unsigned mode;
        bool other_owner;
        const char* refused;
    };
    const Case cases[] = {
        {"the user's, others may read", 0644, false, nullptr},
        {"the group may write", 0664, false, "writable by others (mode 0664)"},
        {"all may write", 0666, false, "writable by others (mode 0666)"},
        {"another user's", 0644, true, "owned by another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        if (c.other_owner && !is_root()) continue;
        fs::remove(dir_ / "portal.json");
        put("portal.json", settings, c.mode, c.other_owner ? kOtherUser : ::geteuid());
        logging::start_capture();
        auto loaded = registry::load_portal_settings(dir_);
        const std::string log = logging::end_capture();
        ASSERT_TRUE(loaded.ok()) << c.what;
        if (c.refused) {
            EXPECT_EQ(loaded->issuer, registry::default_portal_settings().issuer) << c.what;
            EXPECT_THAT(log, HasSubstr("portal settings file unreadable — using the built-in portal settings path=" +
                                       (dir_ / "portal.json").string() + " error=" + c.refused))
                << c.what;
        } else {
            EXPECT_EQ(loaded->issuer, "from-the-file") << c.what;
        }
        EXPECT_EQ(mode_of(dir_ / "portal.json"), c.mode) << c.what << ": the program never changes it";
    }
}

TEST_F(TrustedFiles, TheFolderIsMadeTheUsersAloneWhenItIsTheUsers) {
    struct Case {
        unsigned mode;
        unsigned after;
        const char* warned;
    };
    const Case cases[] = {
        {0700, 0700, nullptr},
        {0755, 0700, "per-user folder was open to others — it is the user's alone now path={} mode=0755"},
        {0777, 0700, "per-user folder was open to others — it is the user's alone now path={} mode=0777"},
        {0510, 0500, "per-user folder was open to others — it is the user's alone now path={} mode=0510"},
    };
    for (const auto& c : cases) {
        ::chmod(dir_.c_str(), c.mode);
        EXPECT_EQ(folder_is_private(dir_), c.mode == 0700) << std::oct << c.mode;
        logging::start_capture();
        registry::make_config_dir_private(dir_);
        const std::string log = logging::end_capture();
        EXPECT_EQ(mode_of(dir_), c.after) << std::oct << c.mode;
        if (c.warned) {
            std::string want = c.warned;
            want.replace(want.find("{}"), 2, dir_.string());
            EXPECT_THAT(log, HasSubstr(" WARN ")) << log;
            EXPECT_THAT(log, HasSubstr(want)) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
    ::chmod(dir_.c_str(), 0700);

    if (!is_root()) GTEST_SKIP() << "a folder of another user needs root to make";
    ::chmod(dir_.c_str(), 0755);
    ASSERT_EQ(::chown(dir_.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(folder_is_private(dir_));
    logging::start_capture();
    registry::make_config_dir_private(dir_);
    const std::string log = logging::end_capture();
    EXPECT_EQ(mode_of(dir_), 0755u) << "another user's folder is left as it is";
    EXPECT_THAT(log, HasSubstr("per-user folder left as it is — others may reach its files path=" + dir_.string() +
                               " error=owned by another user (uid 65534)"));
}

}  // namespace
}  // namespace cvsb::platform::trusted_files
