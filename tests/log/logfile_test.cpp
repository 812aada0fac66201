/*
 * Checks the rolling log file through an injected clock with virtual steady time, a fixed wall
 * time and a recorded sleep. create_rolling_log_file opens helper.log under a temp folder,
 * write_log_record appends records, and snapshot_log_state reads back its flags, counters and
 * errors. The cases cover file naming, size-based rotation that shifts older copies, following a
 * file changed from outside, and open outages. In an open outage, records queue in a 64 KiB memory
 * buffer, opens are retried once a second, and a reopened banner follows. Write outages come
 * through an injected LogFileIo and end with a resumed banner.
 */
#include "log/logfile.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/append_file.hpp"
#include "platform/process.hpp"
#include "support/disk_full.hpp"
#include "support/portable.hpp"
#include "util/utf8.hpp"

namespace cvsb::logging {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

// Shared by the fixture and the clock's lambdas. Sleeps are recorded and advance now, so set-up
// retries cost no real time and their lengths can be checked.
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

    // The lambdas hold their own shared_ptr copy, so VirtualTime lives as long as the log keeps
    // the clock, even after the fixture changes time_.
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

// The length includes the newline, so a line's size equals the bytes it adds to a file.
std::string line(std::size_t total_len, char fill = 'x') { return std::string(total_len - 1, fill) + "\n"; }

#if !defined(_WIN32)
using cvsb::testing::DiskFullAt;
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
    // A first open that succeeds needs no retry sleep.
    EXPECT_TRUE(time_->sleeps.empty());

    write_log_record(*f, "one\n");
    write_log_record(*f, "");
    write_log_record(*f, "two\n");
    EXPECT_EQ(read(path(0)), "one\ntwo\n");
}

// Rotation happens when current size plus the new line would exceed the limit; landing exactly on
// it is allowed.
TEST_F(RollingLog, RotatesOnlyWhenALineWouldPassTheLimit) {
    auto f = open();
    write_log_record(*f, line(1000, 'a'));
    write_log_record(*f, line(kLogMaxBytes - 1000, 'b'));  // exactly 1 MiB: no rotation
    EXPECT_FALSE(fs::exists(path(1)));
    EXPECT_EQ(fs::file_size(path(0)), kLogMaxBytes);

    // 1 MiB + 2 bytes would pass the limit, so the full file moves to index 1 and the new line
    // starts an empty file.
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
    // The earlier index-1 copy was shifted to index 2 by this rotation.
    EXPECT_EQ(fs::file_size(path(2)), kLogMaxBytes);
}

TEST_F(RollingLog, RotationShiftsEveryOlderCopyAndDropsTheOldest) {
    fs::create_directories(dir_);
    for (int i = 1; i <= 4; ++i) write(path(i), "old" + std::to_string(i) + "\n");
    // With four older copies present and a 100-byte limit, one rotation moves each copy up an
    // index. old4 goes, and nothing is left at index 5.
    auto f = open(100);
    write_log_record(*f, line(90, 'x'));
    // 90 + 20 = 110 passes 100, so the file rotates before the line is written.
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

    // Truncation from outside is followed the same way: the next record lands in the now-empty
    // file.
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
    // Following an outside change is not an outage, so no error is stored and no banner is
    // written.
    EXPECT_EQ(read(path(0)).find("----"), std::string::npos);
}

// A folder where the file belongs makes every open fail. Set-up sleeps 50 ms and then 200 ms
// between its tries, then gives up and reports the error while staying inactive.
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
    // All three records sit in memory; nothing has touched the disk.
    EXPECT_EQ(s.buffered_records, 3u);
    EXPECT_FALSE(fs::exists(path(0)));

    time_->now += milliseconds(1);
    // Exactly one second after the failed try, the retry is due. It opens the file and writes the
    // queued records in order, then the reopened banner with the counts, then the new record.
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

