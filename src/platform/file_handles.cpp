// Moving and dropping the file handles, and copying through a buffer: the same on every system.
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/native_handle.hpp"

namespace kestro::platform {

// Moves and drops OS handles so that a single object owns each one. A move leaves -1 in the
// source, so its destructor later has nothing to close, and assignment first closes the handle the
// target held. OutputFile does this through its own close(), InputFile and FileLock through
// close_native().
OutputFile::OutputFile(OutputFile&& other) noexcept
    : native_(std::exchange(other.native_, -1)), out_of_space_(other.out_of_space_) {}

// A file closed here was not finished: the caller that wanted it whole closed it and checked.
OutputFile::~OutputFile() { (void)close(); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        (void)close();  // as in the destructor: an unfinished file
        native_ = std::exchange(other.native_, -1);
        out_of_space_ = other.out_of_space_;
    }
    return *this;
}

std::expected<void, std::string> OutputFile::copy_by_reading(const InputFile& from, std::uint64_t done,
                                                             std::uint64_t expected_size) {
    std::vector<char> buffer(256 * 1024);
    while (done < expected_size) {
        auto n = from.read_at(done, buffer.data(),
                              static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), expected_size - done)));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(std::string("the file became shorter while it was copied"));
        if (auto written = write_all(buffer.data(), *n); !written) return written;
        done += *n;
    }
    return {};
}

InputFile::InputFile(InputFile&& other) noexcept
    : native_(std::exchange(other.native_, -1)), size_(std::exchange(other.size_, 0)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    // Without this check, assigning an object to itself would close the handle and then keep its
    // stale number.
    if (this != &other) {
        close_native(native_);
        native_ = std::exchange(other.native_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

InputFile::~InputFile() { close_native(native_); }

FileLock::FileLock(FileLock&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        close_native(native_);
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

// Closing the handle releases the lock.
FileLock::~FileLock() { close_native(native_); }

}  // namespace kestro::platform
