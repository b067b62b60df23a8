// The install swap: a new tree (unpacked from an archive and flattened, or assembled
// by manifest) built beside the instance and swapped in through a backup.
#include "install/install_swap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive/extract.hpp"
#include "install/installed_files.hpp"
#include "install/launch.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "state/paths.hpp"

namespace kestro::install {

namespace fs = std::filesystem;

namespace {

// A path whose metadata cannot be read (missing, broken link, denied) counts as absent.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

bool path_is_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec) && !ec;
}

// Moves everything in `inner`, the lone entry of `dir`, up into `dir` and removes `inner`.
[[nodiscard]] std::expected<void, std::string> lift_inner_directory(const fs::path& dir, fs::path inner) {
    auto entries = platform::list_directory(inner);
    if (!entries) return std::unexpected(fmt::format("Failed to read inner directory: {}", entries.error()));
    // An entry named like its folder (app/app/...) would have to replace the folder
    // it is being moved out of; the folder steps aside under another name first.
    fs::path inner_name = inner.filename();
    bool clashes = std::any_of(entries->begin(), entries->end(),
                               [&](const platform::DirEntry& e) { return e.path.filename() == inner_name; });
    if (clashes) {
        // The name it steps aside to must be taken by none of the entries it holds.
        auto taken = [&](const fs::path& name) {
            std::error_code ec;
            return fs::exists(fs::symlink_status(dir / name, ec)) ||
                   std::any_of(entries->begin(), entries->end(),
                               [&](const platform::DirEntry& e) { return e.path.filename() == name; });
        };
        // Appended to the name as it is, never through the narrow code page.
        auto aside_named = [&](std::string_view suffix) {
            fs::path name = inner_name;
            name += suffix;
            return name;
        };
        fs::path aside_name = aside_named("-flattening");
        for (int n = 1; taken(aside_name); ++n) aside_name = aside_named(fmt::format("-flattening-{}", n));
        fs::path aside = dir / aside_name;
        auto moved = platform::rename_replace(inner, aside);
        if (!moved) {
            return std::unexpected(fmt::format("Failed to move {} to {}: {}", platform::path_text(inner),
                                               platform::path_text(aside), moved.error()));
        }
        inner = aside;
        entries = platform::list_directory(inner);
        if (!entries) return std::unexpected(fmt::format("Failed to read inner directory: {}", entries.error()));
    }
    for (const auto& entry : *entries) {
        fs::path name = entry.path.filename();
        if (name.empty())
            return std::unexpected(fmt::format("Cannot get file name of {}", platform::path_text(entry.path)));
        fs::path target = dir / name;
        auto moved = platform::rename_replace(entry.path, target);
        if (!moved) {
            return std::unexpected(fmt::format("Failed to move {} to {}: {}", platform::path_text(entry.path),
                                               platform::path_text(target), moved.error()));
        }
    }
    std::error_code ec;
    if (!fs::remove(inner, ec) || ec) {
        return std::unexpected(fmt::format("Failed to remove inner directory: {}",
                                           ec ? platform::error_text(ec) : std::string("not removed")));
    }
    return {};
}

// Folders that macOS archivers put beside the real content; they are not part of a build.
bool is_archiver_litter(const platform::DirEntry& entry) {
    return entry.name == "__MACOSX" || entry.name == ".DS_Store";
}

struct Paths {
    fs::path data_dir;
    fs::path instance;
    fs::path backup;
    fs::path temp;
};

Paths paths_of(const fs::path& data_dir) {
    return Paths{data_dir, state::instance_dir(data_dir), state::instance_backup_dir(data_dir),
                 state::instance_temp_dir(data_dir)};
}

// The new tree in paths.temp, whichever way it was built, swapped in through the backup.
[[nodiscard]] std::expected<void, std::string> swap_in(const Paths& paths, const RenameFunction& rename) {
    if (auto checked = check_new_build(paths.temp); !checked) return checked;
    // Before anything changes: a rename refused half-way through would only be undone.
    if (auto not_held = check_instance_not_in_use(paths.data_dir); !not_held) return not_held;
    make_executables_startable(paths.temp);

    const fs::path& backup = paths.backup;
    // An earlier run that died between the two renames left the backup as the only
    // good tree: it is put back rather than deleted. Should that fail, the backup
    // stays and the steps below still keep it safe.
    (void)recover_interrupted_swap(paths.data_dir, rename);
    if (path_exists(backup) && path_exists(paths.instance)) {
        auto removed = platform::remove_tree(backup);
        if (!removed) {
            return std::unexpected(fmt::format("Failed to remove old backup directory: {}", removed.error()));
        }
    }

    // Whatever happens next, the record of the leaving tree must not vouch for another one.
    (void)platform::remove_file(installed_files_path(paths.data_dir));  // usually there is none

    if (path_exists(paths.instance)) {
        auto moved = rename(paths.instance, backup);
        if (!moved) {
            // A program started since the check says why better than the system's text.
            if (auto not_held = check_instance_not_in_use(paths.data_dir); !not_held) return not_held;
            return std::unexpected(fmt::format("Failed to rename current instance to backup: {}", moved.error()));
        }
    }

    if (auto placed = rename(paths.temp, paths.instance); !placed) {
        // Should this fail too, the next start puts the backup back.
        if (path_exists(backup)) (void)rename(backup, paths.instance);
        return std::unexpected(fmt::format("Failed to move new instance into place: {}", placed.error()));
    }

    if (path_exists(backup)) (void)platform::remove_tree(backup);  // the next install removes what stays
    return {};
}

}  // namespace

