// settings.json in the roaming application-data folder that the lane's Wine
// prefix redirects to a folder named with "José" and "中".
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "state/config.hpp"
#include "state/paths.hpp"
#include "support/files.hpp"

namespace kestro::state {
namespace {

namespace fs = std::filesystem;

// The count GetEnvironmentVariableW returns on success leaves out the terminating null, so the
// resize cuts the buffer to exactly the value. An unset variable gives 0 and so an empty string,
// which the caller tests for.
std::wstring environment(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(n);
    return value;
}

class RedirectedAppData : public ::testing::Test {
protected:
    // Removed before the test as well as after it, so that a settings file left by a run that was
    // cut short cannot be loaded here.
    void SetUp() override { ASSERT_TRUE(platform::remove_tree(data_dir())); }
    void TearDown() override { (void)platform::remove_tree(data_dir()); }
};

TEST_F(RedirectedAppData, TheDataFolderIsTheKnownFolderNotTheEnvironment) {
    const std::wstring expected = environment(L"KESTRO_TEST_APPDATA");
    ASSERT_FALSE(expected.empty()) << "run through scripts/wine-run";
    // APPDATA now disagrees with the folder expected: code that took the path from the environment
    // would answer C:\elsewhere and fail both comparisons below.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", L"C:\\elsewhere"));
    EXPECT_EQ(platform::roaming_app_data_dir().value(), fs::path(expected));
    EXPECT_EQ(data_dir(), fs::path(expected) / L"KestroLauncher");
}

TEST_F(RedirectedAppData, SavesTheExactBytesAndLoadsThemBack) {
    Config config;
    config.installed_version = "6.0.0";
    config.installed_path = instance_dir(data_dir());
    config.skipped_versions = {"6.1.0"};
    ASSERT_TRUE(save_config_to(config, settings_path(data_dir())));
    EXPECT_EQ(test::read_file(settings_path(data_dir())),
              "{\n"
              "  \"api_base_url\": \"https://ordune.kestro.app\",\n"
              "  \"installed_version\": \"6.0.0\",\n"
              "  \"installed_path\": \"C:\\\\users\\\\José "
              "中\\\\AppData\\\\Roaming\\\\KestroLauncher\\\\instances\\\\snapshot\",\n"
              "  \"last_checked\": null,\n"
              "  \"pending_launcher_update\": null,\n"
              "  \"auto_update\": true,\n"
              "  \"skipped_versions\": [\n"
              "    \"6.1.0\"\n"
              "  ],\n"
              "  \"launcher_update_retry_after\": null\n"
              "}");
    EXPECT_EQ(load_config(settings_path(data_dir())), config);
}

TEST_F(RedirectedAppData, APathWithAnUnpairedSurrogateIsRefusedAsAValue) {
    Config config;
    config.installed_version = "6.1.0";
    // 0xDC00 is the second half of a surrogate pair with no first half before it: a Windows file
    // name may hold it, but it has no UTF-8 form.
    config.installed_path = data_dir() / std::wstring(L"broken\xDC00name");
    // Only informative: written as null, the rest is kept.
    ASSERT_TRUE(save_config_to(config, settings_path(data_dir())));
    EXPECT_EQ(load_config(settings_path(data_dir())).installed_version, "6.1.0");
    EXPECT_EQ(load_config(settings_path(data_dir())).installed_path, std::nullopt);
    // The same path now sits in the pending update, where it is not replaced by null: the whole
    // save fails and the error names the field.
    config.pending_launcher_update = PendingLauncherUpdate{"2.3.0", config.installed_path.value(), "ab"};
    auto saved = save_config_to(config, settings_path(data_dir()));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "\"staged_path\" is not valid Unicode and cannot be written");
}

}  // namespace
}  // namespace kestro::state
