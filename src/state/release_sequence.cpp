// Reading and atomically replacing the accepted release sequence.
#include "state/release_sequence.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <system_error>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "state/paths.hpp"

namespace kestro::state {

namespace fs = std::filesystem;

// Keeps one number in a small text file and tells three outcomes apart on reading: no file yet, a
// valid number, and a failure. A damaged file is thus never taken for a first start.
fs::path release_sequence_path(const fs::path& data_dir) { return data_dir / "release-sequence"; }

std::expected<std::optional<std::int64_t>, std::string> read_release_sequence(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    // A missing file may set ec too, so that one code passes on to the exists test below; others,
    // such as a denied permission, are failures.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(
            fmt::format("Failed to read {}: {}", platform::path_text(path), platform::error_text(ec)));
    }
    if (!fs::exists(status)) return std::nullopt;
    // Only a regular file: a FIFO would hold the check up, a device never ends.
    auto file = platform::open_for_reading(path);
    if (!file) return std::unexpected(fmt::format("Failed to read {}: {}", platform::path_text(path), file.error()));
    // One byte over the cap: a full 20-byte text still fits, and a 21st byte shows that the file
    // is too long.
    std::array<char, MAX_RELEASE_SEQUENCE_SIZE + 1> buffer;
    auto read = file->read_at(0, buffer.data(), buffer.size());
    if (!read) return std::unexpected(fmt::format("Failed to read {}: {}", platform::path_text(path), read.error()));
    std::string_view text(buffer.data(), *read);
    auto damaged = [&] {
        return std::unexpected(fmt::format("{} does not hold a sequence number", platform::path_text(path)));
    };
    if (text.size() > MAX_RELEASE_SEQUENCE_SIZE) return damaged();
    // Takes off one line break only: "42\n" gives 42, while "42\n\n" leaves a break that fails the
    // end test.
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::int64_t sequence = 0;
    auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), sequence);
    // from_chars accepts a minus sign, hence the test for negatives; "12a" stops before the end,
    // and 9223372036854775808 sets the error code.
    if (text.empty() || parsed != std::errc() || end != text.data() + text.size() || sequence < 0) return damaged();
    return sequence;
}

std::expected<void, std::string> record_release_sequence(const fs::path& path, std::int64_t sequence) {
    if (path.has_parent_path()) {
        if (auto made = platform::create_directories(path.parent_path()); !made) return made;
    }
    // Replaces whatever number is there, even a higher one; the order is the caller's to keep.
    return platform::write_file_atomically(path, fmt::format("{}\n", sequence));
}

}  // namespace kestro::state
