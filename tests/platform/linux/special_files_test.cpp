// Files that are no regular files, planted in the per-user folder where the
// program reads or writes: a FIFO (with and without a reader), a folder, a
// socket, links to a FIFO and to /dev/zero. Every place answers at once (none
// waits for a writer or reads without end), says what it met, goes on as its
// file were unreadable and leaves the planted file as it is.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logfile.hpp"
#include "log/logging.hpp"
#include "registry/cal_parser.hpp"
#include "registry/cal_store.hpp"
#include "registry/device_prefs.hpp"
#include "registry/install_token.hpp"
#include "registry/instance_lock.hpp"
#include "registry/mic_identity.hpp"
#include "registry/mic_labels.hpp"
#include "platform/random.hpp"
#include "registry/portal_settings.hpp"
#include "support/portable.hpp"

namespace cvsb::platform::special_files {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

enum class Kind { Fifo, FifoWithReader, Folder, Socket, LinkToFifo, LinkToZero };

struct KindCase {
    Kind kind;
    const char* name;
};

const KindCase kKinds[] = {
    {Kind::Fifo, "fifo"},          {Kind::FifoWithReader, "fifo_with_reader"}, {Kind::Folder, "folder"},
    {Kind::Socket, "socket"},      {Kind::LinkToFifo, "link_to_fifo"},          {Kind::LinkToZero, "link_to_dev_zero"},
};

void PrintTo(const KindCase& k, std::ostream* os) { *os << k.name; }

// What stands at `path`: its type and, for a link, where it leads.
std::string what_is(const fs::path& path) {
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0) return "nothing";
    if (S_ISLNK(sb.st_mode)) return "link to " + fs::read_symlink(path).string();
    if (S_ISFIFO(sb.st_mode)) return "fifo";
    if (S_ISDIR(sb.st_mode)) return "folder";
    if (S_ISSOCK(sb.st_mode)) return "socket";
    if (S_ISREG(sb.st_mode)) return "file";
    return "other";
}

// A place of the per-user folder and what the program does there; `act`
// returns a report of what it said and did.
struct Place {
    const char* name;
    const char* file;  // relative to the per-user folder
    std::function<std::string(const fs::path& dir, const fs::path& file)> act;
    std::vector<std::string> says;
};

void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

template <class T>
std::string error_or(const Result<T>& r, const std::string& ok) {
    return r.ok() ? ok : r.error().chain_text();
}

template <class Act>
std::string captured(const Act& act) {
    logging::start_capture();
    std::string report = act();
    return report + "\n" + logging::end_capture();
}

logging::LogFileClock clock_without_pauses() {
    auto clock = logging::system_log_file_clock();
    clock.sleep = [](std::chrono::milliseconds) {};
    return clock;
}

const char* const kLeftAlone = "); it was left as it is";

