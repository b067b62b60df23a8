// The window's state: one variant per thing the window can show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "domain/release_types.hpp"

namespace kestro::gui {

namespace ui {
struct Checking {
    bool operator==(const Checking&) const = default;
};
struct Downloading {
    std::string version;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    double bytes_per_second = 0.0;
    bool operator==(const Downloading&) const = default;
};
struct Extracting {
    std::string version;
    bool operator==(const Extracting&) const = default;
};
struct Launching {
    std::string version;
    bool operator==(const Launching&) const = default;
};
struct Offline {
    std::string version;
    bool operator==(const Offline&) const = default;
};
struct Error {
    std::string message;
    // Set when an installation failed while a build is installed: the panel
    // offers to start that build (its version, "unknown" when none is recorded).
    std::optional<std::string> installed_version = std::nullopt;
    bool operator==(const Error&) const = default;
};
struct UpToDate {
    std::string version;
    bool operator==(const UpToDate&) const = default;
};
struct UpdatingLauncher {
    std::string version;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    double bytes_per_second = 0.0;
    bool operator==(const UpdatingLauncher&) const = default;
};
struct UpdateFailed {
    std::string message;
    bool operator==(const UpdateFailed&) const = default;
};
struct UpdateAvailable {
    domain::ReleaseData release;
    std::string installed_version;  // empty when none is recorded
    bool operator==(const UpdateAvailable&) const = default;
};
}  // namespace ui

using UiState = std::variant<ui::Checking, ui::Downloading, ui::Extracting, ui::Launching, ui::Offline, ui::Error,
                             ui::UpToDate, ui::UpdatingLauncher, ui::UpdateFailed, ui::UpdateAvailable>;

// What the panel content asks the frame to do after a click.
enum class PanelAction {
    None = 0,
    Retry = 1,
    Close = 2,
    StartUpdate = 3,
    SkipVersion = 4,
    Cancel = 5,
    StartInstalled = 6
};

}  // namespace kestro::gui
