// Where the launcher keeps its files: the data directory and the instance layout.
// Every function computes its answer afresh and creates nothing.
#pragma once

#include <filesystem>

namespace kestro::state {

// The roaming application-data folder / "KestroLauncher"; "./KestroLauncher"
// when the system gives no usable folder. Never fails.
std::filesystem::path data_dir();

// data_dir() / "settings.json"
std::filesystem::path settings_path();

// data_dir() / "downloads": the launcher's own folder for the application
// archive (owner-only; the system temp directory is shared with other users).
std::filesystem::path downloads_dir();

// data_dir() / "instances" / "snapshot": the installed application build.
std::filesystem::path instance_dir();

// True when instance_dir() exists and is a directory (links followed); any
// error while asking counts as false.
bool is_installed();

}  // namespace kestro::state