// The open outage keeps records in memory with a byte cap of 64 KiB (65536).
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
    // 65536 + 4097 = 69633. Dropping 'a' leaves 65537, and dropping 'b' leaves 61441, so 14 old
    // lines plus 'z' remain.
    EXPECT_EQ(s.dropped_records, 2u);
    EXPECT_EQ(s.buffered_records, 15u);
    // A single line above 64 KiB cannot be kept at all.
    write_log_record(*f, line(70000, 'Z'));
    s = snapshot_log_state(*f);
    // The 70000-byte line empties the queue: 2 earlier drops + 15 queued + the line itself = 18.
    EXPECT_EQ(s.dropped_records, 18u);
    EXPECT_EQ(s.buffered_records, 0u);

    write_log_record(*f, "kept\n");
    fs::remove(path(0));
    time_->now += seconds(1);
    write_log_record(*f, "back\n");
    auto text = read(path(0));
    // The file starts with the one held record, then the banner. Its counts show 18 dropped both
    // for this outage and since start.
    EXPECT_EQ(text.rfind("kept\n---- ", 0), 0u) << text;
    EXPECT_NE(text.find("1 record(s) above recovered from memory, 0 still buffered, 18 dropped this outage, 18 "
                        "since start ----\nback\n"),
              std::string::npos)
        << text;
}

// The banner shortens a long open error. The cut must not split a multi-byte UTF-8 character, so a
// character straddling the cut point is left out whole.
TEST_F(RollingLog, BannerCutsTheErrorAtACharacterBoundary) {
    // Place a two-byte character at bytes 159-160 of the open error text.
    const std::string prefix = "open log file " + (root_ / "").string();
    ASSERT_LT(prefix.size(), 150u);
    // The padding makes the error's first 159 bytes end just before the two-byte character.
    std::string name = std::string(159 - prefix.size(), 'n') + "\xc3\xa9" + std::string(60, 'n');
    const fs::path named = root_ / util::utf8::to_path(name);
    dir_ = named / "logs";
    fs::create_directories(named);
    // A file named logs where the folder belongs makes every open fail.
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
    // Only the first 159 bytes appear: the character at 159-160 is left out rather than split.
    EXPECT_NE(text.find("after open failure: " + err.substr(0, 159) + " | 1 record(s)"), std::string::npos) << text;
}

// With a 100-byte limit, the flush writes 'a' and 'b' (80 bytes), but 'c' would make 120 and stays
// queued. The banner is written anyway. The new 'n' line queues behind 'c' so order is kept.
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

    // The file is already past 100 bytes, so this record rotates it. The queued 'c' and 'n' go
    // first into the fresh file.
    write_log_record(*f, "m\n");
    EXPECT_EQ(read(path(1)), text);
    EXPECT_EQ(read(path(0)), line(40, 'c') + line(10, 'n') + "m\n");
    EXPECT_EQ(snapshot_log_state(*f).buffered_records, 0u);
}

// The banner that ends a write outage, with the error and counts it reports.
std::string resumed_banner(const std::string& error, const std::string& counts) {
    return "---- corvella-sonobridge: log resumed (epoch_s=1765650000, pid=" +
           std::to_string(platform::current_pid()) + ") after write failure: " + error + " | " + counts + " ----\n";
}

// A disk that fills and empties at the test's word: an append it refuses fails
// and, when `sticks` is set, leaves that many bytes in the file that could not be
// cut off again.
struct FakeDisk {
    // By default, every append goes through.
    std::function<bool(std::string_view bytes)> refuses = [](std::string_view) { return false; };
    std::size_t sticks = 0;
    std::size_t refused = 0;  // appends refused so far
    void fill() {
        refuses = [](std::string_view) { return true; };
    }
    void empty() {
        refuses = [](std::string_view) { return false; };
    }
};

// Swaps the file's append for the FakeDisk. A refused append counts itself, optionally writes the
// first `sticks` bytes and reports them through `left`. It then fails with kNoSpace, as a real
// full disk would.
class FullDisk : public RollingLog {
protected:
    static constexpr const char* kNoSpace = "No space left on device (os error 28)";
    std::shared_ptr<RollingLogFile> open_on_disk() {
        auto disk = disk_;
        LogFileIo io{[disk](platform::AppendFile& file, std::string_view bytes, std::size_t* left) -> Status {
            if (!disk->refuses(bytes)) return file.append_whole(bytes, left);
            ++disk->refused;
            const std::size_t stuck = std::min(disk->sticks, bytes.size());
            if (stuck > 0) (void)file.append_whole(bytes.substr(0, stuck));
            // `left` tells the log how many bytes of the refused append stayed in the file.
            if (left) *left = stuck;
            return Error(kNoSpace);
        }};
        return create_rolling_log_file(dir_, "helper", kLogMaxBytes, kLogMaxFiles, clock(), std::move(io));
    }
    std::string write_error() const { return "write log file " + path(0).string() + ": " + kNoSpace; }

