// The world of one end-to-end scenario: display, release service, user folders, launcher.
#include "e2e_fixture.hpp"

#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace kestro::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls `file` until it holds one complete line; its text without the line break.
std::optional<std::string> wait_for_line(const fs::path& file, RunningProcess& writer, std::chrono::seconds limit) {
    // Stays empty until a read finds a line break, so a number that is only half written, say "43"
    // of "43210", is not taken for the whole line.
    std::optional<std::string> line;
    (void)wait_until(
        [&] {
            std::string text = read_file(file);
            if (auto end = text.find('\n'); end != std::string::npos) line = text.substr(0, end);
            // Also ends when the writer has exited, so a service that fails at startup does not
            // use up the whole limit. The caller tells the two outcomes apart by whether `line`
            // was set.
            return line.has_value() || writer.wait_for(0ms).has_value();
        },
        limit, 10ms);
    return line;
}

// Strips the end only; leading blanks stay. "1.2.0\r\n" becomes "1.2.0", and a text of nothing but
// blanks becomes empty.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

// Port 0 lets the system pick a free port, so scenarios running side by side do not collide. The
// number comes back through `port_file`: "43210\n" there makes `port_` 43210. When no line
// arrives, `port_` keeps its 0, which SetUp turns into a failure.
ReleaseService::ReleaseService(const fs::path& dir, const fs::path& port_file, std::optional<int> rate) {
    std::vector<std::string> args{"serve", "--dir", dir.string(), "--port", "0", "--port-file", port_file.string()};
    if (rate) args.insert(args.end(), {"--rate", std::to_string(*rate)});
    server_ = std::make_unique<RunningProcess>(kReleaseTool, args);
    // Generous: the service only has to come up, however busy the machine is.
    if (auto port = wait_for_line(port_file, *server_, 60s)) port_ = std::stoi(*port);
}

ReleaseService::~ReleaseService() { stop(); }

