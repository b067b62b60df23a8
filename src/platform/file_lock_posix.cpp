// The file lock on POSIX: flock on a descriptor that no child inherits.
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

#include "platform/last_error.hpp"
#include "platform/os_error.hpp"

namespace kestro::platform {

std::expected<std::optional<FileLock>, std::string> try_lock_file(const Path& path) {
    // O_CLOEXEC: an inherited descriptor would keep the lock alive in the application.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_error());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::optional<FileLock>{};
        return std::unexpected(error_text(error));
    }
    return std::optional<FileLock>{FileLock(fd)};
}

}  // namespace kestro::platform