    std::shared_ptr<FakeDisk> disk_ = std::make_shared<FakeDisk>();
};

TEST_F(FullDisk, AStartOnAFullDiskKeepsItsRecordsAndWritesThemWithABannerOnceSpaceReturns) {
    disk_->fill();
    auto f = open_on_disk();
    std::string start_up;
    for (int i = 0; i < 43; ++i) {
        const std::string rec = "start-up record " + std::to_string(i) + "\n";
        write_log_record(*f, rec);
        start_up += rec;
    }
    auto s = snapshot_log_state(*f);
    // Open succeeded, so last_error is empty. Only write_error is set, and error() reports it.
    EXPECT_TRUE(s.active) << "the file is open; it only takes no writes";
    EXPECT_EQ(s.buffered_records, 43u);
    EXPECT_EQ(s.dropped_records, 0u);
    EXPECT_FALSE(s.last_error);
    EXPECT_EQ(s.write_error, write_error());
    EXPECT_EQ(s.error(), write_error()) << "what /version reports";
    EXPECT_EQ(read(path(0)), "");
    EXPECT_EQ(disk_->refused, 43u) << "every line tries the disk again";

    disk_->empty();
    // The first write that goes through flushes the 43 held records, then the resumed banner, then
    // the new line.
    write_log_record(*f, "space again\n");
    write_log_record(*f, "later\n");
    EXPECT_EQ(read(path(0)),
              start_up +
                  resumed_banner(write_error(), "43 record(s) above recovered from memory, 0 still buffered, 0 "
                                                "dropped this outage, 0 since start") +
                  "space again\nlater\n");
    s = snapshot_log_state(*f);
    EXPECT_EQ(s.buffered_records, 0u);
    EXPECT_FALSE(s.write_error);
    EXPECT_FALSE(s.error());
}

TEST_F(FullDisk, HeldRecordsShareTheQueuesBoundAndTheLossIsCounted) {
    auto f = open_on_disk();
    write_log_record(*f, "before\n");
    disk_->fill();
    // 17 lines of 4096 bytes: the first one goes over 64 KiB and is counted.
    for (int i = 0; i < 17; ++i) write_log_record(*f, line(4096, static_cast<char>('a' + i)));
    auto s = snapshot_log_state(*f);
    EXPECT_EQ(s.buffered_records, 16u);
    EXPECT_EQ(s.dropped_records, 1u);

    disk_->empty();
    write_log_record(*f, "after\n");
    std::string held;
    for (int i = 1; i < 17; ++i) held += line(4096, static_cast<char>('a' + i));
    EXPECT_EQ(read(path(0)), "before\n" + held +
                                 resumed_banner(write_error(), "16 record(s) above recovered from memory, 0 still "
                                                               "buffered, 1 dropped this outage, 1 since start") +
                                 "after\n");
    EXPECT_EQ(snapshot_log_state(*f).dropped_records, 1u);
}

// Once the held record is out, a banner is owed. If the banner is refused, later records queue
// behind it rather than being written ahead of it.
TEST_F(FullDisk, ALineNeverGoesAheadOfTheBannerItOwes) {
    auto f = open_on_disk();
    disk_->fill();
    write_log_record(*f, "held\n");
    // The held line goes out, but the disk is full again when the banner comes.
    disk_->refuses = [](std::string_view bytes) { return bytes.starts_with("----"); };
    write_log_record(*f, "one\n");
    EXPECT_EQ(read(path(0)), "held\n");
    // 'one' waits behind the owed banner, and the write error stays set.
    EXPECT_EQ(snapshot_log_state(*f).buffered_records, 1u);
    EXPECT_EQ(snapshot_log_state(*f).write_error, write_error());

    disk_->empty();
    write_log_record(*f, "two\n");
    EXPECT_EQ(read(path(0)), "held\none\n" +
                                 resumed_banner(write_error(), "2 record(s) above recovered from memory, 0 still "
                                                               "buffered, 0 dropped this outage, 0 since start") +
                                 "two\n");
}

