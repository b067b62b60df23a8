// Process entry: self-update child mode or the window.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "gui/window_runner.hpp"
#include "install/install_swap.hpp"
#include "platform/platform.hpp"
#include "run_modes.hpp"
#include "self_update/self_update.hpp"
#include "state/config.hpp"
#include "state/paths.hpp"

namespace {

// A fault that escapes every handler, on any thread, ends the process with 101.
[[noreturn]] void on_terminate() {
    std::fputs("Internal error: unhandled fault, exiting\n", stderr);
    kestro::platform::exit_process(101);
}

int run(int argc, char** argv) {
    // The system's own record of the command line: on Windows the wide one, as
    // UTF-8, which argv (in the ANSI code page) cannot carry.
    std::vector<std::string> args = kestro::platform::process_arguments();
    if (args.empty()) args.assign(argv, argv + argc);
    // A run killed in the middle of a swap may have left only the backup; put it
    // back before either mode looks at the instance.
    if (auto recovered = kestro::install::recover_interrupted_swap(); !recovered) {
        std::cerr << "Warning: could not restore the previous installation: " << recovered.error() << "\n";
    }
    if (auto child = kestro::parse_self_update_args(args)) {
        return kestro::self_update::run_self_update_child(
            kestro::state::settings_path(), kestro::platform::path_from_utf8(child->target),
            kestro::platform::path_from_utf8(child->staging), child->parent, child->relaunch_args);
    }
    bool launch_mode = kestro::detect_launch_mode(args);
    bool mockup = kestro::detect_mockup(args);
    kestro::state::Config config = kestro::state::load_config(kestro::state::settings_path());
    if (config.pending_launcher_update) kestro::self_update::clear_pending_launcher_update(config);
    (void)kestro::self_update::check_update_attempt(config);
    kestro::gui::run_window(kestro::window_options(mockup), std::move(config), launch_mode, mockup);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(on_terminate);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "Internal error: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "Internal error: unknown exception\n";
    }
    return 101;
}
