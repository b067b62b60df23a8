// The diagnostic lines' copy in a file: a GUI-subsystem program has no standard
// error, so the file is what a user can send.
#include "platform/diagnostic_log.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/clock.hpp"
#include "platform/diagnostics.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace kestro::platform {

namespace {

constexpr std::uintmax_t kMaxLogBytes = 262144;

// Never destroyed: a task thread may still report while the process ends.
std::mutex& log_mutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

struct LogFile {
    Path path;
    Path folder;
};

LogFile& log_file() {  // guarded by log_mutex()
    static LogFile* const file = new LogFile;
    return *file;
}

// A fault while this thread writes the log must not come back to write it again.
thread_local bool writing = false;

}  // namespace

void copy_diagnostics_to(const Path& log_file_path) {
    std::lock_guard lock(log_mutex());
    log_file() = LogFile{log_file_path, log_file_path.parent_path()};
}

void append_to_diagnostic_log(std::string_view line) noexcept {
    if (writing) return;
    writing = true;
    try {
        // The lock orders this process's writers around the rotation; the parent
        // and the self-update child each write a line in one append.
        std::lock_guard lock(log_mutex());
        const LogFile& log = log_file();
        if (!log.path.empty()) {
            std::error_code ec;
            // Rotation by deletion keeps the file bounded without ever rewriting it.
            auto size = std::filesystem::file_size(log.path, ec);
            if (!ec && size > kMaxLogBytes) std::filesystem::remove(log.path, ec);
            auto file = platform::open_for_append(log.path);
            if (!file) {
                (void)platform::create_directories(log.folder);  // the open below says whether it helped
                file = platform::open_for_append(log.path);
            }
            if (file) {
                // The launcher's own lines fit the stack buffer: the terminate
                // handler allocates nothing while the data folder is there.
                char small[1100];
                const auto formatted = fmt::format_to_n(small, sizeof small, "[{} {}] {}\n", unix_seconds_now(),
                                                        current_process_id(), line);
                if (formatted.size <= sizeof small) {
                    (void)file->write_all(small, formatted.size);  // nowhere left to report to
                } else {
                    const std::string text =
                        fmt::format("[{} {}] {}\n", unix_seconds_now(), current_process_id(), line);
                    (void)file->write_all(text.data(), text.size());
                }
                (void)file->close();  // nothing more to say about a close that fails
            }
        }
    } catch (...) {
        // Out of memory, or a lock that cannot be taken: the line is lost, the caller goes on.
    }
    writing = false;
}

}  // namespace kestro::platform
