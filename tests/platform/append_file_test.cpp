#include "platform/append_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/disk_full.hpp"
#include "support/portable.hpp"

namespace cvsb::platform {
namespace {
namespace fs = std::filesystem;

class AppendFileTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = cvsb::testing::make_temp_dir("cvsb-append-"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string contents() const {
        std::ifstream in(path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path path() const { return dir_ / "a.log"; }

    fs::path dir_;
};

// The cut that takes a failed append back: the file ends where it is told, and
// appends go on at that end.
TEST_F(AppendFileTest, TruncateCutsTheFileAndAppendsGoOnAtItsNewEnd) {
    auto f = open_append(path());
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_TRUE(f->append_whole("one\ntwo").ok());
    const Status cut = f->truncate(4);
    ASSERT_TRUE(cut.ok()) << cut.error().message();
    EXPECT_EQ(contents(), "one\n");
    std::size_t left = 99;
    ASSERT_TRUE(f->append_whole("three\n", &left).ok());
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(contents(), "one\nthree\n");
    EXPECT_EQ(f->length(), 10u);
}

#if !defined(_WIN32)  // a file-size limit stands in for a full disk on Linux only
TEST_F(AppendFileTest, AnAppendCutShortByAFullDiskLeavesNothingOfItBehind) {
    auto f = open_append(path());
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->append_whole("one\n").ok());
    cvsb::testing::DiskFullAt full(8);  // "seco" would fit
    std::size_t left = 99;
    const Status written = f->append_whole("second line\n", &left);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().message().find("(os error 27)"), std::string::npos) << written.error().message();
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(contents(), "one\n");

    full.lift();
    ASSERT_TRUE(f->append_whole("second line\n").ok());
    EXPECT_EQ(contents(), "one\nsecond line\n");
}
#endif

}  // namespace
}  // namespace cvsb::platform
