// The window logic's one fake outside world: a hand-moved clock, recorded tasks
// (with their channels and cancel flags), launches and saves, and the window's
// side of repaint and close.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/launcher_app.hpp"

namespace kestro::gui::test {

// Repaints may be asked from any thread; close only from the window's.
class RecordingContext : public UiContext {
public:
    void request_repaint() override {
        std::lock_guard lock(mutex_);
        ++repaints_;
    }
    void request_repaint_after(std::chrono::milliseconds delay) override {
        std::lock_guard lock(mutex_);
        delayed_.push_back(delay);
    }
    void request_close() override { ++closes; }

    int repaints() {
        std::lock_guard lock(mutex_);
        return repaints_;
    }
    std::vector<std::chrono::milliseconds> delayed() {
        std::lock_guard lock(mutex_);
        return delayed_;
    }
    void clear_delayed() {
        std::lock_guard lock(mutex_);
        delayed_.clear();
    }
    int closes = 0;

private:
    std::mutex mutex_;
    int repaints_ = 0;
    std::vector<std::chrono::milliseconds> delayed_;
};

struct CheckStart {
    state::Config config;
    messages::TaskReporter reporter;
};
struct InstallStart {
    domain::ReleaseData release;
    messages::TaskReporter reporter;
};
struct LaunchCall {
    std::filesystem::path dir;
    bool launch_mode;
};

// What the logic asked of the outside world, and what the world answers.
struct ServiceLog {
    Instant now = Instant{} + std::chrono::seconds(1000);
    std::vector<CheckStart> checks;
    std::vector<InstallStart> installs;
    std::vector<LaunchCall> launches;
    std::vector<state::Config> saves;
    std::expected<void, std::string> launch_result;
    std::expected<void, std::string> save_result;

    void advance(std::chrono::milliseconds d) { now += d; }
};

// 2026-03-05T07:09:02Z on the wall clock.
inline constexpr auto kFakeUtc = std::chrono::sys_days{std::chrono::March / 5 / 2026} + std::chrono::hours(7) +
                                 std::chrono::minutes(9) + std::chrono::seconds(2);

inline AppServices fake_services(const std::shared_ptr<ServiceLog>& log) {
    AppServices s;
    s.now = [log] { return log->now; };
    s.utc_now = [] { return std::chrono::system_clock::time_point(kFakeUtc); };
    s.start_check_task = [log](state::Config c, messages::TaskReporter reporter) {
        log->checks.push_back({std::move(c), std::move(reporter)});
    };
    s.start_install_task = [log](domain::ReleaseData r, messages::TaskReporter reporter) {
        log->installs.push_back({std::move(r), std::move(reporter)});
    };
    s.launch = [log](const std::filesystem::path& dir, bool mode) -> std::expected<void, std::string> {
        log->launches.push_back({dir, mode});
        return log->launch_result;
    };
    s.save = [log](const state::Config& c) -> std::expected<void, std::string> {
        log->saves.push_back(c);
        return log->save_result;
    };
    s.instance_dir = state::instance_dir(state::data_dir());
    return s;
}

}  // namespace kestro::gui::test
