// Data directory and instance layout.
#include "state/paths.hpp"

#include "platform/paths.hpp"

namespace kestro::state {

namespace fs = std::filesystem;

// Derives the whole layout by joining fixed names to one data folder, so two callers given the
// same folder agree on every path. The three instance folders are siblings, which lets a swap
// rename between them.
fs::path data_dir() {
    auto base = platform::roaming_app_data_dir();
    return (base ? *base : fs::path(".")) / "KestroLauncher";
}

fs::path settings_path(const fs::path& data_dir) { return data_dir / "settings.json"; }

fs::path launcher_log_path(const fs::path& data_dir) { return data_dir / "launcher.log"; }

fs::path downloads_dir(const fs::path& data_dir) { return data_dir / "downloads"; }

fs::path instance_dir(const fs::path& data_dir) { return data_dir / "instances" / "snapshot"; }

fs::path instance_backup_dir(const fs::path& data_dir) { return data_dir / "instances" / "snapshot-old"; }

fs::path instance_temp_dir(const fs::path& data_dir) { return data_dir / "instances" / "snapshot-temp"; }

bool is_installed(const fs::path& data_dir) {
    std::error_code ec;
    // The error_code overload keeps a failed query from throwing; a folder that is missing gives
    // false.
    return fs::is_directory(instance_dir(data_dir), ec) && !ec;
}

}  // namespace kestro::state
