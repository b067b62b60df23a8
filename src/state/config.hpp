// The settings record and its file, settings.json.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro::state {

// The product's own release service: scheme and host, no path, no trailing slash.
inline constexpr const char* DEFAULT_API_BASE_URL = "https://ordune.kestro.app";

// A launcher update staged by the self-update parent for its child.
struct PendingLauncherUpdate {
    std::string version;
    std::filesystem::path staged_path;
    std::string sha256;  // lower-case hexadecimal

    bool operator==(const PendingLauncherUpdate&) const = default;
};

struct Config {
    std::string api_base_url = DEFAULT_API_BASE_URL;
    std::optional<std::string> installed_version;
    std::optional<std::filesystem::path> installed_path;
    std::optional<std::string> last_checked;  // e.g. 2026-03-05T07:09:02Z
    std::optional<PendingLauncherUpdate> pending_launcher_update;
    bool auto_update = true;
    std::vector<std::string> skipped_versions;
    std::optional<std::int64_t> launcher_update_retry_after;  // seconds since 1970, UTC

    bool operator==(const Config&) const = default;
};

// settings.json is a few hundred bytes; anything larger than this is not ours.
inline constexpr std::uint64_t MAX_SETTINGS_SIZE = 16 * 1024 * 1024;

// Reads the settings; never fails. A missing or unreadable file (also one that is
// not a regular file, or larger than MAX_SETTINGS_SIZE) gives the defaults silently; a malformed one prints one warning
// line to standard error and gives the defaults, leaving the file untouched.
Config load_config(const std::filesystem::path& path);

// Parses settings text; the error describes the first problem found.
[[nodiscard]] std::expected<Config, std::string> parse_config(std::string_view text);

// The exact file text: two-space indentation, keys in fixed order, no final newline.
// An installed_path that is not valid Unicode is written as null (it is only
// informative); a staged_path that is not fails the whole text.
[[nodiscard]] std::expected<std::string, std::string> serialize_config(const Config& config);

// Writes the whole record, creating missing parent directories. The file is
// replaced atomically, so a crash leaves either the old or the new settings.
[[nodiscard]] std::expected<void, std::string> save_config_to(const Config& config, const std::filesystem::path& path);

}  // namespace kestro::state
