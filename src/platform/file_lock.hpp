// An exclusive lock on a file, held across processes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/paths.hpp"

namespace kestro::platform {

// An exclusive advisory lock on a file. Dropping it releases the lock; so does
// the end of the process, a crash included (the OS drops it with the handle).
// Processes this one starts do not inherit it. Move-only.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(std::intptr_t native) : native_(native) {}
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    std::intptr_t native_ = -1;
};

// Opens `path` (created when missing; its folder must exist; a symbolic link is
// refused) and takes the lock without waiting (POSIX: flock; Windows:
// LockFileEx on the first byte, LOCKFILE_FAIL_IMMEDIATELY). No value when
// another holder has it, another open handle of this process included; an
// error when the file cannot be opened or locked at all.
[[nodiscard]] std::expected<std::optional<FileLock>, std::string> try_lock_file(const Path& path);

}  // namespace kestro::platform
