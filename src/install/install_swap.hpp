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

// Unpacks `archive` into instance_dir()'s "snapshot-temp" sibling, lifts a lone
// top-level folder, and swaps the result in through "snapshot-old". Every rename
// of the swap goes through `rename` (empty: platform::rename_replace). A new tree
// without both executables as regular files is refused and the old one kept. The archive stays.
[[nodiscard]] std::expected<void, std::string> install_archive(const std::filesystem::path& archive,
                                                               const RenameFunction& rename = {});

// Lifts the contents of a lone top-level folder of `dir` up into `dir`. "__MACOSX"
// and ".DS_Store" beside that folder do not count and are removed when it is lifted.
[[nodiscard]] std::expected<void, std::string> flatten_single_directory(const std::filesystem::path& dir);

// A run killed between the two renames of the swap leaves no "snapshot" but a
// whole "snapshot-old": this renames it back so the previous build is found
// again. True when it restored the backup, false when there was nothing to do.
// Call it at start-up, before anything asks whether a build is installed.
[[nodiscard]] std::expected<bool, std::string> recover_interrupted_swap();

}  // namespace kestro::install
