// Whether the desktop prefers a dark theme, followed while the window is open.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kestro::platform {

// Follows one desktop's theme setting from the moment it is made until it goes.
// The setting is read once and then re-read only when the desktop announces a
// change: on Linux the settings portal's "color-scheme" over the session bus and
// its SettingChanged signal; on Windows the AppsUseLightTheme value under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize, re-read on
// a settings-change broadcast.
class DesktopTheme {
public:
    virtual ~DesktopTheme() = default;

    // The last answer: light until one arrives, and whenever nothing answers
    // (no session bus, no portal, no such setting). Never blocks; any thread.
    [[nodiscard]] virtual bool prefers_dark() const = 0;

    // Start-up only: waits at most `limit` for the first answer, so the first
    // frame can open in the right colours.
    virtual void wait_for_first_answer(std::chrono::milliseconds limit) = 0;
};

// Starts following the theme without waiting. `on_change` runs on the
// follower's own thread right after each change of the answer; it must be
// cheap and thread-safe (the window only asks for a repaint). Never fails: a
// desktop that cannot be asked is a light one. Nothing is called after the
// returned object is destroyed.
[[nodiscard]] std::unique_ptr<DesktopTheme> follow_desktop_theme(std::function<void()> on_change);

}  // namespace kestro::platform
