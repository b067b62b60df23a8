// What a background task can tell the window: one variant per report. On the ground
// floor (domain/) beside the release record it carries.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "domain/release_types.hpp"

namespace kestro::domain {

struct Checking {
    bool operator==(const Checking&) const = default;
};
struct UpToDate {
    std::string version;
    bool operator==(const UpToDate&) const = default;
};
struct Downloading {
    std::string version;
    bool operator==(const Downloading&) const = default;
};
struct Progress {
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;  // 0 when the server announced no size
    double bytes_per_second = 0.0;
    bool operator==(const Progress&) const = default;
};
struct Extracting {
    std::string version;
    bool operator==(const Extracting&) const = default;
};
struct Installed {
    std::string version;
    bool operator==(const Installed&) const = default;
};
struct Offline {
    std::string version;
    bool operator==(const Offline&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
struct UpdatingLauncher {
    std::string version;
    bool operator==(const UpdatingLauncher&) const = default;
};
struct LauncherUpdateFailed {
    std::string message;
    bool operator==(const LauncherUpdateFailed&) const = default;
};
struct UpdateAvailable {
    ReleaseData release;
    std::string installed_version;  // empty when none is recorded
    bool operator==(const UpdateAvailable&) const = default;
};

// The variant order is the message's number.
using WorkerMessage = std::variant<Checking, UpToDate, Downloading, Progress, Extracting, Installed, Offline, Error,
                                   Cancelled, UpdatingLauncher, LauncherUpdateFailed, UpdateAvailable>;

}  // namespace kestro::domain