const Place kPlaces[] = {
    {"mic_labels", "mic_labels.json",
     [](const fs::path&, const fs::path& file) {
         return captured([&] {
             const bool empty = registry::load_label_file(file) == registry::LabelFile{};
             registry::LabelFile labels;
             labels.by_device_uid["Mic"] = registry::MicEntry{{"A name", std::nullopt, false}};
             auto saved = registry::write_label_file(file, labels);
             return std::string(empty ? "empty; " : "not empty; ") + error_or(saved, "saved");
         });
     },
     {"empty; persist mic labels to ", kLeftAlone, "mic label file unreadable — continuing with no labels path="}},
    {"mic_identity", "mic_identity.json",
     [](const fs::path&, const fs::path& file) {
         return captured([&] {
             const bool empty = registry::load_identity_file(file) == registry::IdentityFile{};
             auto ids = registry::bind_mic_identities_with(file, {"Mic"}, 7, platform::random_16);
             return std::string(empty ? "empty; " : "not empty; ") + (ids.persisted ? "persisted" : "not persisted");
         });
     },
     {"empty; not persisted", "mic identity file unreadable — continuing with every channel unbound path=",
      "could not persist mic identities", kLeftAlone}},
    {"device_selection", "device_selection.json",
     [](const fs::path&, const fs::path& file) {
         return captured([&] {
             const bool empty = registry::load_device_selection(file).arrays.empty();
             registry::DeviceSelectionFile selection;
             selection.arrays["Array"] = {registry::ArrayMember{"Mic", std::nullopt, std::nullopt}};
             auto saved = registry::persist_device_selection(file, selection);
             return std::string(empty ? "empty; " : "not empty; ") + error_or(saved, "saved");
         });
     },
     {"empty; persist device selection to ", kLeftAlone, "device selection file unreadable — using auto mode path="}},
    {"portal settings", "portal.json",
     [](const fs::path& dir, const fs::path&) {
         return captured([&] {
             auto settings = registry::load_portal_settings(dir);
             if (!settings.ok()) return settings.error().chain_text();
             const auto defaults = registry::default_portal_settings();
             return std::string(settings->origin == defaults.origin &&
                                        settings->public_key_pem == defaults.public_key_pem
                                    ? "built-in"
                                    : "from the file");
         });
     },
     {"built-in", "portal settings file unreadable — using the built-in portal settings path="}},
    {"log file", "logs/helper.log",
     [](const fs::path& dir, const fs::path&) {
         auto log = logging::create_rolling_log_file(dir / "logs", "helper", logging::kLogMaxBytes,
                                                     logging::kLogMaxFiles, clock_without_pauses());
         logging::write_log_record(*log, "a line\n");
         const logging::LogStatus st = logging::snapshot_log_state(*log);
         return (st.active ? "active: " : "stopped: ") + st.last_error.value_or("");
     },
     {"stopped: open log file "}},
    {"instance lock", "instance.lock",
     [](const fs::path& dir, const fs::path&) {
         registry::LockClock never_waits{[] { return std::chrono::steady_clock::now() + std::chrono::hours(1); },
                                         [](std::chrono::milliseconds) { return true; }};
         auto lock = registry::acquire_instance_lock(dir, never_waits);
         std::string report = error_or(lock, "no error");
         if (lock.ok() && lock->outcome == registry::InstanceLock::Outcome::Taken) report += ", taken";
         report += registry::instance_lock_held(dir) ? "; held" : "; not held";
         return report;
     },
     {"open ", "instance.lock: ", "; not held"}},
    {"calibration file", "calibrations/Mic.json",
     [](const fs::path& dir, const fs::path&) {
         auto curve = registry::load_cal_curve(registry::CalStore{dir / "calibrations"}, "Mic");
         return error_or(curve, "no error");
     },
     {"calibrations/Mic.json is not a regular file"}},
    {"calibration import", "import.cal",
     [](const fs::path& dir, const fs::path& file) {
         fs::create_directories(dir / "calibrations");
         auto curve = registry::import_cal_file(registry::CalStore{dir / "calibrations"}, "Mic", file);
         return error_or(curve, "imported");
     },
     {"import.cal is not a regular file"}},
};

class SpecialFiles : public ::testing::TestWithParam<std::tuple<Place, KindCase>> {
protected:
    void SetUp() override {
        root_ = cvsb::testing::make_temp_dir("cvsb-special-");
        dir_ = root_ / "Sonobridge";
        fs::create_directories(dir_);
        fs::create_directories(root_ / "outside");
    }
    void TearDown() override {
        if (reader_ >= 0) ::close(reader_);
        if (socket_ >= 0) ::close(socket_);
        fs::remove_all(root_);
    }

    // Makes the kind of file at `path`.
    void plant(Kind kind, const fs::path& path) {
        fs::create_directories(path.parent_path());
        const fs::path fifo_outside = root_ / "outside" / "fifo";
        switch (kind) {
            case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Kind::FifoWithReader:
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader_, 0);
                break;
            case Kind::Folder: fs::create_directory(path); break;
            case Kind::Socket: {
                socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ASSERT_GE(socket_, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                ASSERT_LT(path.string().size(), sizeof addr.sun_path);
                std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
                ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
                ASSERT_EQ(::listen(socket_, 1), 0);
                break;
            }
            case Kind::LinkToFifo:
                ASSERT_EQ(::mkfifo(fifo_outside.c_str(), 0600), 0);
                fs::create_symlink(fifo_outside, path);
                break;
            case Kind::LinkToZero: fs::create_symlink("/dev/zero", path); break;
        }
    }

