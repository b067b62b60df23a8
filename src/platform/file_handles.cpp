// Moving and dropping the file handles, the same on every system.
#include <utility>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/native_handle.hpp"

namespace kestro::platform {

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

InputFile::InputFile(InputFile&& other) noexcept
    : native_(std::exchange(other.native_, -1)), size_(std::exchange(other.size_, 0)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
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
