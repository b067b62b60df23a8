// The Windows theme follower: AppsUseLightTheme read at the start and again on
// the colour-set broadcast Windows sends, not on other broadcasts.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

#include "platform/desktop_theme.hpp"
#include "support/waiting.hpp"

namespace kestro::platform {
namespace {

constexpr const wchar_t* kPersonalize = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

void set_apps_use_light_theme(DWORD value) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", REG_DWORD, &value, sizeof value),
              ERROR_SUCCESS);
}

void broadcast(const wchar_t* area) {
    ::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(area), SMTO_ABORTIFHUNG, 5000,
                          nullptr);
}

TEST(DesktopThemeWin32, ReadsTheSettingAndRereadsItOnTheColourSetBroadcast) {
    set_apps_use_light_theme(0);
    std::atomic<int> changes{0};
    auto theme = follow_desktop_theme([&] { ++changes; });
    EXPECT_TRUE(theme->prefers_dark());
    // Wine makes windows only with a display (scripts/test gives it a virtual one).
    if (::FindWindowW(L"KestroLauncherThemeListener", nullptr) == nullptr) GTEST_SKIP() << "no display for windows";

    set_apps_use_light_theme(1);
    broadcast(L"Environment");
    EXPECT_TRUE(theme->prefers_dark()) << "another setting's broadcast is not a theme change";
    broadcast(L"ImmersiveColorSet");
    EXPECT_TRUE(test::wait_until([&] { return !theme->prefers_dark(); }));
    EXPECT_EQ(changes, 1);

    theme.reset();
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme");
    EXPECT_FALSE(follow_desktop_theme(nullptr)->prefers_dark()) << "no setting: light";
}

}  // namespace
}  // namespace kestro::platform
