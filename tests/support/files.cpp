// Temporary folders and whole files through the platform layer.
#include "support/files.hpp"

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

#ifndef KESTRO_TEST_DIR_STEM
#error "the build names the temporary folders' stem"
#endif

namespace kestro::test {

namespace fs = std::filesystem;

// Gives tests their own folders and whole-file reads and writes on top of the platform calls. A
// TempDir's name joins the stem, the process id and a counter, so folders alive at once within a
// process differ. Setup and writing turn failed results into exceptions, while read_file answers
// with an empty string.
TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path_ = platform::temp_dir() / platform::path_from_utf8(fmt::format("{}{}-{}", KESTRO_TEST_DIR_STEM,
                                                                        platform::current_process_id(), counter++));
    // A folder of an earlier process that had this one's number.
    (void)platform::remove_tree(path_);
    if (auto made = platform::create_directories(path_); !made) throw std::runtime_error(made.error());
}

TempDir::~TempDir() { (void)platform::remove_tree(path_); }  // best effort: a test may hold a file open

fs::path TempDir::operator/(std::string_view utf8) const { return path_ / platform::path_from_utf8(utf8); }

// The buffer is sized from the open file, then cut to the bytes actually read, or to nothing if
// reading fails. A missing file and an empty one therefore look the same to the caller.
std::string read_file(const fs::path& path) {
    auto file = platform::open_for_reading(path);
    if (!file) return {};
    std::string content(static_cast<std::size_t>(file->size()), '\0');
    auto got = file->read_at(0, content.data(), content.size());
    content.resize(got ? *got : 0);
    return content;
}

void write_file(const fs::path& path, std::string_view content) {
    // A bare file name has no parent, so there is no folder to create.
    if (path.has_parent_path()) {
        if (auto made = platform::create_directories(path.parent_path()); !made) throw std::runtime_error(made.error());
    }
    auto file = platform::create_file_no_follow(path);
    if (!file) throw std::runtime_error(file.error());
    if (auto written = file->write_all(content.data(), content.size()); !written) {
        throw std::runtime_error(written.error());
    }
    // Closing is checked as well, since a write error may surface only then.
    if (auto closed = file->close(); !closed) throw std::runtime_error(closed.error());
}

// value() throws when the program's path cannot be found.
fs::path program_dir() { return platform::current_executable_path().value().parent_path(); }

}  // namespace kestro::test
