// Desktop theme through the settings portal (color-scheme 1 means dark).
#include "gui/system_theme.hpp"

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

namespace kestro::gui {

// Polls the desktop's theme by running a gdbus command on a detached thread and caching the
// answer. prefers_dark returns the cache at once and lets start_refresh decide whether a new query
// is due; the thread stores its result, wakes wait_for_first_answer and reports a change. The
// thread holds its own reference to this struct, so it can finish after the watcher is gone.
// `query` is set before the first thread starts and then read without the lock; the mutex guards
// the fields that change.
struct SystemThemeWatcher::Shared {
    Query query;
    std::chrono::milliseconds interval;
    std::mutex mutex;
    std::condition_variable answered_cv;
    bool dark = false;
    bool answered = false;
    bool running = false;
    std::optional<platform::MonotonicClock::time_point> last_start;
    std::function<void()> on_change;
};

namespace {
constexpr std::chrono::milliseconds kQueryTimeout{500};
}

std::optional<unsigned> parse_color_scheme(std::string_view out) {
    // Settings.Read wraps the value in variants: "(<<uint32 1>>,)"; older portals "(<uint32 1>,)".
    auto pos = out.find("uint32");
    if (pos == std::string_view::npos) return std::nullopt;
    pos += 6;
    while (pos < out.size() && out[pos] == ' ') ++pos;
    unsigned value = 0;
    std::size_t digits = 0;
    // Nine digits reach at most 999999999, which fits a 32-bit unsigned, so the value cannot
    // overflow; further digits are ignored.
    while (pos < out.size() && std::isdigit(static_cast<unsigned char>(out[pos])) && digits < 9) {
        value = value * 10 + static_cast<unsigned>(out[pos] - '0');
        ++pos;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

std::expected<std::string, std::string> query_portal_color_scheme() {
    return platform::run_and_capture(
        "/usr/bin/gdbus",
        {"call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
         "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.portal.Settings.Read",
         "org.freedesktop.appearance", "color-scheme"},
        kQueryTimeout);
}

SystemThemeWatcher::SystemThemeWatcher(Query query, std::chrono::milliseconds interval)
    : shared_(std::make_shared<Shared>()) {
    shared_->query = std::move(query);
    shared_->interval = interval;
    start_refresh();
}

SystemThemeWatcher::~SystemThemeWatcher() {
    // A refresh still running keeps the shared state alive but calls nobody.
    std::lock_guard lock(shared_->mutex);
    shared_->on_change = nullptr;
}

void SystemThemeWatcher::start_refresh() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->running) return;
        auto now = platform::monotonic_now();
        // Counted from the start of the last query: with a 1 s interval and a start at 10.0 s, a
        // call at 10.9 s returns here.
        if (shared_->last_start && now - *shared_->last_start < shared_->interval) return;
        shared_->running = true;
        shared_->last_start = now;
    }
    try {
        std::thread([shared = shared_] {
            auto out = shared->query();
            // A failed query, text without a number and values other than 1 all mean light.
            bool dark = out && parse_color_scheme(*out) == 1u;
            std::function<void()> notify;
            {
                std::lock_guard lock(shared->mutex);
                // The first answer is compared with the light default, so a first dark one counts
                // as a change and a first light one does not.
                bool changed = shared->answered ? dark != shared->dark : dark;
                shared->dark = dark;
                shared->answered = true;
                shared->running = false;
                // Copied here and called after the unlock: a callback that calls prefers_dark
                // would otherwise deadlock on this mutex.
                if (changed) notify = shared->on_change;
            }
            shared->answered_cv.notify_all();
            if (notify) notify();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: keep the last answer and try again after the interval.
        std::lock_guard lock(shared_->mutex);
        shared_->running = false;
    }
}

bool SystemThemeWatcher::prefers_dark() {
    start_refresh();
    std::lock_guard lock(shared_->mutex);
    return shared_->dark;
}

void SystemThemeWatcher::wait_for_first_answer(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    // A failed query counts as an answer too, and the predicate covers one that came before the
    // wait.
    shared_->answered_cv.wait_for(lock, limit, [&] { return shared_->answered; });
}

void SystemThemeWatcher::set_on_change(std::function<void()> on_change) {
    std::lock_guard lock(shared_->mutex);
    shared_->on_change = std::move(on_change);
}

}  // namespace kestro::gui
