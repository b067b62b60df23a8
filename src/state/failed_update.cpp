// data_dir / "failed-update": the version text of the release that failed to install.
#include "state/failed_update.hpp"

#include <algorithm>
#include <filesystem>

#include "platform/files.hpp"
#include "state/paths.hpp"

namespace kestro::state {

namespace {

constexpr std::size_t kMaxVersionBytes = 256;

std::filesystem::path failed_update_path(const std::filesystem::path& data_dir) { return data_dir / "failed-update"; }

}  // namespace

void record_failed_update(const std::filesystem::path& data_dir, std::string_view version) {
    // Best effort, see the header: a write that fails only brings the countdown back.
    (void)platform::create_directories(data_dir);
    (void)platform::write_file_atomically(failed_update_path(data_dir), version);
}

void clear_failed_update(const std::filesystem::path& data_dir) {
    (void)platform::remove_file(failed_update_path(data_dir));  // best effort, as above
}

std::optional<std::string> failed_update_version(const std::filesystem::path& data_dir) {
    auto file = platform::open_for_reading(failed_update_path(data_dir));
    if (!file) return std::nullopt;
    std::string version(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), kMaxVersionBytes)), '\0');
    auto read = file->read_at(0, version.data(), version.size());
    if (!read) return std::nullopt;
    version.resize(*read);
    return version;
}

}  // namespace kestro::state
