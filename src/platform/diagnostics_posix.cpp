// The diagnostic lines on POSIX: standard error, and the file copy.
#include "platform/diagnostics.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/diagnostic_log.hpp"

namespace kestro::platform {

void write_diagnostic_line(std::string_view line) noexcept {
    // One write per line keeps lines of different threads apart. The launcher's own
    // lines fit the stack buffer, so the terminate handler allocates nothing.
    auto write_all = [](const char* data, std::size_t size) {
        while (size > 0) {
            ssize_t n = ::write(STDERR_FILENO, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // nowhere left to report to
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    };
    char small[1024];
    std::unique_ptr<char[]> large;
    char* buffer = small;
    if (line.size() >= sizeof small) {
        large.reset(new (std::nothrow) char[line.size() + 1]);
        if (!large) {
            write_all(line.data(), line.size());
            write_all("\n", 1);
            return;
        }
        buffer = large.get();
    }
    std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\n';
    write_all(buffer, line.size() + 1);
    append_to_diagnostic_log(line);
}

void show_failure_box(std::string_view, std::string_view) noexcept {}

}  // namespace kestro::platform
