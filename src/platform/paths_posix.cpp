// The paths and folders of POSIX systems: a path is its bytes.
#include "platform/paths.hpp"

#include <cstdlib>
#include <optional>

namespace kestro::platform {

Path path_from_utf8(std::string_view utf8) { return Path(std::string(utf8)); }

std::expected<std::string, std::string> path_to_utf8(const Path& path) { return path.native(); }

std::string path_argument(const Path& path) { return path.native(); }

std::string path_text(const Path& path) { return path.native(); }

namespace {

std::optional<Path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    Path path(value);
    // A relative value is not a usable answer: it would move with the current directory.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::expected<Path, std::string> roaming_app_data_dir() {
    if (auto xdg = env_path("XDG_DATA_HOME")) return *xdg;
    if (auto home = env_path("HOME")) return *home / ".local" / "share";
    return std::unexpected(std::string("no XDG_DATA_HOME or HOME set"));
}

Path temp_dir() {
    if (auto tmp = env_path("TMPDIR")) return *tmp;
    return Path("/tmp");
}

}  // namespace kestro::platform
