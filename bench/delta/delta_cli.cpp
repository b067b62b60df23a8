// Runs the install task once on a published channel answer, for the delta benchmark.
// Usage: bench_delta ANSWER_FILE [--archive-only]
// The data folder comes from XDG_DATA_HOME; --archive-only drops the manifest
// keys so the same release installs from its archive. Prints the milliseconds
// from the start of the task to Installed.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "install/install_release.hpp"
#include "messages/channel.hpp"
#include "release/release_wire.hpp"
#include "state/context.hpp"

int main(int argc, char** argv) {
    using namespace kestro;
    const bool archive_only = argc == 3 && std::string(argv[2]) == "--archive-only";
    if (argc != 2 && !archive_only) {
        std::fputs("usage: bench_delta ANSWER_FILE [--archive-only]\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto answer = release::wire::decode_api_response(text.str());
    if (!answer || !answer->data) {
        std::fputs("the answer does not decode\n", stderr);
        return 2;
    }
    domain::ReleaseData release = release::normalise_release(*answer->data);
    if (archive_only) {
        for (auto& d : release.downloads) d.manifestUrl.reset();
    }
    auto [sender, receiver] = messages::make_channel<domain::WorkerMessage>();
    auto start = std::chrono::steady_clock::now();
    install::install_release(state::default_context(), release,
                             messages::TaskReporter(sender, nullptr, messages::make_cancel_flag()));
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    domain::WorkerMessage message;
    bool installed = false;
    while (receiver.try_receive(message) == messages::RecvStatus::Message) {
        if (std::holds_alternative<domain::Installed>(message)) installed = true;
        if (auto* error = std::get_if<domain::Error>(&message)) std::fputs((error->message + "\n").c_str(), stderr);
    }
    if (!installed) return 1;
    std::printf("%.1f\n", ms);
    return 0;
}