// The swap deletes the old build, so the new one must be startable in either
// launch mode before it may take its place.
std::expected<void, std::string> check_new_build(const fs::path& dir) {
    for (const char* name : {APPLICATION_EXECUTABLE, IMAGEJ_EXECUTABLE}) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(dir / name, ec)) || ec) {
            return std::unexpected(fmt::format("the new build has no {}", name));
        }
    }
    return {};
}

std::expected<void, std::string> prepare_temp_tree(const fs::path& data_dir) {
    const fs::path temp = state::instance_temp_dir(data_dir);
    if (path_exists(temp)) {
        auto removed = platform::remove_tree(temp);
        if (!removed) return std::unexpected(fmt::format("Failed to remove old temp directory: {}", removed.error()));
    }
    if (auto created = platform::create_directories(temp); !created) {
        return std::unexpected(fmt::format("Failed to create temp directory: {}", created.error()));
    }
    return {};
}

std::expected<void, std::string> swap_in_temp_tree(const fs::path& data_dir, const RenameFunction& rename) {
    return swap_in(paths_of(data_dir), rename ? rename : RenameFunction(platform::rename_replace));
}

std::expected<void, std::string> flatten_single_directory(const fs::path& dir) {
    auto entries = platform::list_directory(dir);
    if (!entries) return std::unexpected(fmt::format("Failed to read temp directory: {}", entries.error()));
    std::vector<platform::DirEntry> content;
    std::vector<platform::DirEntry> litter;
    for (auto& entry : *entries) (is_archiver_litter(entry) ? litter : content).push_back(std::move(entry));
    if (content.size() != 1 || !path_is_directory(content.front().path)) return {};
    for (const auto& entry : litter) {
        if (auto removed = platform::remove_tree(entry.path); !removed) {
            return std::unexpected(
                fmt::format("Failed to remove {}: {}", platform::path_text(entry.path), removed.error()));
        }
    }
    return lift_inner_directory(dir, content.front().path);
}

std::expected<void, std::string> install_archive(const fs::path& data_dir, const fs::path& archive,
                                                 const RenameFunction& rename) {
    if (auto prepared = prepare_temp_tree(data_dir); !prepared) return prepared;
    const fs::path temp = state::instance_temp_dir(data_dir);
    if (auto extracted = archive::extract_archive(archive, temp); !extracted) {
        // A part-unpacked tree is of no use to the next run (which starts afresh),
        // and after a disk filled up it holds the space: give it back now.
        (void)platform::remove_tree(temp);
        return std::unexpected(extracted.error());
    }
    if (auto flattened = flatten_single_directory(temp); !flattened) return std::unexpected(flattened.error());
    return swap_in_temp_tree(data_dir, rename);
}

std::expected<void, std::string> check_instance_not_in_use(const fs::path& data_dir) {
    const fs::path instance = state::instance_dir(data_dir);
    if (!path_exists(instance)) return {};
    if (auto held = platform::find_file_in_use(instance)) {
        return std::unexpected(
            fmt::format("Failed to rename current instance to backup: {} is in use. Close Kestro Ordune and ImageJ "
                        "first, then try again.",
                        platform::path_text(*held)));
    }
    return {};
}

std::expected<bool, std::string> recover_interrupted_swap(const fs::path& data_dir, const RenameFunction& rename) {
    fs::path instance = state::instance_dir(data_dir);
    fs::path backup = state::instance_backup_dir(data_dir);
    if (path_exists(instance) || !path_exists(backup)) return false;
    auto restored = rename(backup, instance);
    if (!restored) {
        return std::unexpected(fmt::format("Failed to restore {} to {}: {}", platform::path_text(backup),
                                           platform::path_text(instance), restored.error()));
    }
    return true;
}

}  // namespace kestro::install
