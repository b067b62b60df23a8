// Data directory and instance layout.
#include "state/paths.hpp"

#include "platform/platform.hpp"

namespace kestro::state {

std::filesystem::path data_dir() {
    auto base = platform::roaming_app_data_dir();
    return (base ? *base : std::filesystem::path(".")) / "KestroLauncher";
}

std::filesystem::path settings_path() { return data_dir() / "settings.json"; }

std::filesystem::path downloads_dir() { return data_dir() / "downloads"; }

std::filesystem::path instance_dir() { return data_dir() / "instances" / "snapshot"; }

bool is_installed() {
    std::error_code ec;
    return std::filesystem::is_directory(instance_dir(), ec) && !ec;
}

}  // namespace kestro::state
