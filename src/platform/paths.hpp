// Paths and UTF-8 text, and the folders the system names. On Windows every path
// is converted between UTF-8 and UTF-16 here and nowhere else, never through the
// ANSI code page (which is what std::filesystem::path does with a std::string there).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestro::platform {

using Path = std::filesystem::path;

// The path spelt by UTF-8 text. On Windows an encoded lone surrogate (which
// process_arguments() produces for one in the command line) stays one.
Path path_from_utf8(std::string_view utf8);

// The path as UTF-8 text, exactly; on Windows it fails for an unpaired surrogate,
// which has no UTF-8 spelling. POSIX gives the bytes as they are: a caller that
// needs valid UTF-8 checks them (text::is_valid_utf8).
[[nodiscard]] std::expected<std::string, std::string> path_to_utf8(const Path& path);

// The path as an argument for spawn_process, exact (POSIX: its bytes; Windows:
// UTF-8 that keeps a lone surrogate); path_from_utf8 reads it back.
std::string path_argument(const Path& path);

// The path for messages and logs, never failing: POSIX gives its bytes, Windows
// UTF-8 with U+FFFD for an unpaired surrogate.
std::string path_text(const Path& path);

// Of a library call that comes in a narrow and a wide form (libarchive's entry
// names), the one that takes the system's own path spelling: narrow bytes on
// POSIX, UTF-16 on Windows (whose narrow form would use the ANSI code page).
template <typename Narrow, typename Wide>
constexpr auto native_form(Narrow narrow, Wide wide) {
    if constexpr (std::is_same_v<Path::value_type, wchar_t>) {
        return wide;
    } else {
        return narrow;
    }
}

// The per-user roaming application-data folder (Windows: FOLDERID_RoamingAppData;
// POSIX: $XDG_DATA_HOME, else $HOME/.local/share). Asked afresh on every call.
[[nodiscard]] std::expected<Path, std::string> roaming_app_data_dir();

// The system temporary directory (POSIX: $TMPDIR, else /tmp; Windows: GetTempPathW).
Path temp_dir();

}  // namespace kestro::platform
