// A throw-away per-user folder for the store tests: the roaming folder points at
// a fresh temporary folder for the test's length; files are written and read back
// whole so stores can be compared byte for byte.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/portable.hpp"

namespace cvsb::testing_support {

class TempConfig : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = cvsb::testing::make_temp_dir("cvsb-registry-");
        roaming_ = std::make_unique<cvsb::testing::ScopedRoamingDir>(root_);
        dir_ = root_ / "Corvella" / "Sonobridge";
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        roaming_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // The per-user folder config_dir() gives during the test.
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

private:
    std::filesystem::path root_;
    std::filesystem::path dir_;
    std::unique_ptr<cvsb::testing::ScopedRoamingDir> roaming_;
};

}  // namespace cvsb::testing_support
