// The release whose installation failed last, kept in a file of its own in the
// data directory (settings.json keeps its layout), so that the next start offers
// that release without the automatic countdown and the user chooses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::state {

// Best effort: a failure to write or remove the file only brings the countdown back.
void record_failed_update(const std::filesystem::path& data_dir, std::string_view version);
void clear_failed_update(const std::filesystem::path& data_dir);

// The recorded version, if any.
std::optional<std::string> failed_update_version(const std::filesystem::path& data_dir);

}  // namespace kestro::state
