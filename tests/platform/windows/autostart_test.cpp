// The Run value: what is written, and what values written by others start.
#include "platform/autostart.hpp"

#include <windows.h>
#include <sddl.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/portable.hpp"

namespace cvsb::platform {
namespace {

namespace fs = std::filesystem;

class RunValue : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = cvsb::testing::make_temp_dir("cvsb-run-");
        key_ = L"Software\\CorvellaSonobridgeTests\\" + dir_.filename().wstring();
        override_autostart_key(dir_.filename().string().insert(0, "Software\\CorvellaSonobridgeTests\\"));
        program_ = dir_ / "Corvella Sonobridge" / "corvella-sonobridge.exe";
        fs::create_directories(program_.parent_path());
        std::ofstream(program_) << "program";
    }
    void TearDown() override {
        override_autostart_key(std::nullopt);
        RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
        fs::remove_all(dir_);
    }
    void plant(DWORD type, const std::wstring& data) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key_.c_str(), L"Corvella Sonobridge", type, data.c_str(),
                                  static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    fs::path dir_, program_;
    std::wstring key_;
};

TEST_F(RunValue, OnWritesTheQuotedPathAsAString) {
    ASSERT_TRUE(set_autostart(program_, true).ok());
    wchar_t data[1024] = {};
    DWORD type = 0, size = sizeof data;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key_.c_str(), L"Corvella Sonobridge", RRF_RT_ANY, &type, data, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::wstring(data), L"\"" + program_.wstring() + L"\"");
}

TEST_F(RunValue, WhatValuesWrittenElsewhereStart) {
    const std::wstring p = program_.wstring();
    std::wstring upper = p;
    for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
    struct Case {
        const char* name;
        DWORD type;
        std::wstring data;
        std::wstring named;
        bool ours;
    };
    const Case cases[] = {
        {"quoted with arguments", REG_SZ, L"\"" + p + L"\" --minimized", p, true},
        {"unquoted with spaces", REG_SZ, p + L" --minimized", p, true},
        {"another case", REG_SZ, L"\"" + upper + L"\"", upper, true},
        {"another program", REG_SZ, L"\"C:\\Old Place\\corvella-sonobridge.exe\"",
         L"C:\\Old Place\\corvella-sonobridge.exe", false},
        {"expandable", REG_EXPAND_SZ, L"%CVSB_RUN_TEST_DIR%\\corvella-sonobridge.exe", p, true},
    };
    cvsb::testing::set_env("CVSB_RUN_TEST_DIR", program_.parent_path().string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plant(c.type, c.data);
        auto entry = read_autostart(program_);
        ASSERT_TRUE(entry.ok() && entry->has_value()) << (entry.ok() ? "none" : entry.error().chain_text());
        EXPECT_EQ(fs::path((*entry)->program), fs::path(c.named));
        EXPECT_EQ((*entry)->this_program, c.ours);
    }
    cvsb::testing::unset_env("CVSB_RUN_TEST_DIR");
}

// A Run key this user may read but not write: turning it on fails with the
// place and the system's cause, and what was there stays.
TEST_F(RunValue, UnwritableKeyFailsWithThePlaceAndTheCause) {
    plant(REG_SZ, L"\"C:\\Old Place\\corvella-sonobridge.exe\"");
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KRSD;;;WD)", SDDL_REVISION_1, &sd,
                                                                     nullptr));
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, WRITE_DAC, &key);
    if (rc == ERROR_SUCCESS) {
        rc = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
        RegCloseKey(key);
    }
    LocalFree(sd);
    ASSERT_EQ(rc, ERROR_SUCCESS);

    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        const Status written = set_autostart(program_, on);
        ASSERT_FALSE(written.ok());
        const std::string text = written.error().chain_text();
        EXPECT_NE(text.find(std::string(on ? "write" : "remove") + " HKCU\\Software\\CorvellaSonobridgeTests\\"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("(os error 5)"), std::string::npos) << text;
    }
    auto entry = read_autostart(program_);
    ASSERT_TRUE(entry.ok() && entry->has_value()) << (entry.ok() ? "none" : entry.error().chain_text());
    EXPECT_EQ((*entry)->program, "C:\\Old Place\\corvella-sonobridge.exe");
}

}  // namespace
}  // namespace cvsb::platform
