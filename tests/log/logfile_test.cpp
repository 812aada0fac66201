#include "log/logfile.hpp"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/append_file.hpp"
#include "platform/process.hpp"
#include "support/portable.hpp"
#include "util/utf8.hpp"

namespace cvsb {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

struct VirtualTime {
    steady_clock::time_point now{};
    std::vector<milliseconds> sleeps;
};

class RollingLog : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = cvsb::testing::make_temp_dir("cvsb-logfile-");
        dir_ = root_ / "logs";
        time_ = std::make_shared<VirtualTime>();
    }
    void TearDown() override { fs::remove_all(root_); }

    LogFileClock clock() {
        auto t = time_;
        return LogFileClock{
            [t] { return t->now; },
            [] { return system_clock::time_point(seconds(1765650000)); },
            [t](milliseconds d) {
                t->sleeps.push_back(d);
                t->now += d;
            },
        };
    }
    std::shared_ptr<RollingLogFile> open(std::uint64_t max_bytes = kLogMaxBytes) {
        return create_rolling_log_file(dir_, "helper", max_bytes, kLogMaxFiles, clock());
    }
    fs::path path(std::uint64_t i) const { return build_log_file_path(dir_, "helper", i); }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

    fs::path root_, dir_;
    std::shared_ptr<VirtualTime> time_;
};

std::string line(std::size_t total_len, char fill = 'x') { return std::string(total_len - 1, fill) + "\n"; }

