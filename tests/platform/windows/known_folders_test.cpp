// The per-user folder on Windows: the roaming known folder of the profile, then
// Corvella\Sonobridge, also under a user name outside ASCII.
#include "platform/known_folders.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "registry/cal_parser.hpp"
#include "registry/cal_store.hpp"
#include "platform/fs.hpp"
#include "registry/config_dir.hpp"
#include "support/portable.hpp"
#include "util/utf8.hpp"

namespace cvsb::platform {
namespace {
namespace fs = std::filesystem;

TEST(WindowsKnownFolders, RoamingFolderIsTheProfilesAppDataRoaming) {
    auto dir = platform::roaming_app_data_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->is_absolute());
    EXPECT_EQ(dir->filename(), "Roaming");
    EXPECT_EQ(dir->parent_path().filename(), "AppData");
    EXPECT_TRUE(fs::is_directory(*dir));
}

TEST(WindowsKnownFolders, NonAsciiUserFolderHoldsTheStoresAndCalibrations) {
    const fs::path root = testing::make_temp_dir("cvsb-winuser-");
    const fs::path roaming = root / util::utf8::to_path("Jürgen Ødegård") / "AppData" / "Roaming";
    testing::ScopedRoamingDir scoped(roaming);

    auto dir = registry::config_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().chain_text();
    EXPECT_EQ(*dir, roaming / "Corvella" / "Sonobridge");
    EXPECT_TRUE(fs::is_directory(*dir));

    // A calibration file in a non-ASCII folder, for a device with a non-ASCII name.
    const fs::path source_dir = root / util::utf8::to_path("Mesures été");
    fs::create_directories(source_dir);
    const fs::path source = source_dir / util::utf8::to_path("micrófono.txt");
    ASSERT_TRUE(platform::write_file_atomic(source, "20 0.5\n20000 -1.0\n").ok());
    auto store = registry::open_cal_store();
    ASSERT_TRUE(store.ok()) << store.error().chain_text();
    auto imported = registry::import_cal_file(*store, "Micrófono USB «A»", source);
    ASSERT_TRUE(imported.ok()) << imported.error().chain_text();
    const fs::path stored = *dir / "calibrations" / L"Micr\u00f3fono USB \u00abA\u00bb.json";
    EXPECT_TRUE(fs::exists(stored));
    EXPECT_EQ(registry::cal_file_path(*store, "Micrófono USB «A»"), stored);
    auto loaded = registry::load_cal_curve(*store, "Micrófono USB «A»");
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->points.size(), 2u);
    fs::remove_all(root);
}

}  // namespace
}  // namespace cvsb::platform
