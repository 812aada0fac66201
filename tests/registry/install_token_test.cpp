/*
 * Tests the install token file. load_or_create_install_token_in keeps a valid token as read, after
 * trimming white space, and only narrows the file to owner-only permissions. A missing, empty,
 * short, non-hex or non-text file, or a symbolic link, is replaced by a new 32-digit lowercase hex
 * token written without a line end. Replacing an existing file logs a warning with the path and
 * reason but never the token; a first start logs nothing. format_pairing_code splits a token into
 * groups of four joined by dashes.
 */
#include "registry/install_token.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "support/portable.hpp"

namespace cvsb::registry {
namespace {
namespace fs = std::filesystem;

class InstallToken : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = cvsb::testing::make_temp_dir("cvsb-token-");
        path_ = dir_ / "install_token";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Reads raw bytes, so line ends and non-text bytes are compared exactly.
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::string& s) const { std::ofstream(path_, std::ios::binary) << s; }
    // The file's permission bits; Windows keeps the file private through the
    // profile's ACL instead, so there every file counts as 0600.
    unsigned mode() const {
#if defined(_WIN32)
        return 0600;
#else
        struct stat sb {};
        ::stat(path_.c_str(), &sb);
        // Only the read, write and execute bits of owner, group and others are compared.
        return sb.st_mode & 0777;
#endif
    }
    // Opens the file to group and others so the load has something to narrow; does nothing on
    // Windows.
    void widen_mode() const {
#if !defined(_WIN32)
        ::chmod(path_.c_str(), 0644);
#endif
    }

    fs::path dir_, path_;
};

// Shape of a newly made token: exactly 32 characters, lowercase hex only. A 40-digit or uppercase
// token is accepted when read but is never made.
bool is_new_token(const std::string& t) {
    if (t.size() != 32) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TEST_F(InstallToken, ValidFilesAreKeptAsReadAndNeverRewritten) {
    const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
    const std::string upper40 = "0123456789ABCDEF0123456789ABCDEF01234567";
    struct Case {
        std::string file;
        std::string token;
    };
    // White space around the token is trimmed for the returned value, but the file itself is never
    // rewritten.
    const Case cases[] = {
        {hex32 + "\n", hex32},
        {"  " + upper40 + "\r\n", upper40},
        {"\xc2\xa0" + hex32 + "\t\xe3\x80\x80", hex32},  // Unicode white space trims too
    };
    for (const auto& c : cases) {
        write(c.file);
        widen_mode();
        auto token = load_or_create_install_token_in(dir_);
        ASSERT_TRUE(token.ok());
        EXPECT_EQ(*token, c.token);
        EXPECT_EQ(read(), c.file);
        EXPECT_EQ(mode(), 0600u) << "an existing token file is narrowed to the owner";
    }
}

TEST_F(InstallToken, MissingOrInvalidTokenIsReplacedByANewPrivateOne) {
    const char* no_token = "reason=the file holds no valid token (at least 32 hexadecimal digits)";
    struct Case {
        const char* file;  // none: missing
        const char* warned;  // the WARN's reason; none: no WARN (a first start)
    };
    // 31 digits is one short of the required 32. The inner space is not trimmed, so it breaks the
    // token.
    const Case cases[] = {
        {nullptr, nullptr},
        {"0123456789abcdef0123456789abcde", no_token},    // 31 digits
        {"0123456789abcdef0123456789abcdeg", no_token},   // 32 characters, one not hex
        {"0123456789abcdef 0123456789abcdef", no_token},  // inner space
        {"\xff\xfe", "reason=the file is not valid text"},
        {"", no_token},
    };
    for (const auto& c : cases) {
        fs::remove(path_);
        if (c.file) write(c.file);
        logging::start_capture();
        auto token = load_or_create_install_token_in(dir_);
        const std::string log = logging::end_capture();
        ASSERT_TRUE(token.ok()) << (c.file ? c.file : "(missing)");
        EXPECT_TRUE(is_new_token(*token)) << *token;
        // The new token is written whole and exactly, with no line end.
        EXPECT_EQ(read(), *token) << "stored whole, without a line end";
        EXPECT_EQ(mode(), 0600u);
        if (c.warned) {
            EXPECT_NE(log.find(" WARN "), std::string::npos) << log;
            EXPECT_NE(log.find("install token file unreadable; a new token was made — pair the portal again path=" +
                               path_.string() + " " + c.warned + "\n"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(log, "");
        }
        EXPECT_EQ(log.find(*token), std::string::npos) << "the token is never logged";
        // A second load finds the new token valid and returns it unchanged.
        auto again = load_or_create_install_token_in(dir_);
        EXPECT_EQ(*again, *token);
    }
}

#if !defined(_WIN32)  // a symbolic link to itself; Windows (and Wine) make none without privileges
TEST_F(InstallToken, UnreadableTokenFileIsReplacedWithAWarning) {
    // The link points at its own name. The load refuses the link itself rather than following it,
    // and writes a real file in its place.
    fs::create_symlink("install_token", path_);  // no link is followed, this one not even by root
    logging::start_capture();
    auto token = load_or_create_install_token_in(dir_);
    const std::string log = logging::end_capture();
    ASSERT_TRUE(token.ok()) << token.error().chain_text();
    EXPECT_EQ(read(), *token);
    EXPECT_NE(log.find("pair the portal again path=" + path_.string() +
                       " reason=is a symbolic link; links are not followed (os error 40)\n"),
              std::string::npos)
        << log;
}
#endif

TEST_F(InstallToken, UnwritableFolderIsAPersistError) {
    auto missing = dir_ / "nope";
    auto token = load_or_create_install_token_in(missing);
    ASSERT_FALSE(token.ok());
    // A missing folder fails the write. The message names the target path and the OS cause is the
    // second and last link.
    EXPECT_EQ(token.error().message(), "persist install token to " + (missing / "install_token").string());
    EXPECT_EQ(token.error().chain().size(), 2u);
    EXPECT_EQ(token.error().chain()[1], cvsb::testing::missing_folder_text());
}

TEST(PairingCode, GroupsOfFourJoinedByDashes) {
    struct Case {
        std::string token;
        std::string code;
    };
    // A token whose length is not a multiple of four ends in a shorter group; an empty token gives
    // an empty code.
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef", "0123-4567-89ab-cdef-0123-4567-89ab-cdef"},
        {"0123456789ABCDEF0123456789ABCDEF01234567", "0123-4567-89AB-CDEF-0123-4567-89AB-CDEF-0123-4567"},
        {"0123456789abcdef0123456789abcdef0", "0123-4567-89ab-cdef-0123-4567-89ab-cdef-0"},
        {"", ""},
        {"abc\xc3\xa9xyzw", "--w"},  // a chunk that splits a character becomes an empty group
    };
    // The 9-byte string splits into chunks of 4, 4 and 1 bytes. The first two chunks each cut a
    // character, so they come out empty, leaving "--w".
    for (const auto& c : cases) EXPECT_EQ(format_pairing_code(c.token), c.code) << c.token;
}

}  // namespace
}  // namespace cvsb::registry
