// Runs one installation in its own process so that a test can kill it at a chosen point.
// Usage: kestro_install_helper URL VERSION PAUSE MARKER
//   PAUSE: none; extracting (touch MARKER on the Extracting message, go on);
//   before:NAME / after:NAME (touch MARKER around the swap rename onto NAME, then wait to be killed);
//   exit-before:NAME (as a window does: take the launcher lock, install on a detached thread
//   that waits before the rename onto NAME, and return from main meanwhile; once the exit's
//   clean-up has run, touch MARKER.exiting and wait to be killed).
// Prints the final message kind (and its text) on standard output; exit 0 only when Installed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "install/install_release.hpp"
#include "messages/channel.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "state/context.hpp"

namespace {

using namespace kestro;

void touch(const std::string& marker) { (void)platform::write_file_atomically(marker, "reached"); }

[[noreturn]] void reach_and_wait(const std::string& marker) {
    touch(marker);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    platform::exit_process(3);  // never killed: do not linger
}

// post_message asks for a repaint on the installing thread right after each send,
// so this sees every message as it is posted.
class Recorder : public messages::RepaintHandle {
public:
    Recorder(messages::MessageReceiver receiver, std::string pause, std::string marker)
        : receiver_(std::move(receiver)), pause_(std::move(pause)), marker_(std::move(marker)) {}

    void request_repaint() override {
        domain::WorkerMessage m;
        while (receiver_.try_receive(m) == messages::RecvStatus::Message) {
            if (std::holds_alternative<domain::Extracting>(m) && pause_ == "extracting") touch(marker_);
            last_ = std::move(m);
        }
    }
    void request_repaint_after(std::chrono::milliseconds) override {}

    const domain::WorkerMessage& last() const { return last_; }

private:
    messages::MessageReceiver receiver_;
    std::string pause_;
    std::string marker_;
    domain::WorkerMessage last_;
};

std::string g_exit_marker;

// Registered before anything else, so it runs after every other clean-up of exit().
void at_exit() {
    if (!g_exit_marker.empty()) reach_and_wait(g_exit_marker);
}

// A detached install task holding its own copy of the context while main returns.
int exit_during_install(const std::string& url, const std::string& version, const std::string& name,
                        const std::string& marker) {
    g_exit_marker = marker + ".exiting";
    std::atexit(at_exit);
    {
        state::Context context = state::default_context();
        if (!context.lock->try_take()) return 4;
        domain::ReleaseData release;
        release.version = version;
        release.downloads.push_back({"windows", url, "windows", std::nullopt, std::nullopt});
        std::thread([context, release, name, marker] {
            auto [sender, receiver] = messages::make_channel<domain::WorkerMessage>();
            install::InstallOptions options;
            options.rename = [&](const platform::Path& from, const platform::Path& to) {
                if (to.filename().string() == name) reach_and_wait(marker);
                return platform::rename_replace(from, to);
            };
            install::install_release(context, release,
                                     messages::TaskReporter(sender, nullptr, messages::make_cancel_flag()), options);
        }).detach();
        while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: kestro_install_helper URL VERSION PAUSE MARKER\n", stderr);
        return 2;
    }
    std::string url = argv[1], version = argv[2], pause = argv[3], marker = argv[4];
    if (pause.starts_with("exit-before:")) return exit_during_install(url, version, pause.substr(12), marker);

    auto [sender, receiver] = messages::make_channel<domain::WorkerMessage>();
    auto recorder = std::make_shared<Recorder>(std::move(receiver), pause, marker);

    install::InstallOptions options;
    options.rename = [&](const platform::Path& from, const platform::Path& to) {
        std::string target = to.filename().string();
        if (pause == "before:" + target) reach_and_wait(marker);
        auto renamed = platform::rename_replace(from, to);
        if (renamed && pause == "after:" + target) reach_and_wait(marker);
        return renamed;
    };

    domain::ReleaseData release;
    release.version = version;
    release.downloads.push_back({"windows", url, "windows", std::nullopt, std::nullopt});
    install::install_release(kestro::state::default_context(), release,
                             messages::TaskReporter(sender, recorder, messages::make_cancel_flag()), options);

    const auto& last = recorder->last();
    if (std::holds_alternative<domain::Installed>(last)) {
        std::puts("Installed");
        return 0;
    }
    if (const auto* error = std::get_if<domain::Error>(&last)) {
        std::printf("Error: %s\n", error->message.c_str());
    } else {
        std::puts("other");
    }
    return 1;
}