std::string ReleaseService::url(const std::string& path) const {
    // Needs only the stored port, so the address stays the same after stop().
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ReleaseService::stop() {
    // Makes a second call harmless: a scenario may stop the service itself, and the destructor
    // calls stop() again.
    if (server_->wait_for(0ms)) return;
    server_->send_signal(SIGTERM);
    server_->wait_for(10s);
}

std::string ReleaseService::request_log() const { return server_->out(); }

bool ReleaseService::requested(const std::string& line) const {
    std::istringstream lines(request_log());
    for (std::string l; std::getline(lines, l);) {
        // The whole line has to match, status included: "GET /a 404" does not answer for "GET /a
        // 200".
        if (l == line) return true;
    }
    return false;
}

void LauncherEndToEnd::SetUp() {
    // The folders come first because the service is started on `release_`. A fatal failure further
    // down makes GoogleTest skip the test body, so scenarios can rely on both the display and the
    // service.
    for (const auto& dir : {data_home_, state_home_, tmp_, home_, work_, release_, bin_}) fs::create_directories(dir);
    display_ = std::make_unique<VirtualDisplay>(root_.path());
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start (scripts/setup installs it)";
    service_ = std::make_unique<ReleaseService>(release_, root_ / "port");
    ASSERT_GT(service_->port(), 0) << "kestro-release serve did not start";
}

void LauncherEndToEnd::publish(const std::string& version, const std::vector<std::string>& pack_args,
                               const std::function<void(const fs::path&)>& change_build) {
    fs::path build = root_ / "builds" / version;
    // Publishing the same version twice starts from a fresh copy. Without this, fs::copy would
    // throw on the files already there, as it is not told to overwrite.
    fs::remove_all(build);
    fs::create_directories(build.parent_path());
    fs::copy(kSampleBuild, build, fs::copy_options::recursive);
    write_file(build / "version.txt", version + "\n");
    // Runs after the version stamp, so a scenario can also change or delete version.txt before
    // packing.
    if (change_build) change_build(build);
    std::vector<std::string> args{"pack", "--build", build.string(), "--version", version};
    if (pack_args.empty()) {
        args.insert(args.end(), {"--base-url", base_url(), "--out", release_.string()});
    } else {
        args.insert(args.end(), pack_args.begin(), pack_args.end());
    }
    auto packed = run_process(kReleaseTool, args);
    // A fatal assertion leaves only this function; the calling test goes on unless it checks for
    // the failure itself.
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
}

void LauncherEndToEnd::remove_manifest(const std::string& version) {
    // A form that does not exist is no error: fs::remove just returns false.
    fs::remove(release_ / "files" / ("KestroOrdune-" + version + ".manifest.json"));
    fs::remove(release_ / "files" / ("KestroOrdune-" + version + ".manifest.json.zst"));
}

fs::path LauncherEndToEnd::published_archive(const std::string& version) const {
    return release_ / "files" / ("KestroOrdune-" + version + "-Win64.zip");
}

void LauncherEndToEnd::seed_instance(const std::string& version) {
    // Only the parent is made here; fs::copy creates the last folder itself. Seeding over an
    // existing instance throws, because its files are not overwritten.
    fs::create_directories(instance_.parent_path());
    fs::copy(kSampleBuild, instance_, fs::copy_options::recursive);
    write_file(instance_ / "version.txt", version + "\n");
    write_file(instance_ / "seeded-build.txt", "only the seeded tree has this file\n");
}

void LauncherEndToEnd::write_settings(const nlohmann::json& values) {
    nlohmann::json settings = {{"api_base_url", base_url()}};
    // Merges top-level keys, and the caller's value wins. Passing an `api_base_url` therefore
    // replaces the default, and a nested object is replaced whole.
    settings.update(values);
    write_file(settings_file_, settings.dump(2));
}

nlohmann::json LauncherEndToEnd::read_settings() const {
    // Broken JSON gives a discarded value instead of an exception; is_discarded() tells it apart
    // from real settings.
    return nlohmann::json::parse(settings_text(), nullptr, /*allow_exceptions=*/false);
}

std::unique_ptr<RunningProcess> LauncherEndToEnd::start_launcher(
    const std::vector<std::string>& args, const std::optional<fs::path>& program,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
    // `session_bus_` is read here, so a scenario has to set it before starting the launcher. With
    // WAYLAND_DISPLAY removed, the window can't end up on the developer's own Wayland desktop.
    ProcessOptions options;
    options.cwd = work_;
    options.env = {{"XDG_DATA_HOME", data_home_.string()},
                   {"XDG_STATE_HOME", state_home_.string()},
                   {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                   {"TMPDIR", tmp_.string()},
                   {"HOME", home_.string()},
                   {"DISPLAY", display_->name()},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS", session_bus_},
                   {"XDG_RUNTIME_DIR", std::nullopt},
                   // The sample application reports its start and ends at once.
                   {"KESTRO_SAMPLE_APP_SECONDS", "0"}};
    // Appended last, so the caller's entries come after the defaults for the same variable.
    options.env.insert(options.env.end(), env.begin(), env.end());
    return std::make_unique<RunningProcess>(program.value_or(kLauncher), args, options);
}

std::optional<ProcessResult> LauncherEndToEnd::wait_for_exit(RunningProcess& launcher, std::chrono::seconds limit) {
    auto result = launcher.wait_for(limit);
    if (!result) {
        // Taken while the launcher still runs, so the picture shows what it was stuck on. The
        // launcher is not killed here.
        screenshot("still-running");
        ADD_FAILURE() << "the launcher still runs after " << limit.count() << " s\nstderr:\n"
                      << launcher.err() << "\nrequests:\n"
                      << service_->request_log();
    }
    return result;
}

std::optional<LauncherEndToEnd::Launch> LauncherEndToEnd::expect_launch(RunningProcess& launcher,
                                                                        std::chrono::seconds limit) {
    auto ended = wait_for_exit(launcher, limit);
    if (!ended) return std::nullopt;
    // Not fatal: a wrong exit status is recorded, yet the start report is still looked up and
    // returned.
    EXPECT_EQ(ended->exit_code, 0) << ended->err;
    auto starts = wait_for_app_starts(1);
    if (starts.size() != 1) {
        ADD_FAILURE() << "the application started " << starts.size() << " times\nstderr:\n" << launcher.err();
        return std::nullopt;
    }
    return Launch{std::move(*ended), std::move(starts[0])};
}

bool LauncherEndToEnd::wait_for_diagnostic(RunningProcess& launcher, const std::string& text, int count) {
    auto seen = [&] {
        std::string err = launcher.err();
        int found = 0;
        // Counts from the start of the output and without overlaps. To wait for a second failure
        // with the same text, pass a `count` of 2, not 1 again. `text` must not be empty, as the
        // search advances by its length.
        for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size())) ++found;
        return found >= count;
    };
    return wait_until(seen, 60s);
}

