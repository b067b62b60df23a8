// A private Xvfb server.
#include "support/virtual_display.hpp"

#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kestro::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

VirtualDisplay::VirtualDisplay(const fs::path& work, const std::string& options) {
    fs::path number_file = work / "display";
    // -displayfd lets the server pick a free display and say which once it accepts
    // clients, so parallel runs never collide.
    server_ = std::make_unique<RunningProcess>(
        "/bin/sh", std::vector<std::string>{
                       "-c", "exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp " + options + " 3>\"$0\"",
                       number_file.string()});
    // Generous: the server only has to come up, however busy the machine is.
    (void)wait_until(
        [&] {
            std::string text = read_file(number_file);
            if (auto end = text.find('\n'); end != std::string::npos) name_ = ":" + text.substr(0, end);
            return !name_.empty() || server_->wait_for(0ms).has_value();
        },
        60s, 10ms);
}

VirtualDisplay::~VirtualDisplay() {
    // SIGTERM, so the server removes its lock file and socket.
    server_->send_signal(SIGTERM);
    server_->wait_for(10s);
}

}  // namespace kestro::test
