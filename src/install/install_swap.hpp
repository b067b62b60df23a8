// Putting an archive in place as the installed build: unpacked beside the
// instance directory, flattened, then swapped in through a backup.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace kestro::install {

// One directory rename of the swap: (from, to), failure text on error.
using RenameFunction =
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::filesystem::path&)>;

// Unpacks `archive` into the instance's temporary sibling (state::instance_temp_dir),
// lifts a lone top-level folder, and swaps the result in through the backup
// (state::instance_backup_dir). Every rename of the swap goes through `rename`
// (empty: platform::rename_replace). A new tree without both executables as
// regular files is refused and the old one kept. The archive stays.
[[nodiscard]] std::expected<void, std::string> install_archive(const std::filesystem::path& data_dir,
                                                               const std::filesystem::path& archive,
                                                               const RenameFunction& rename = {});

// Makes the instance's temporary sibling (state::instance_temp_dir) a fresh,
// empty directory (a leftover is removed): where a new tree is built.
[[nodiscard]] std::expected<void, std::string> prepare_temp_tree(const std::filesystem::path& data_dir);

// The swap of a tree already built in state::instance_temp_dir, the same one
// install_archive ends with: the build check, then the renames through the
// backup. It also drops the record of installed files (installed_files.hpp):
// that record describes the tree that is leaving.
[[nodiscard]] std::expected<void, std::string> swap_in_temp_tree(const std::filesystem::path& data_dir,
                                                                 const RenameFunction& rename = {});

// Fails unless both executables are regular files in `dir`.
[[nodiscard]] std::expected<void, std::string> check_new_build(const std::filesystem::path& dir);

// Lifts the contents of a lone top-level folder of `dir` up into `dir`. "__MACOSX"
// and ".DS_Store" beside that folder do not count and are removed when it is lifted.
[[nodiscard]] std::expected<void, std::string> flatten_single_directory(const std::filesystem::path& dir);

// A run killed between the two renames of the swap leaves no "snapshot" but a
// whole "snapshot-old": this renames it back so the previous build is found
// again. True when it restored the backup, false when there was nothing to do.
// Call it at start-up, before anything asks whether a build is installed; the
// install swap calls it too before its own.
[[nodiscard]] std::expected<bool, std::string> recover_interrupted_swap(const std::filesystem::path& data_dir,
                                                                        const RenameFunction& rename);

// Windows cannot move the installed build while the application or ImageJ runs
// from it (platform::find_file_in_use). Fails then with the swap's text for a
// refused backup rename, naming the held file and asking to close both first;
// passes when nothing holds it or nothing is installed. The swap asks this before
// it changes anything; the install asks it before downloading too.
[[nodiscard]] std::expected<void, std::string> check_instance_not_in_use(const std::filesystem::path& data_dir);

}  // namespace kestro::install
