// Process entry: self-update child mode or the window.
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gui/window_runner.hpp"
#include "install/install_swap.hpp"
#include "install/launch.hpp"
#include "platform/clock.hpp"
#include "platform/diagnostics.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "run_modes.hpp"
#include "self_update/self_update.hpp"
#include "state/config.hpp"
#include "state/context.hpp"
#include "state/launcher_lock.hpp"
#include "state/paths.hpp"

namespace {

// The launcher could neither open its window nor start a build.
constexpr int kNoWindowStatus = 2;

// How long a start without a window waits for another launcher's lock: long enough
// for a swap's two renames, short of the minutes a download in a window may take.
constexpr auto kLockWaitWithoutWindow = std::chrono::seconds(5);

// Another launcher may be between the two renames of its swap, when no build seems
// installed: the instance is looked at once this process holds the lock (putting
// back what a swap killed half-way left, as at the start), or after the wait.
void wait_for_the_lock(const kestro::state::Context& context) {
    const auto deadline = kestro::platform::monotonic_now() + kLockWaitWithoutWindow;
    while (!context.lock->try_take()) {
        if (kestro::platform::monotonic_now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Best effort, as at the start: what is left is judged by is_installed next.
    (void)kestro::install::recover_interrupted_swap(context.data_dir, kestro::platform::rename_replace);
}

// A window that cannot open (no display, no usable OpenGL) must not leave the user
// with nothing: the installed build starts as an offline start would (recording
// nothing), else the user is told. Returns the exit status.
int start_without_window(const kestro::state::Context& context, bool launch_mode, bool mockup,
                         const std::string& reason) {
    kestro::platform::write_diagnostic_line(fmt::format("The window cannot open: {}", reason));
    std::string failure;
    if (!mockup) wait_for_the_lock(context);
    if (mockup) {
        failure = "The mockup needs its window.";
    } else if (!kestro::state::is_installed(context.data_dir)) {
        failure = "No Kestro Ordune installation found.";
    } else {
        auto launched = kestro::install::launch_application(kestro::state::instance_dir(context.data_dir), launch_mode);
        if (launched) {
            kestro::platform::write_diagnostic_line("Started the installed build without a window");
            return 0;
        }
        failure = fmt::format("Failed to launch: {}", launched.error());
    }
    kestro::platform::write_diagnostic_line(failure);
    kestro::platform::show_failure_box("Kestro Ordune Launcher",
                                       fmt::format("The launcher's window cannot open: {}.\n\n{}", reason, failure));
    return kNoWindowStatus;
}

// A fault that escapes every handler, on any thread, ends the process with 101.
[[noreturn]] void on_terminate() {
    kestro::platform::write_diagnostic_line("Internal error: unhandled fault, exiting");
    kestro::platform::exit_process(101);
}

int run(int argc, char** argv) {
    // The system's own record of the command line: on Windows the wide one, as
    // UTF-8, which argv (in the ANSI code page) cannot carry.
    std::vector<std::string> args = kestro::platform::process_arguments();
    if (args.empty()) args.assign(argv, argv + argc);
    // Where files live and what time it is, asked once; everything below gets a copy.
    const kestro::state::Context context = kestro::state::default_context();
    // A GUI-subsystem program's standard error goes nowhere: the lines are kept for the user to send.
    kestro::platform::copy_diagnostics_to(kestro::state::launcher_log_path(context.data_dir));
    if (auto child = kestro::parse_self_update_args(args)) {
        return kestro::self_update::run_self_update_child(context, kestro::platform::path_from_utf8(child->target),
                                                          kestro::platform::path_from_utf8(child->staging),
                                                          child->parent, child->relaunch_args);
    }
    bool launch_mode = kestro::detect_launch_mode(args);
    bool mockup = kestro::detect_mockup(args);
    // The rest of the start-up (an interrupted swap, a staged update) waits for the
    // launcher lock: the window does it once it holds the lock. A swap killed
    // half-way is put back here already when the lock is free, so that even a
    // window that cannot open leaves the previous build in place.
    if (!mockup && context.lock->try_take()) {
        // Best effort: the window tries again under the lock and reports a failure.
        (void)kestro::install::recover_interrupted_swap(context.data_dir, kestro::platform::rename_replace);
    }
    kestro::state::Config config = kestro::state::load_config(kestro::state::settings_path(context.data_dir));
    auto shown =
        kestro::gui::run_window(kestro::gui::window_options(mockup), context, std::move(config), launch_mode, mockup);
    if (!shown) return start_without_window(context, launch_mode, mockup, shown.error());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(on_terminate);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        kestro::platform::write_diagnostic_line(std::string("Internal error: ") + e.what());
    } catch (...) {
        kestro::platform::write_diagnostic_line("Internal error: unknown exception");
    }
    return 101;
}
