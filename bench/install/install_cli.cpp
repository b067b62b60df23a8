// One first install of the archive at URL, whose digest is served at URL.sha256,
// into the data folder that XDG_DATA_HOME names. Usage: bench_install MODE URL
//   streaming:  install_release, which hashes the archive while writing it;
//   read-again: the same steps with the archive downloaded first and then read
//               again to be hashed (verify_sha256).
#include <atomic>
#include <cstdio>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "archive/extract.hpp"
#include "download/checksum.hpp"
#include "download/download.hpp"
#include "install/fetch_archive.hpp"
#include "install/install_release.hpp"
#include "messages/channel.hpp"
#include "platform/files.hpp"
#include "state/context.hpp"
#include "state/paths.hpp"

namespace {

using namespace kestro;

// Installs one archive by either of two routes and turns the outcome into an exit status: 0 for
// success, 1 with a message on stderr for a failed step, 2 for wrong usage. The streaming route
// gives install_release a release built by hand and learns the result from the messages it sent.
// The read-again route calls the steps itself and stops at the first that fails, leaving what
// earlier steps wrote.
int fail(const std::string& text) {
    std::fputs(fmt::format("{}\n", text).c_str(), stderr);
    return 1;
}

int streaming(const std::string& url) {
    domain::ReleaseData release;
    release.version = "1.0.0";
    // The last field is the digest's address, formed as read_again forms it, so both modes check
    // against the same digest.
    release.downloads.push_back({"windows", url, "windows", std::nullopt, url + ".sha256"});
    auto [sender, receiver] = messages::make_channel<domain::WorkerMessage>();
    install::install_release(state::default_context(), release,
                             messages::TaskReporter(sender, nullptr, messages::make_cancel_flag()));
    // Messages are read only after install_release has returned, and each replaces the one before,
    // so the final message alone decides the result.
    domain::WorkerMessage last, m;
    while (receiver.try_receive(m) == messages::RecvStatus::Message) last = std::move(m);
    if (std::holds_alternative<domain::Installed>(last)) return 0;
    if (const auto* error = std::get_if<domain::Error>(&last)) return fail(error->message);
    return fail("the install ended without Installed");
}

int read_again(const std::string& url) {
    // Fetched before the archive, so a missing digest ends the run without a large download.
    auto digest = download::fetch_checksum(url + ".sha256");
    if (!digest) return fail(digest.error());
    // Uses the same version text as the release in streaming; change both together.
    const auto archive = install::archive_path_for(state::downloads_dir(state::data_dir()), "1.0.0");
    if (auto made = platform::create_directories(archive.parent_path()); !made) return fail(made.error());
    std::atomic<bool> cancel{false};
    auto fetched = download::download_file(url, archive, cancel, [](std::uint64_t, std::uint64_t, double) {});
    if (!fetched) return fail(fetched.error());
    // This second pass over the file is the cost this mode exists to show. It comes before
    // extraction so that an archive with a wrong digest is not unpacked.
    if (auto verified = download::verify_sha256(archive, *digest); !verified) return fail(verified.error());
    const auto temp = state::instance_temp_dir(state::data_dir());
    if (auto made = platform::create_directories(temp); !made) return fail(made.error());
    if (auto extracted = archive::extract_archive(archive, temp); !extracted) return fail(extracted.error());
    // Done while the tree is still in the temporary folder. The rename below then puts a finished
    // tree in place, and a failure up to here leaves the instance folder untouched.
    if (auto flattened = install::flatten_single_directory(temp); !flattened) return fail(flattened.error());
    if (auto placed = platform::rename_replace(temp, state::instance_dir(state::data_dir())); !placed)
        return fail(placed.error());
    (void)platform::remove_file(archive);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: bench_install streaming|read-again URL\n", stderr);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "streaming") return streaming(argv[2]);
    if (mode == "read-again") return read_again(argv[2]);
    std::fputs("usage: bench_install streaming|read-again URL\n", stderr);
    return 2;
}