TEST_F(FullDisk, BytesThatCouldNotBeCutOffEndAsALineOfTheirOwn) {
    auto f = open_on_disk();
    write_log_record(*f, "one\n");
    disk_->fill();
    // A refused append leaves its first 8 bytes in the file.
    disk_->sticks = 8;
    write_log_record(*f, "second line\n");
    EXPECT_EQ(read(path(0)), "one\nsecond l");
    disk_->empty();
    write_log_record(*f, "third\n");
    // On recovery, a newline ends the stuck fragment on its own line. The whole record is then
    // written again.
    EXPECT_EQ(read(path(0)), "one\nsecond l\nsecond line\n" +
                                 resumed_banner(write_error(), "1 record(s) above recovered from memory, 0 still "
                                                               "buffered, 0 dropped this outage, 0 since start") +
                                 "third\n");
}

#if !defined(_WIN32)  // a file-size limit stands in for a full disk on Linux only
TEST_F(RollingLog, AWriteCutShortIsTakenBackAndTheLineHeld) {
    auto f = open();
    write_log_record(*f, "one\n");
    // 'one\n' is 4 bytes, and 'second line\n' would make 16 against a 12-byte limit.
    DiskFullAt full(12);
    write_log_record(*f, "second line\n");  // "second l" would fit: it is cut off again
    // 'third' is held behind 'second line' so the order on disk matches the order written.
    write_log_record(*f, "third\n");
    EXPECT_EQ(read(path(0)), "one\n");
    auto s = snapshot_log_state(*f);
    EXPECT_EQ(s.dropped_records, 0u);
    EXPECT_EQ(s.buffered_records, 2u);
    EXPECT_TRUE(s.active);
    ASSERT_TRUE(s.write_error.has_value());
    EXPECT_EQ(s.write_error->rfind("write log file " + path(0).string() + ": ", 0), 0u) << *s.write_error;
    EXPECT_NE(s.write_error->find("(os error 27)"), std::string::npos) << *s.write_error;  // EFBIG

    full.lift();
    write_log_record(*f, "fourth\n");
    EXPECT_EQ(read(path(0)), "one\nsecond line\nthird\n" +
                                 resumed_banner(*s.write_error, "2 record(s) above recovered from memory, 0 still "
                                                                "buffered, 0 dropped this outage, 0 since start") +
                                 "fourth\n");
    EXPECT_FALSE(snapshot_log_state(*f).write_error) << "a write that went through ends the trouble";
}

// During the reopen flush, a 4-byte limit lets 'q1' (3 bytes) in, but 'q2' would make 6 and is
// taken back. 'q2' and 'live' are held, and the reopened banner is kept until the next write that
// goes through.
TEST_F(RollingLog, AFlushCutShortAfterAReopenKeepsItsBannerForLater) {
    fs::create_directories(path(0));
    auto f = open();
    const std::string open_error = *snapshot_log_state(*f).last_error;
    write_log_record(*f, "q1\n");
    write_log_record(*f, "q2\n");
    fs::remove(path(0));
    time_->now += seconds(1);
    {
        DiskFullAt full(4);
        write_log_record(*f, "live\n");  // q1 is written, q2 does not fit and is taken back
        EXPECT_EQ(read(path(0)), "q1\n");
        auto s = snapshot_log_state(*f);
        EXPECT_EQ(s.buffered_records, 2u);
        EXPECT_EQ(s.dropped_records, 0u);
        EXPECT_TRUE(s.active);
        ASSERT_TRUE(s.write_error.has_value());
        EXPECT_NE(s.write_error->find(path(0).string()), std::string::npos) << *s.write_error;
    }
    write_log_record(*f, "next\n");
    // Once the limit is lifted, the held records, the owed reopened banner with the original open
    // error, and the new record follow in order.
    EXPECT_EQ(read(path(0)), "q1\nq2\nlive\n"
                             "---- corvella-sonobridge: log reopened (epoch_s=1765650000, pid=" +
                                 std::to_string(platform::current_pid()) +
                                 ", first_open_of_process=true) after open failure: " + open_error +
                                 " | 3 record(s) above recovered from memory, 0 still buffered, 0 dropped this "
                                 "outage, 0 since start ----\nnext\n");
    EXPECT_EQ(snapshot_log_state(*f).buffered_records, 0u);
    EXPECT_FALSE(snapshot_log_state(*f).write_error);
}
#endif  // !_WIN32

// A handle with no file reports nothing by default. Given a reason, it reports inactive with that
// reason as its last error.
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
}  // namespace cvsb::logging