#if !defined(_WIN32)
// A full disk, as the process sees it: no file grows past `bytes` (the write that
// crosses the limit is cut short, later ones fail) until lift() or the end of scope.
class DiskFullAt {
public:
    explicit DiskFullAt(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~DiskFullAt() { lift(); }
    void lift() {
        if (lifted_) return;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
        lifted_ = true;
    }

private:
    rlimit saved_{};
    sighandler_t old_handler_ = SIG_DFL;
    bool lifted_ = false;
};
#endif

TEST_F(RollingLog, NamesFilesFromStemAndIndex) {
    EXPECT_EQ(build_log_file_path("/l", "helper", 0), fs::path("/l/helper.log"));
    EXPECT_EQ(build_log_file_path("/l", "helper", 1), fs::path("/l/helper.1.log"));
    EXPECT_EQ(build_log_file_path("/l", "helper", 4), fs::path("/l/helper.4.log"));
}

TEST_F(RollingLog, SetUpCreatesTheFolderAndReportsAnOpenFile) {
    auto f = open();
    auto s = snapshot_log_state(*f);
    EXPECT_TRUE(s.active);
    EXPECT_TRUE(s.reported);
    EXPECT_TRUE(s.ever_opened);
    EXPECT_EQ(s.file_path, path(0).string());
    EXPECT_FALSE(s.last_error);
    EXPECT_TRUE(time_->sleeps.empty());

    write_log_record(*f, "one\n");
    write_log_record(*f, "");
    write_log_record(*f, "two\n");
    EXPECT_EQ(read(path(0)), "one\ntwo\n");
}

TEST_F(RollingLog, RotatesOnlyWhenALineWouldPassTheLimit) {
    auto f = open();
    write_log_record(*f, line(1000, 'a'));
    write_log_record(*f, line(kLogMaxBytes - 1000, 'b'));  // exactly 1 MiB: no rotation
    EXPECT_FALSE(fs::exists(path(1)));
    EXPECT_EQ(fs::file_size(path(0)), kLogMaxBytes);

    write_log_record(*f, "c\n");
    EXPECT_EQ(fs::file_size(path(1)), kLogMaxBytes);
    EXPECT_EQ(read(path(0)), "c\n");

    // A 2 MiB line on an empty file is written whole; the next line rotates.
    fs::resize_file(path(0), 0);
    write_log_record(*f, line(2 * kLogMaxBytes, 'd'));
    EXPECT_EQ(fs::file_size(path(0)), 2 * kLogMaxBytes);
    write_log_record(*f, "e\n");
    EXPECT_EQ(read(path(0)), "e\n");
    EXPECT_EQ(fs::file_size(path(1)), 2 * kLogMaxBytes);
    EXPECT_EQ(fs::file_size(path(2)), kLogMaxBytes);
}

TEST_F(RollingLog, RotationShiftsEveryOlderCopyAndDropsTheOldest) {
    fs::create_directories(dir_);
    for (int i = 1; i <= 4; ++i) write(path(i), "old" + std::to_string(i) + "\n");
    auto f = open(100);
    write_log_record(*f, line(90, 'x'));
    write_log_record(*f, line(20, 'n'));
    EXPECT_EQ(read(path(0)), line(20, 'n'));
    EXPECT_EQ(read(path(1)), line(90, 'x'));
    EXPECT_EQ(read(path(2)), "old1\n");
    EXPECT_EQ(read(path(3)), "old2\n");
    EXPECT_EQ(read(path(4)), "old3\n");
    EXPECT_FALSE(fs::exists(path(5)));
}

TEST_F(RollingLog, FollowsTheFileWhenItIsDeletedTruncatedOrAppendedFromOutside) {
    auto f = open(1000);
    write_log_record(*f, "first\n");

#if !defined(_WIN32)
    // Wine keeps a deleted file's name until its last handle closes (Windows 10
    // frees it at once); there the delete is not seen, so it is tried on Linux only.
    fs::remove(path(0));
    write_log_record(*f, "after delete\n");
    EXPECT_EQ(read(path(0)), "after delete\n");
#endif

    fs::resize_file(path(0), 0);
    write_log_record(*f, "after truncate\n");
    EXPECT_EQ(read(path(0)), "after truncate\n");

    // Another process appends 500 bytes: the rotation point moves with the real length.
    {
        std::ofstream out(path(0), std::ios::binary | std::ios::app);
        out << std::string(500, 'o');
    }
    write_log_record(*f, line(400, 'p'));  // 15 + 500 + 400 = 915: fits
    EXPECT_FALSE(fs::exists(path(1)));
    write_log_record(*f, line(100, 'q'));  // 1015 would pass 1000: rotate
    EXPECT_EQ(fs::file_size(path(1)), 915u);
    EXPECT_EQ(read(path(0)), line(100, 'q'));
    EXPECT_EQ(snapshot_log_state(*f).last_error, std::nullopt);
    EXPECT_EQ(read(path(0)).find("----"), std::string::npos);
}

TEST_F(RollingLog, OutageBuffersRetriesOncePerSecondAndEndsWithABanner) {
    fs::create_directories(path(0));  // a folder in the file's place: every open fails
    auto f = open();
    EXPECT_EQ(time_->sleeps, (std::vector<milliseconds>{milliseconds(50), milliseconds(200)}));
    auto s = snapshot_log_state(*f);
    // The system's own words for opening a folder as a file.
    const std::string err = "open log file " + path(0).string() + ": " + platform::open_append(path(0)).error().message();
    EXPECT_FALSE(s.active);
    EXPECT_FALSE(s.ever_opened);
    EXPECT_TRUE(s.reported);
    EXPECT_FALSE(s.file_path);
    EXPECT_EQ(s.last_error, err);

    write_log_record(*f, "q1\n");  // within the second after set-up: not even tried
    time_->now += seconds(1);
    write_log_record(*f, "q2\n");  // tried, fails again
    fs::remove(path(0));
    time_->now += milliseconds(999);
    write_log_record(*f, "q3\n");  // the file could open now, but the next try is not due
    s = snapshot_log_state(*f);
    EXPECT_EQ(s.buffered_records, 3u);
    EXPECT_FALSE(fs::exists(path(0)));

    time_->now += milliseconds(1);
    write_log_record(*f, "live\n");
    EXPECT_EQ(read(path(0)),
              "q1\nq2\nq3\n"
              "---- corvella-sonobridge: log reopened (epoch_s=1765650000, pid=" +
                  std::to_string(platform::current_pid()) + ", first_open_of_process=true) after open failure: " + err +
                  " | 3 record(s) above recovered from memory, 0 still buffered, 0 dropped this outage, 0 "
                  "since start ----\nlive\n");
    s = snapshot_log_state(*f);
    EXPECT_TRUE(s.active);
    EXPECT_TRUE(s.ever_opened);
    EXPECT_EQ(s.buffered_records, 0u);
    EXPECT_FALSE(s.last_error);
}

TEST_F(RollingLog, QueueKeepsAtMost64KiBAndCountsDroppedLines) {
    fs::create_directories(path(0));
    auto f = open();
    // 16 lines of 4096 bytes: exactly 65536, all kept.
    for (int i = 0; i < 16; ++i) write_log_record(*f, line(4096, static_cast<char>('a' + i)));
    EXPECT_EQ(snapshot_log_state(*f).buffered_records, 16u);
    EXPECT_EQ(snapshot_log_state(*f).dropped_records, 0u);
    // 4097 more bytes: dropping the oldest leaves 65537, still above, so two go.
    write_log_record(*f, line(4097, 'z'));
    auto s = snapshot_log_state(*f);
    EXPECT_EQ(s.dropped_records, 2u);
    EXPECT_EQ(s.buffered_records, 15u);
    // A single line above 64 KiB cannot be kept at all.
    write_log_record(*f, line(70000, 'Z'));
    s = snapshot_log_state(*f);
    EXPECT_EQ(s.dropped_records, 18u);
    EXPECT_EQ(s.buffered_records, 0u);

    write_log_record(*f, "kept\n");
    fs::remove(path(0));
    time_->now += seconds(1);
    write_log_record(*f, "back\n");
    auto text = read(path(0));
    EXPECT_EQ(text.rfind("kept\n---- ", 0), 0u) << text;
    EXPECT_NE(text.find("1 record(s) above recovered from memory, 0 still buffered, 18 dropped this outage, 18 "
                        "since start ----\nback\n"),
              std::string::npos)
        << text;
}

TEST_F(RollingLog, BannerCutsTheErrorAtACharacterBoundary) {
    // Place a two-byte character at bytes 159-160 of the open error text.
    const std::string prefix = "open log file " + (root_ / "").string();
    ASSERT_LT(prefix.size(), 150u);
    std::string name = std::string(159 - prefix.size(), 'n') + "\xc3\xa9" + std::string(60, 'n');
    const fs::path named = root_ / utf8::to_path(name);
    dir_ = named / "logs";
    fs::create_directories(named);
    write(named / "logs", "not a folder");
    auto f = open();
    const std::string err = *snapshot_log_state(*f).last_error;
    ASSERT_EQ(err.substr(159, 2), "\xc3\xa9");

    write_log_record(*f, "held\n");
    fs::remove(named / "logs");
    fs::create_directories(dir_);
    time_->now += seconds(1);
    write_log_record(*f, "back\n");
    auto text = read(path(0));
    EXPECT_NE(text.find("after open failure: " + err.substr(0, 159) + " | 1 record(s)"), std::string::npos) << text;
}

TEST_F(RollingLog, FlushStopsAtTheLimitThenTheNextLineRotates) {
    fs::create_directories(path(0));
    auto f = open(100);
    for (int i = 0; i < 3; ++i) write_log_record(*f, line(40, static_cast<char>('a' + i)));
    fs::remove(path(0));
    time_->now += seconds(1);
    write_log_record(*f, line(10, 'n'));
    // Two queued lines fit (80 bytes); the third waits; the banner follows them anyway.
    auto text = read(path(0));
    EXPECT_EQ(text.rfind(line(40, 'a') + line(40, 'b') + "---- ", 0), 0u) << text;
    EXPECT_NE(text.find("2 record(s) above recovered from memory, 1 still buffered"), std::string::npos);
    EXPECT_EQ(snapshot_log_state(*f).buffered_records, 2u);

    write_log_record(*f, "m\n");
    EXPECT_EQ(read(path(1)), text);
    EXPECT_EQ(read(path(0)), line(40, 'c') + line(10, 'n') + "m\n");
    EXPECT_EQ(snapshot_log_state(*f).buffered_records, 0u);
}

#if !defined(_WIN32)  // a file-size limit stands in for a full disk on Linux only
TEST_F(RollingLog, FailedWritesCountAsDroppedAndATornLineIsFinished) {
    auto f = open();
    write_log_record(*f, "one\n");
    DiskFullAt full(12);
    write_log_record(*f, "second line\n");  // only "second l" fits
    write_log_record(*f, "third\n");        // nothing fits, not even the torn line's end
    auto s = snapshot_log_state(*f);
    EXPECT_EQ(s.dropped_records, 2u);
    EXPECT_EQ(s.buffered_records, 0u);
    EXPECT_TRUE(s.active);
    ASSERT_TRUE(s.write_error.has_value());
    EXPECT_EQ(s.write_error->rfind("write log file " + path(0).string() + ": ", 0), 0u) << *s.write_error;

    full.lift();
    write_log_record(*f, "fourth\n");
    EXPECT_EQ(read(path(0)), "one\nsecond l\nfourth\n");
    EXPECT_EQ(snapshot_log_state(*f).dropped_records, 2u);
    EXPECT_FALSE(snapshot_log_state(*f).write_error) << "a write that went through ends the trouble";
}

TEST_F(RollingLog, AQueuedLineCutShortStaysQueuedAndIsWrittenWhole) {
    fs::create_directories(path(0));
    auto f = open();
    write_log_record(*f, "q1\n");
    write_log_record(*f, "q2\n");
    fs::remove(path(0));
    time_->now += seconds(1);
    {
        DiskFullAt full(4);
        write_log_record(*f, "live\n");  // q1 is written, q2 only in part; the banner is lost
        auto s = snapshot_log_state(*f);
        EXPECT_EQ(s.buffered_records, 2u);
        EXPECT_EQ(s.dropped_records, 0u);
        // Nothing is lost yet, but the file no longer takes lines: the status says so now.
        EXPECT_TRUE(s.active);
        ASSERT_TRUE(s.write_error.has_value());
        EXPECT_NE(s.write_error->find(path(0).string()), std::string::npos) << *s.write_error;
        EXPECT_NE(s.write_error->find("(os error 27)"), std::string::npos) << *s.write_error;  // EFBIG
    }
    write_log_record(*f, "next\n");
    EXPECT_EQ(read(path(0)), "q1\nq\nq2\nlive\nnext\n");
    EXPECT_EQ(snapshot_log_state(*f).buffered_records, 0u);
    EXPECT_FALSE(snapshot_log_state(*f).write_error);
}
#endif  // !_WIN32

TEST_F(RollingLog, StatusOfAHandleWithoutAFile) {
    auto none = log_status(LogHandle{});
    EXPECT_FALSE(none.reported);
    EXPECT_FALSE(none.last_error);
    auto reason = log_status(LogHandle{"no per-user config directory on this OS", nullptr});
    EXPECT_TRUE(reason.reported);
    EXPECT_FALSE(reason.active);
    EXPECT_EQ(reason.last_error, "no per-user config directory on this OS");
}

}  // namespace
}  // namespace cvsb
