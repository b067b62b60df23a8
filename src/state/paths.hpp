// Where the launcher keeps its files: the data directory and the instance layout.
// Every function computes its answer afresh and creates nothing.
#pragma once

#include <filesystem>

namespace kestro::state {

// The roaming application-data folder / "KestroLauncher"; "./KestroLauncher"
// when the system gives no usable folder. Never fails. Asked by the entry alone
// (default_context); everything below takes the data folder of its context.
std::filesystem::path data_dir();

// data_dir / "settings.json"
std::filesystem::path settings_path(const std::filesystem::path& data_dir);

// data_dir / "launcher.log": a copy of every diagnostic line (platform::copy_diagnostics_to).
std::filesystem::path launcher_log_path(const std::filesystem::path& data_dir);

// data_dir / "downloads": the launcher's own folder for the application
// archive (owner-only; the system temp directory is shared with other users).
std::filesystem::path downloads_dir(const std::filesystem::path& data_dir);

// data_dir / "instances" / "snapshot": the installed application build.
std::filesystem::path instance_dir(const std::filesystem::path& data_dir);

// "snapshot-old" beside it: the previous build while a swap replaces it.
std::filesystem::path instance_backup_dir(const std::filesystem::path& data_dir);

// "snapshot-temp" beside it: where a new build is unpacked before the swap.
std::filesystem::path instance_temp_dir(const std::filesystem::path& data_dir);

// True when instance_dir exists and is a directory (links followed); any
// error while asking counts as false.
bool is_installed(const std::filesystem::path& data_dir);

}  // namespace kestro::state
