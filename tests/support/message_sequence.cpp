// The kinds of a task's messages as one line.
#include "support/message_sequence.hpp"

#include <iterator>
#include <variant>

namespace kestro::test {

// Looks up each message's name by its variant index and joins the names with spaces; Checking,
// Progress, Progress, Installed gives "Checking Progress+ Installed".
std::string sequence_of(const std::vector<domain::WorkerMessage>& messages) {
    static const char* const kNames[] = {
        "Checking", "UpToDate", "Downloading", "Progress",         "Extracting",           "Installed",
        "Offline",  "Error",    "Cancelled",   "UpdatingLauncher", "LauncherUpdateFailed", "UpdateAvailable"};
    // This compares only the count: the names must also follow the order of the variant's
    // alternatives, with kProgress as the index of "Progress".
    static_assert(std::size(kNames) == std::variant_size_v<domain::WorkerMessage>);
    constexpr std::size_t kProgress = 3;
    std::string out;
    std::size_t previous = std::variant_npos;
    for (const auto& m : messages) {
        if (m.index() == kProgress && previous == kProgress) continue;
        if (!out.empty()) out += ' ';
        out += kNames[m.index()];
        if (m.index() == kProgress) out += '+';
        previous = m.index();
    }
    return out;
}

}  // namespace kestro::test
