// Checks of what a publisher passes to kestro-release that launchers would
// otherwise fail on later, each failure saying what is wrong and what to do.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestro::release_tool {

// An absolute http:// or https:// URL with a host; `option` names it in the failure.
[[nodiscard]] std::expected<void, std::string> check_base_url(const std::string& option, const std::string& url);

// Three numbers, as the launcher reads its own version.
[[nodiscard]] std::expected<void, std::string> check_launcher_version(const std::string& version);

// A PE executable whose machine is AMD64.
[[nodiscard]] std::expected<void, std::string> check_windows_x64_executable(const std::filesystem::path& file);

// YYYY-MM-DD, a day of the calendar.
[[nodiscard]] std::expected<void, std::string> check_release_date(const std::string& date);

// A rollout share: a whole number from 1 to 100.
[[nodiscard]] std::expected<int, std::string> parse_rollout(const std::string& text);

}  // namespace kestro::release_tool
