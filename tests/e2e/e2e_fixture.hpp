// The world of one end-to-end scenario: a private virtual display, a release
// service run by kestro-release, a user's data and state folders, and the real
// launcher started the way a user starts it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/process_runner.hpp"
#include "support/test_support.hpp"
#include "support/virtual_display.hpp"

namespace kestro::test {

inline const std::filesystem::path kLauncher = KESTRO_LAUNCHER_BINARY;
inline const std::filesystem::path kReleaseTool = KESTRO_RELEASE_BINARY;
inline const std::filesystem::path kSampleBuild = KESTRO_SAMPLE_BUILD_DIR;

// `kestro-release serve` on a free loopback port.
class ReleaseService {
public:
    // `rate`: bytes per second for every response body, unlimited when absent.
    ReleaseService(const std::filesystem::path& dir, const std::filesystem::path& port_file,
                   std::optional<int> rate = std::nullopt);
    ~ReleaseService();
    ReleaseService(const ReleaseService&) = delete;
    ReleaseService& operator=(const ReleaseService&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& path = "") const;
    // Ends the service; its port is then closed.
    void stop();
    // One line per request: method, path, status.
    std::string request_log() const;
    bool requested(const std::string& line) const;

private:
    std::unique_ptr<RunningProcess> server_;
    int port_ = 0;
};

class LauncherEndToEnd : public ::testing::Test {
protected:
    void SetUp() override;

    std::string base_url() const { return service_->url(); }
    // Publishes a copy of the sample build stamped with `version` (its
    // version.txt) with `pack`; `pack_args` replace the default
    // "--base-url {this service} --out {the served folder}"; `change_build`
    // edits the copied build folder before it is packed.
    void publish(const std::string& version, const std::vector<std::string>& pack_args = {},
                 const std::function<void(const std::filesystem::path&)>& change_build = {});
    // Removes the build manifest of `version` (both forms) from the served folder, so a
    // launcher updates from the archive (and says so on standard error).
    void remove_manifest(const std::string& version);
    std::filesystem::path published_archive(const std::string& version) const;
    // Puts a build of `version` into the instance directory, with a marker file
    // that only this seeded tree holds.
    void seed_instance(const std::string& version);
    // settings.json with `values` on top of an api_base_url of this service.
    void write_settings(const nlohmann::json& values = nlohmann::json::object());
    nlohmann::json read_settings() const;
    std::string settings_text() const { return read_file(settings_file_); }

    // `env` goes on top of the scenario's environment (nullopt removes a variable).
    std::unique_ptr<RunningProcess> start_launcher(
        const std::vector<std::string>& args = {}, const std::optional<std::filesystem::path>& program = {},
        const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});
    // The launcher's exit, or a failure (and nothing) when it outlives `limit`.
    std::optional<ProcessResult> wait_for_exit(RunningProcess& launcher, std::chrono::seconds limit);
    // The launcher ends with status 0 within `limit` and the application started
    // exactly once. Nothing, after a recorded failure, when either is not so.
    struct Launch {
        ProcessResult ended;
        nlohmann::json start;  // the application's start report
    };
    std::optional<Launch> expect_launch(RunningProcess& launcher, std::chrono::seconds limit);
    // Until the launcher's standard error holds `text` `count` times, within a
    // generous limit. A failure is written there as the panel that shows it comes
    // up, so a click or a check that needs the panel waits for this.
    bool wait_for_diagnostic(RunningProcess& launcher, const std::string& text, int count = 1);
    // The window stays up: still running after `period`, then killed.
    void expect_window_stays(RunningProcess& launcher, std::chrono::milliseconds period, const std::string& shot);

    // The sample application's start reports, oldest first.
    std::vector<nlohmann::json> app_starts() const;
    // Waits (the application starts detached) for at least `count` reports.
    std::vector<nlohmann::json> wait_for_app_starts(std::size_t count);
    std::string instance_version() const;
    bool instance_has_marker() const;

    // A left click at (x, y) inside the launcher's window, in window points.
    void click_window(int x, int y) const;
    // How often the service answered this request line ("GET /path 200").
    int request_count(const std::string& line) const;

    // Saves the screen when KESTRO_E2E_SCREENSHOTS names a folder; nothing is asserted on it.
    void screenshot(const std::string& name) const;

    TempDir root_;
    std::filesystem::path data_home_ = root_ / "data";
    std::filesystem::path data_dir_ = data_home_ / "KestroLauncher";
    std::filesystem::path settings_file_ = data_dir_ / "settings.json";
    std::filesystem::path instance_ = data_dir_ / "instances" / "snapshot";
    std::filesystem::path state_home_ = root_ / "state";
    std::filesystem::path tmp_ = root_ / "tmp";
    std::filesystem::path home_ = root_ / "home";
    std::filesystem::path work_ = root_ / "work";
    std::filesystem::path release_ = root_ / "release";
    std::filesystem::path bin_ = root_ / "bin";
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<ReleaseService> service_;
    // The session bus the launcher sees; none by default, so a developer's own
    // desktop never reaches a scenario.
    std::optional<std::string> session_bus_;
};

}  // namespace kestro::test
