// Symbolic links planted in the per-user folder, where the program writes: the
// log file, the logs folder, the lock file, the install token and the
// calibrations folder. Nothing is ever written, created, removed or re-moded
// through such a link, and each one is reported as a link.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logfile.hpp"
#include "log/logging.hpp"
#include "registry/cal_store.hpp"
#include "registry/install_token.hpp"
#include "registry/instance_lock.hpp"

namespace cvsb::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kOutsideToken = "0123456789abcdef0123456789abcdef";

// Everything below `root`: each entry's kind, mode and bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat sb {};
        ::lstat(e.path().c_str(), &sb);
        std::ostringstream what;
        what << std::oct << sb.st_mode;
        if (S_ISREG(sb.st_mode)) {
            std::ifstream in(e.path(), std::ios::binary);
            what << ' ' << in.rdbuf();
        }
        out[fs::relative(e.path(), root).string()] = what.str();
    }
    return out;
}

void write_file(const fs::path& p, const std::string& bytes, unsigned mode) {
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
}

registry::CalCurve flat_curve() {
    registry::CalCurve c;
    c.points = {{20.0f, 0.0f}, {20000.0f, 0.0f}};
    return c;
}

logging::LogFileClock no_sleep_clock() {
    auto clock = logging::system_log_file_clock();
    clock.sleep = [](std::chrono::milliseconds) {};
    return clock;
}

// The rolling log as the program sets it up, after one line.
std::string log_state(const fs::path& dir) {
    auto log = create_rolling_log_file(dir / "logs", "helper", logging::kLogMaxBytes, logging::kLogMaxFiles, no_sleep_clock());
    write_log_record(*log, "a line\n");
    const logging::LogStatus st = snapshot_log_state(*log);
    return (st.active ? "active: " : "stopped: ") + st.last_error.value_or("");
}

struct LinkCase {
    const char* name;
    const char* planted;  // the path in the per-user folder that is a link
    const char* target;   // where it leads, in the outside folder
    std::function<std::string(const fs::path& dir)> act;  // what the program reports
    std::vector<std::string> says;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class PlantedLinks : public ::testing::TestWithParam<LinkCase> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cvsb-links-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        dir_ = root_ / "Sonobridge";
        outside_ = root_ / "outside";
        fs::create_directories(dir_);
        fs::create_directories(outside_ / "folder");
        write_file(outside_ / "file", kOutsideToken, 0644);
        write_file(outside_ / "folder" / "Mic.json", registry::cal_file_text(flat_curve()), 0644);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_, dir_, outside_;
};

TEST_P(PlantedLinks, NothingIsWrittenThroughTheLinkAndItIsReported) {
    const LinkCase& c = GetParam();
    fs::create_directories((dir_ / c.planted).parent_path());
    fs::create_symlink(outside_ / c.target, dir_ / c.planted);
    const auto before = snapshot(outside_);
    const std::string report = c.act(dir_);
    EXPECT_EQ(snapshot(outside_), before) << c.name << ": something was written through the link";
    for (const auto& text : c.says) EXPECT_THAT(report, HasSubstr(text)) << c.name;
}

const LinkCase kCases[] = {
    {"log file", "logs/helper.log", "file", log_state,
     {"stopped: open log file ", "logs/helper.log: is a symbolic link; links are not followed (os error 40)"}},
    {"log file to nowhere", "logs/helper.log", "missing", log_state,
     {"stopped: ", "is a symbolic link; links are not followed"}},
    {"logs folder", "logs", "folder", log_state,
     {"stopped: open log file ", "/logs is a symbolic link; links are not followed"}},
    {"lock file to nowhere", "instance.lock", "missing",
     [](const fs::path& dir) {
         auto lock = registry::acquire_instance_lock(dir);
         return lock.ok() ? std::string("locked") : lock.error().chain_text();
     },
     {"open ", "instance.lock: is a symbolic link; links are not followed (os error 40)"}},
    {"lock file", "instance.lock", "file",
     [](const fs::path& dir) {
         auto lock = registry::acquire_instance_lock(dir);
         return lock.ok() ? std::string("locked") : lock.error().chain_text();
     },
     {"instance.lock: is a symbolic link"}},
    {"install token", "install_token", "file",
     [](const fs::path& dir) {
         logging::start_capture();
         auto token = registry::load_or_create_install_token_in(dir);
         std::string report = logging::end_capture();
         if (token.ok() && *token == kOutsideToken) report += "the outside token was used";
         struct stat sb {};
         // The link itself was replaced by a file of the program's own.
         if (::lstat((dir / "install_token").c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) report += "[a file now]";
         return report;
     },
     {"a new token was made", "reason=is a symbolic link; links are not followed", "[a file now]"}},
    {"calibrations folder, save", "calibrations", "folder",
     [](const fs::path& dir) {
         auto st = registry::save_cal_curve(registry::CalStore{dir / "calibrations"}, "Other", flat_curve());
         return st.ok() ? std::string("saved") : st.error().chain_text();
     },
     {"failed to write cal file ", "/calibrations is a symbolic link; links are not followed"}},
    {"calibrations folder, delete", "calibrations", "folder",
     [](const fs::path& dir) {
         auto st = registry::delete_cal_curve(registry::CalStore{dir / "calibrations"}, "Mic");
         return st.ok() ? std::string("deleted") : st.error().chain_text();
     },
     {"failed to delete cal file ", "is a symbolic link"}},
    {"calibrations folder, migrate", "calibrations", "folder",
     [](const fs::path& dir) {
         auto moved = registry::migrate_cal_file(registry::CalStore{dir / "calibrations"}, "Mic", "mic-1");
         return moved.ok() ? std::string("moved: ") + (*moved ? "yes" : "no") : moved.error().chain_text();
     },
     {"migrate cal ", "is a symbolic link"}},
};

INSTANTIATE_TEST_SUITE_P(PerUserFolder, PlantedLinks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The calibrations store still opens (curves are read as they are) and says
// once, at WARN, that it writes nothing there.
TEST(PlantedLinksCalStore, OpeningALinkedCalibrationsFolderWarns) {
    char tmpl[] = "/tmp/cvsb-links-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    fs::create_directories(root / "Corvella" / "Sonobridge");
    fs::create_directories(root / "elsewhere");
    fs::create_symlink(root / "elsewhere", root / "Corvella" / "Sonobridge" / "calibrations");
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    logging::start_capture();
    auto store = registry::open_cal_store();
    const std::string log = logging::end_capture();
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(store.ok()) << store.error().chain_text();
    EXPECT_THAT(log, HasSubstr("WARN"));
    EXPECT_THAT(log, HasSubstr("calibrations folder refused; no calibration is written into it error="));
    EXPECT_THAT(log, HasSubstr("/calibrations is a symbolic link; links are not followed"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace cvsb::platform
