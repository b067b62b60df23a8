// self-update.log: one line per event, written by both the parent and the child.
#include <fmt/format.h>

#include <filesystem>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "self_update/self_update.hpp"

namespace kestro::self_update {

namespace {

constexpr std::uintmax_t kMaxLogBytes = 262144;

}  // namespace

void append_self_update_log(const std::filesystem::path& dir, std::string_view message) {
    namespace fs = std::filesystem;
    fs::path path = dir / "self-update.log";
    std::error_code ec;
    // Rotation by deletion keeps the file bounded without ever rewriting it.
    if (fs::exists(path, ec)) {
        auto size = fs::file_size(path, ec);
        if (!ec && size > kMaxLogBytes) fs::remove(path, ec);
    }
    (void)platform::create_directories(dir);  // opening the log then fails, and the line is lost
    auto file = platform::open_for_append(path);
    if (!file) return;
    // One write per line: the parent and the child append without a lock.
    std::string line =
        fmt::format("[{} {}] {}\n", platform::unix_seconds_now(), platform::current_process_id(), message);
    // The log only explains; a line it cannot take must not stop an update.
    (void)file->write_all(line.data(), line.size());
    (void)file->close();
}

}  // namespace kestro::self_update
