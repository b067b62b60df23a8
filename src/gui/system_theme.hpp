// Whether the desktop prefers a dark theme, asked off the window's thread and cached.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::gui {

// The portal's color-scheme answer as gdbus prints it ("(<<uint32 1>>,)"):
// the number, or nothing when the text holds none.
std::optional<unsigned> parse_color_scheme(std::string_view gdbus_output);

// Asks the freedesktop settings portal through gdbus, with a short time limit.
[[nodiscard]] std::expected<std::string, std::string> query_portal_color_scheme();

// Holds the last answer (light until one arrives or when nothing answers) and
// refreshes it on a thread of its own at most once per `interval`.
class SystemThemeWatcher {
public:
    using Query = std::function<std::expected<std::string, std::string>()>;

    // Starts the first query at once.
    explicit SystemThemeWatcher(Query query = query_portal_color_scheme,
                                std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~SystemThemeWatcher();
    SystemThemeWatcher(const SystemThemeWatcher&) = delete;
    SystemThemeWatcher& operator=(const SystemThemeWatcher&) = delete;

    // Never blocks: the cached answer; starts a refresh when the last one began
    // at least `interval` ago and none is running. Any thread.
    bool prefers_dark();

    // Start-up only: waits at most `limit` for the first answer.
    void wait_for_first_answer(std::chrono::milliseconds limit);

    // Called (from the refresh thread) when an answer differs from the last one.
    void set_on_change(std::function<void()> on_change);

private:
    struct Shared;
    void start_refresh();
    std::shared_ptr<Shared> shared_;
};

}  // namespace kestro::gui
