// Process entry: self-update child mode or the window.
#include <exception>
#include <string>
#include <vector>

#include "gui/window_runner.hpp"
#include "install/install_swap.hpp"
#include "platform/platform.hpp"
#include "run_modes.hpp"
#include "self_update/self_update.hpp"
#include "state/config.hpp"
#include "state/context.hpp"
#include "state/launcher_lock.hpp"
#include "state/paths.hpp"

namespace {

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
    kestro::gui::run_window(kestro::gui::window_options(mockup), context, std::move(config), launch_mode, mockup);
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
