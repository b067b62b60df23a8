// settings.json: strict reading, exact writing.
#include "state/config.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/diagnostics.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "text/strict_json.hpp"
#include "text/unicode_text.hpp"

namespace kestro::state {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Shared wording for each wrong-type refusal in this file, so the readers below differ only in the
// key and the expected type they name.
std::string type_error(std::string_view key, std::string_view expected, const json& found) {
    return fmt::format("invalid type for \"{}\": expected {}, found {}", key, expected, text::json_type_name(found));
}

// Takes a JSON string as it stands and converts nothing: 5 or null under a string key is an error,
// not "5" or "".
[[nodiscard]] std::expected<std::string, std::string> read_string(const json& v, std::string_view key) {
    if (!v.is_string()) return std::unexpected(type_error(key, "a string", v));
    return v.get<std::string>();
}

// Null is a success that holds no value, which gives the same field as a key that is absent; a
// type other than null or string is still an error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_optional_string(const json& v,
                                                                                          std::string_view key) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = read_string(v, key);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

// All three fields must be present and be strings, while unknown keys are passed over. What the
// strings hold is not checked here: a sha256 of "xyz" is accepted. A null record never reaches
// this function, because parse_config handles it first.
[[nodiscard]] std::expected<PendingLauncherUpdate, std::string> read_pending(const json& v) {
    if (!v.is_object()) return std::unexpected(type_error("pending_launcher_update", "an object", v));
    PendingLauncherUpdate p;
    bool seen[3] = {false, false, false};
    for (const auto& [key, value] : v.items()) {
        // The index ties a key to its slot in `seen` and in `names` below, so the three orders
        // must stay the same. -1 marks an unknown key.
        int index = key == "version" ? 0 : key == "staged_path" ? 1 : key == "sha256" ? 2 : -1;
        if (index < 0) continue;
        auto s = read_string(value, key);
        if (!s) return std::unexpected(s.error());
        seen[index] = true;
        if (index == 0) p.version = std::move(*s);
        if (index == 1) p.staged_path = platform::path_from_utf8(*s);
        if (index == 2) p.sha256 = std::move(*s);
    }
    static const char* names[3] = {"version", "staged_path", "sha256"};
    // Reports the first gap in the order of `names`, not of the file: a record with only "sha256"
    // is told that "version" is missing.
    for (int i = 0; i < 3; ++i) {
        if (!seen[i])
            return std::unexpected(fmt::format("missing field \"{}\" in \"pending_launcher_update\"", names[i]));
    }
    return p;
}

[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> read_retry_after(const json& v) {
    constexpr std::string_view key = "launcher_update_retry_after";
    if (v.is_null()) return std::optional<std::int64_t>{};
    // is_number_integer is also true for unsigned values, so the second test leaves only the
    // signed ones here, such as -5. Unsigned values need the range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return std::optional<std::int64_t>(v.get<std::int64_t>());
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // 9223372036854775807 still fits; 9223372036854775808 is refused, since the cast would
        // turn it into a negative time.
        if (u <= static_cast<std::uint64_t>(INT64_MAX))
            return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
        return std::unexpected(
            fmt::format("invalid value for \"{}\": {} does not fit in a signed 64-bit integer", key, u));
    }
    // Numbers held as floating point end here too, so 3600.0 is refused although its value is
    // whole.
    return std::unexpected(type_error(key, "an integer", v));
}

// Windows: an unpaired surrogate has no UTF-8 spelling (and would make path::u8string throw).
[[nodiscard]] std::expected<std::string, std::string> path_to_utf8(const fs::path& p, std::string_view key) {
    auto s = platform::path_to_utf8(p);
    // Text that did convert is checked as well: invalid bytes let through for installed_path would
    // make the strict dump in serialize_config fail the whole record instead of writing one null.
    if (!s || !text::is_valid_utf8(*s)) {
        return std::unexpected(fmt::format("\"{}\" is not valid Unicode and cannot be written", key));
    }
    return std::move(*s);
}

// The whole file, or nothing when it cannot be read. Only a regular file is read
// (a FIFO would block the start, a device never ends), and only up to the cap.
std::optional<std::string> read_settings_text(const fs::path& path) {
    auto file = platform::open_for_reading(path);
    if (!file || file->size() > MAX_SETTINGS_SIZE) return std::nullopt;
    std::string text;
    std::array<char, 8192> buffer;
    // Reads on from the length gathered so far until a read gives zero bytes, so short reads do no
    // harm. With full reads, a 10000-byte file takes 8192, then 1808, then 0.
    for (;;) {
        auto n = file->read_at(text.size(), buffer.data(), buffer.size());
        // A failure part way drops what was already read, so the parser never sees a cut-off file.
        if (!n) return std::nullopt;
        if (*n == 0) return text;
        // A file that grows while it is read is held to the same cap.
        if (text.size() + *n > MAX_SETTINGS_SIZE) return std::nullopt;
        text.append(buffer.data(), *n);
    }
}

}  // namespace