void LauncherEndToEnd::expect_window_stays(RunningProcess& launcher, std::chrono::milliseconds period,
                                           const std::string& shot) {
    auto ended = launcher.wait_for(period);
    EXPECT_FALSE(ended.has_value()) << "the window closed (exit status " << ended->exit_code << ")\nstderr:\n"
                                    << launcher.err();
    // Comes before the kill, while the window is still on the screen.
    if (!ended) screenshot(shot);
    launcher.send_signal(SIGKILL);
    launcher.wait_for(5s);
}

std::vector<nlohmann::json> LauncherEndToEnd::app_starts() const {
    std::vector<nlohmann::json> starts;
    std::istringstream lines(read_file(state_home_ / "kestro-sample-app.log"));
    for (std::string line; std::getline(lines, line);) {
        // A line that does not parse becomes a discarded value and still counts as a start.
        starts.push_back(nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false));
    }
    return starts;
}

std::vector<nlohmann::json> LauncherEndToEnd::wait_for_app_starts(std::size_t count) {
    std::vector<nlohmann::json> starts;
    (void)wait_until(
        [&] {
            starts = app_starts();
            return starts.size() >= count;
        },
        10s, 20ms);
    // After the time limit this may hold fewer than `count` reports, so callers check the size.
    return starts;
}

std::string LauncherEndToEnd::instance_version() const { return trimmed(read_file(instance_ / "version.txt")); }

bool LauncherEndToEnd::instance_has_marker() const { return fs::exists(instance_ / "seeded-build.txt"); }

void LauncherEndToEnd::click_window(int x, int y) const {
    ProcessOptions options;
    options.env = {{"DISPLAY", display_->name()}};
    // With `sh -c`, the arguments after the script begin at $0, so $0 is x and $1 is y. `--sync`
    // blocks until a window with exactly this title exists, and the 10 s limit bounds that wait.
    auto clicked = run_process("/bin/sh",
                               {"-c",
                                "wid=$(xdotool search --sync --name '^Kestro Ordune Launcher$' | head -n1) && "
                                "xdotool mousemove --window \"$wid\" \"$0\" \"$1\" click 1",
                                std::to_string(x), std::to_string(y)},
                               options, 10s);
    EXPECT_EQ(clicked.exit_code, 0) << clicked.err;
}

int LauncherEndToEnd::request_count(const std::string& line) const {
    std::istringstream lines(service_->request_log());
    int count = 0;
    for (std::string l; std::getline(lines, l);) count += l == line ? 1 : 0;
    return count;
}

void LauncherEndToEnd::screenshot(const std::string& name) const {
    const char* folder = std::getenv("KESTRO_E2E_SCREENSHOTS");
    // A variable that is set but empty counts as unset.
    if (folder == nullptr || *folder == '\0') return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string file = std::string(test->test_suite_name()) + "." + test->name() + "-" + name + ".png";
    for (char& c : file) {
        // Parameterized tests have a '/' in their names, which would otherwise point into a folder
        // that does not exist.
        if (c == '/') c = '_';
    }
    fs::create_directories(folder);
    run_process("/bin/sh", {"-c", "import -display \"$0\" -window root \"$1\"", display_->name(),
                            (fs::path(folder) / file).string()});
}

}  // namespace kestro::test
