// The contract of platform/fs.hpp, one set of cases run on both systems; what
// only one system can show (a scanner holding a file on Windows) stays in the
// system's own folder.
#include "platform/fs.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/portable.hpp"
#include "util/utf8.hpp"

namespace cvsb::platform {
namespace {

namespace fs = std::filesystem;

template <class T>
Status status_of(Result<T> r) {
    if (r.ok()) return {};
    return std::move(r).error();
}

class FsContract : public ::testing::Test {
protected:
    void SetUp() override { dir_ = testing::make_temp_dir("cvsb-fs-"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    fs::path dir_;
};

TEST_F(FsContract, AtomicWritesReplaceWholeUnderAnyNameAndLeaveNoTemporaryFile) {
    // A folder and a file named outside ASCII (Latin, Greek, CJK): UTF-8 in, the same name out.
    const fs::path folder = dir_ / util::utf8::to_path("José Müller") / util::utf8::to_path("Μικρόφωνα");
    ASSERT_TRUE(create_dir_all(folder, 0700).ok());
    ASSERT_TRUE(create_dir_all(folder, 0700).ok());  // an existing folder is no error
    const fs::path file = folder / util::utf8::to_path("校准 é.json");
    ASSERT_TRUE(write_file_atomic(file, "first, longer content", 0600).ok());
    ASSERT_TRUE(write_file_atomic(file, "second", 0600).ok());
    EXPECT_EQ(*read_file(file), "second");
    EXPECT_EQ(*read_regular_file(file, 6), "second");
    EXPECT_TRUE(path_exists(file));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{file.filename().string()});
}

// A folder's change stamp moves when a file is written into it (atomically, as
// the stores are); a missing folder has none.
TEST_F(FsContract, AFolderStampMovesWhenAFileIsWrittenIntoIt) {
    EXPECT_EQ(folder_change_stamp(dir_ / "missing"), std::nullopt);
    const auto before = folder_change_stamp(dir_);
    ASSERT_TRUE(before.has_value());
    // The clock behind the stamp may tick coarsely: write until it has.
    for (int n = 0; folder_change_stamp(dir_) == before && n < 10000; ++n) {
        ASSERT_TRUE(write_file_atomic(dir_ / ("cal" + std::to_string(n) + ".json"), "{}").ok());
    }
    EXPECT_NE(folder_change_stamp(dir_), before);
}

TEST_F(FsContract, FailuresCarryTheirKind) {
    put(dir_ / "a", "A");
    put(dir_ / "b", "B");
    fs::create_directory(dir_ / "folder");
    struct Case {
        const char* what;
        Status result;
        ErrorCode code;
    };
    const Case cases[] = {
        {"read of a missing file", status_of(read_file(dir_ / "none")), ErrorCode::not_found},
        {"rename onto an existing file", rename_noreplace(dir_ / "a", dir_ / "b"), ErrorCode::already_exists},
        {"a folder below a file", create_dir_all(dir_ / "a" / "sub", 0700), ErrorCode::other},
        {"a folder read as a regular file", status_of(read_regular_file(dir_ / "folder", 100)),
         ErrorCode::not_regular_file},
        {"a file over the limit", status_of(read_regular_file(dir_ / "a", 0)), ErrorCode::too_large},
        {"a write into a missing folder", write_file_atomic(dir_ / "none" / "x", "x", 0600), ErrorCode::not_found},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.ok()) << c.what;
        EXPECT_TRUE(c.result.error().is(c.code)) << c.what << ": " << c.result.error().chain_text();
    }
    EXPECT_TRUE(read_file(dir_ / "none").error().message().ends_with("(os error 2)"));
    EXPECT_EQ(read_regular_file(dir_ / "a", 0).error().message(), "larger than 0 bytes");
    EXPECT_EQ(*read_file(dir_ / "b"), "B") << "the refused rename leaves its target";

    ASSERT_TRUE(rename_noreplace(dir_ / "a", dir_ / "c").ok());
    EXPECT_EQ(*read_file(dir_ / "c"), "A");
    EXPECT_FALSE(path_exists(dir_ / "a"));

    // remove_file: true for a file, false for none, an error for a folder.
    EXPECT_EQ(remove_file(dir_ / "c").value(), true);
    EXPECT_EQ(remove_file(dir_ / "c").value(), false);
    EXPECT_FALSE(remove_file(dir_ / "folder").ok());
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

TEST_F(FsContract, OnlyTheAtomicWritersLeftoversAreRemoved) {
    const char* leftovers[] = {".tmp-0123456789abcdef", ".tmp-ffffffffffffffff"};
    const char* kept[] = {".tmp-ABCDEF0123456789", ".tmp-0123456789abcde", ".tmp-0123456789abcdef0",
                          "tmp-0123456789abcdef",  ".tmp-0123456789abcdeg", ".tmp-notours",
                          "mic_labels.json"};
    for (const char* name : leftovers) {
        EXPECT_TRUE(is_atomic_write_temp_name(name)) << name;
        put(dir_ / name, "x");
    }
    for (const char* name : kept) {
        EXPECT_FALSE(is_atomic_write_temp_name(name)) << name;
        put(dir_ / name, "x");
    }
    EXPECT_TRUE(is_atomic_write_temp_name(atomic_write_temp_path(dir_ / "store.json").filename().string()));
    EXPECT_EQ(atomic_write_temp_path(dir_ / "store.json").parent_path(), dir_);
    fs::create_directory(dir_ / ".tmp-aaaaaaaaaaaaaaaa");  // not a file: left alone

    EXPECT_EQ(remove_atomic_write_leftovers(dir_), 2u);
    for (const char* name : leftovers) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    for (const char* name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_TRUE(fs::exists(dir_ / ".tmp-aaaaaaaaaaaaaaaa"));
    EXPECT_EQ(remove_atomic_write_leftovers(dir_ / "missing"), 0u);
}

}  // namespace
}  // namespace cvsb::platform