    fs::path root_, dir_;
    int reader_ = -1;
    int socket_ = -1;
};

TEST_P(SpecialFiles, EachPlaceAnswersSaysWhatItMetAndLeavesTheFileAlone) {
    const auto& [place, kind] = GetParam();
    const fs::path file = dir_ / place.file;
    plant(kind.kind, file);
    const std::string before = what_is(file);
    const std::string report = place.act(dir_, file);
    for (const auto& text : place.says) EXPECT_THAT(report, HasSubstr(text)) << place.name << ", " << kind.name;
    EXPECT_EQ(what_is(file), before) << place.name << ", " << kind.name << ": " << report;
    if (kind.kind == Kind::Fifo || kind.kind == Kind::FifoWithReader) {
        // Not a word of the program went into the pipe.
        char buf[16];
        if (reader_ >= 0) {
            EXPECT_LE(::read(reader_, buf, sizeof buf), 0) << place.name;
        }
        EXPECT_THAT(report, HasSubstr("not a regular file")) << place.name;
    }
    EXPECT_FALSE(fs::exists(dir_ / (std::string(place.file) + ".unreadable"))) << place.name;
}

INSTANTIATE_TEST_SUITE_P(PerUserFolder, SpecialFiles, ::testing::Combine(::testing::ValuesIn(kPlaces),
                                                                         ::testing::ValuesIn(kKinds)),
                         [](const ::testing::TestParamInfo<std::tuple<Place, KindCase>>& info) {
                             std::string name;
                             for (const char* p = std::get<0>(info.param).name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name + "_" + std::get<1>(info.param).name;
                         });

// The install token is the program's own: a special file in its place gives
// way to a token of its own (a folder cannot, and stops the start with the
// path named), the way a planted link does.
TEST(SpecialFilesToken, ASpecialFileInTheTokensPlaceIsReplacedByANewToken) {
    const fs::path dir = cvsb::testing::make_temp_dir("cvsb-special-");
    for (const char* kind : {"fifo", "socket", "folder"}) {
        const fs::path path = dir / "install_token";
        fs::remove_all(path);
        int sock = -1;
        if (std::string(kind) == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (std::string(kind) == "folder") fs::create_directory(path);
        if (std::string(kind) == "socket") {
            sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        }
        logging::start_capture();
        auto token = registry::load_or_create_install_token_in(dir);
        const std::string log = logging::end_capture();
        if (sock >= 0) ::close(sock);
        if (std::string(kind) == "folder") {
            ASSERT_FALSE(token.ok()) << kind;
            EXPECT_EQ(token.error().message(), "persist install token to " + path.string());
            EXPECT_TRUE(fs::is_directory(path));
            continue;
        }
        ASSERT_TRUE(token.ok()) << kind << ": " << token.error().chain_text();
        EXPECT_EQ(what_is(path), "file") << kind;
        EXPECT_THAT(log, HasSubstr("a new token was made — pair the portal again path=" + path.string() +
                                   " reason=not a regular file"))
            << kind;
    }
    fs::remove_all(dir);
}

// A huge sparse store is refused by its size: nothing of it is read, so the
// program's memory does not grow by it.
TEST(SpecialFilesSize, AHugeSparseStoreIsRefusedWithoutReadingIt) {
    const fs::path dir = cvsb::testing::make_temp_dir("cvsb-special-");
    const fs::path file = dir / "mic_identity.json";
    { std::ofstream(file) << "{"; }
    fs::resize_file(file, 1536ull * 1024 * 1024);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    logging::start_capture();
    auto ids = registry::bind_mic_identities_with(file, {"Mic"}, 7, platform::random_16);
    const std::string log = logging::end_capture();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_THAT(log, HasSubstr("mic identity file unreadable — continuing with every channel unbound path=" +
                               file.string() + " error=larger than 4 MiB"));
    EXPECT_FALSE(ids.persisted);
    EXPECT_EQ(fs::file_size(file), 1536ull * 1024 * 1024) << "left as it is";
    EXPECT_FALSE(fs::exists(dir / "mic_identity.json.unreadable")) << "never copied";
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes more at the peak";
    fs::remove_all(dir);
}

}  // namespace
}  // namespace cvsb::platform::special_files