// Starts from the defaults and overwrites a field only when its key is present. The first error
// discards the whole record. Unknown keys have no place in Config, so the next save leaves them
// out of the file.
std::expected<Config, std::string> parse_config(std::string_view text) {
    // Keys must not repeat at the top and in the pending record; what an unknown
    // key holds is skipped unread, repeated keys included.
    auto checked = [](const std::vector<std::string>& path) {
        return path.empty() || (path.size() == 1 && path[0] == "pending_launcher_update");
    };
    auto parsed = text::parse_strict_json(text, checked);
    if (!parsed) return std::unexpected(parsed.error());
    const json& root = *parsed;
    // Needed because items() also walks an array, with "0", "1" as keys: without this check `[]`
    // would pass for a file of defaults.
    if (!root.is_object())
        return std::unexpected(
            fmt::format("expected an object at the top level, found {}", text::json_type_name(root)));

    Config c;
    for (const auto& [key, value] : root.items()) {
        // Starts as success and is set only by the branches that use take_opt; the others return
        // their errors themselves. The check after the chain covers it.
        std::expected<void, std::string> step;
        auto take_opt = [&](std::optional<std::string>& field) -> std::expected<void, std::string> {
            auto s = read_optional_string(value, key);
            if (!s) return std::unexpected(s.error());
            field = std::move(*s);
            return {};
        };
        if (key == "api_base_url") {
            auto s = read_string(value, key);
            if (!s) return std::unexpected(s.error());
            c.api_base_url = std::move(*s);
        } else if (key == "installed_version") {
            step = take_opt(c.installed_version);
        } else if (key == "installed_path") {
            // Goes through a local string because the field is a path. Null or an error leaves it
            // empty, so installed_path stays unset, and the error is returned after the chain.
            std::optional<std::string> s;
            step = take_opt(s);
            if (s) c.installed_path = platform::path_from_utf8(*s);
        } else if (key == "last_checked") {
            step = take_opt(c.last_checked);
        } else if (key == "pending_launcher_update") {
            if (!value.is_null()) {
                auto p = read_pending(value);
                if (!p) return std::unexpected(p.error());
                c.pending_launcher_update = std::move(*p);
            }
        } else if (key == "auto_update") {
            if (!value.is_boolean()) return std::unexpected(type_error(key, "a boolean", value));
            c.auto_update = value.get<bool>();
        } else if (key == "skipped_versions") {
            if (!value.is_array()) return std::unexpected(type_error(key, "an array of strings", value));
            // Order and duplicates are kept. One item that is not a string fails the whole file,
            // not just that item.
            for (const auto& item : value) {
                auto s = read_string(item, "skipped_versions");
                if (!s) return std::unexpected(s.error());
                c.skipped_versions.push_back(std::move(*s));
            }
        } else if (key == "launcher_update_retry_after") {
            auto r = read_retry_after(value);
            if (!r) return std::unexpected(r.error());
            c.launcher_update_retry_after = *r;
        }
        if (!step) return std::unexpected(step.error());
    }
    return c;
}

Config load_config(const fs::path& path) {
    auto text = read_settings_text(path);
    // Text that is not UTF-8 ends here as silently as an unreadable file; the warning below is
    // only for text that parse_config refuses.
    if (!text || !text::is_valid_utf8(*text)) return Config{};
    auto parsed = parse_config(*text);
    if (!parsed) {
        platform::write_diagnostic_line(fmt::format("Warning: Failed to parse config at {}: {}, using defaults",
                                                    platform::path_text(path), parsed.error()));
        return Config{};
    }
    return std::move(*parsed);
}

std::expected<std::string, std::string> serialize_config(const Config& c) {
    using ojson = nlohmann::ordered_json;
    // ordered_json keeps insertion order, so the order of the assignments below is the key order
    // in the file. Every key is written, with null for an unset optional.
    ojson root = ojson::object();
    auto opt = [](const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); };
    root["api_base_url"] = c.api_base_url;
    root["installed_version"] = opt(c.installed_version);
    // Only informative: a path JSON cannot carry (a data folder whose name is not
    // UTF-8) is written as null, so that the rest, installed_version above all, is kept.
    auto installed = c.installed_path ? path_to_utf8(*c.installed_path, "installed_path")
                                      : std::expected<std::string, std::string>(std::unexpected(""));
    root["installed_path"] = installed ? ojson(*installed) : ojson(nullptr);
    root["last_checked"] = opt(c.last_checked);
    if (c.pending_launcher_update) {
        const auto& p = *c.pending_launcher_update;
        auto staged = path_to_utf8(p.staged_path, "staged_path");
        // Null is no way out here, unlike for installed_path: read_pending requires a string, so
        // the saved file would be refused as a whole at the next load.
        if (!staged) return std::unexpected(staged.error());
        ojson pending = ojson::object();
        pending["version"] = p.version;
        pending["staged_path"] = *staged;
        pending["sha256"] = p.sha256;
        root["pending_launcher_update"] = std::move(pending);
    } else {
        root["pending_launcher_update"] = nullptr;
    }
    root["auto_update"] = c.auto_update;
    // Set before the loop so that an empty list is written as []; push_back alone would leave the
    // key out.
    root["skipped_versions"] = ojson::array();
    for (const auto& v : c.skipped_versions) root["skipped_versions"].push_back(v);
    root["launcher_update_retry_after"] =
        c.launcher_update_retry_after ? ojson(*c.launcher_update_retry_after) : ojson(nullptr);
    // dump throws on invalid UTF-8 in strings not checked above, such as a skipped version; the
    // catch turns that into the error callers expect.
    try {
        // strict error handling: a string that is not valid UTF-8 is refused, never altered
        return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<void, std::string> save_config_to(const Config& config, const fs::path& path) {
    if (path.has_parent_path()) {
        auto made = platform::create_directories(path.parent_path());
        if (!made) return made;
    }
    // The full text exists before the file is touched, so a record that cannot be serialized
    // leaves the old settings in place.
    auto text = serialize_config(config);
    if (!text) return std::unexpected(text.error());
    return platform::write_file_atomically(path, *text);
}

}  // namespace kestro::state
