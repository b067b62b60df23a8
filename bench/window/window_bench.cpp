// Probe for bench/window/run: opens the real window in mockup mode and reports
// when its first picture and its first frame with content reached the screen,
// or idles in one sample state.
//   window_bench --started-ns NS --first-frame   print both delays (ms) on one line and exit
//   window_bench --state N                      show sample state N (auto update off) until closed
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "gui/launcher_app.hpp"
#include "gui/window_runner.hpp"

namespace {

long long realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    long long started_ns = 0;
    bool first_frame_only = false;
    int state = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--started-ns" && i + 1 < args.size()) started_ns = std::atoll(args[++i].c_str());
        if (args[i] == "--first-frame") first_frame_only = true;
        if (args[i] == "--state" && i + 1 < args.size()) state = std::atoi(args[++i].c_str());
    }

    kestro::gui::WindowHooks hooks;
    hooks.on_created = [state](kestro::gui::LauncherApp& app) {
        app.mockup_state = state;
        app.config.auto_update = false;
    };
    double first_present_ms = 0;
    hooks.on_first_present = [&] { first_present_ms = static_cast<double>(realtime_ns() - started_ns) / 1e6; };
    hooks.on_first_content = [&] {
        if (!first_frame_only) return;
        std::printf("%.1f %.1f\n", first_present_ms, static_cast<double>(realtime_ns() - started_ns) / 1e6);
        std::fflush(stdout);
        // The measurement is taken; tearing the window down is not part of it.
        std::_Exit(0);
    };
    kestro::state::Config config;
    config.auto_update = false;
    auto shown = kestro::gui::run_window(kestro::gui::window_options(true), kestro::state::default_context(), config,
                                         false, true, hooks);
    if (!shown) {
        std::fprintf(stderr, "the window cannot open: %s\n", shown.error().c_str());
        return 1;
    }
    return 0;
}
