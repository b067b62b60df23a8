// Reading and atomically replacing the accepted release sequence.
#include "state/release_sequence.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/platform.hpp"
#include "state/paths.hpp"

namespace kestro::state {

namespace fs = std::filesystem;

fs::path release_sequence_path() { return data_dir() / "release-sequence"; }

std::expected<std::optional<std::int64_t>, std::string> read_release_sequence(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(
            fmt::format("Failed to read {}: {}", platform::path_text(path), platform::error_text(ec)));
    }
    if (!fs::exists(status)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in) return std::unexpected(fmt::format("Failed to read {}", platform::path_text(path)));
    std::string text = buffer.str();
    if (text.ends_with('\n')) text.pop_back();
    std::int64_t sequence = 0;
    auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), sequence);
    if (text.empty() || parsed != std::errc() || end != text.data() + text.size() || sequence < 0) {
        return std::unexpected(fmt::format("{} does not hold a sequence number", platform::path_text(path)));
    }
    return sequence;
}

std::expected<void, std::string> record_release_sequence(const fs::path& path, std::int64_t sequence) {
    if (path.has_parent_path()) {
        if (auto made = platform::create_directories(path.parent_path()); !made) return made;
    }
    return platform::write_file_atomically(path, fmt::format("{}\n", sequence));
}

}  // namespace kestro::state
