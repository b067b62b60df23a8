// Installing a release into the instance directory through a swap with a backup.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "messages/cancel_flag.hpp"
#include "messages/post_message.hpp"
#include "release/release_types.hpp"

namespace kestro::install {

// One directory rename of the swap: (from, to), failure text on error.
using RenameFunction =
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::filesystem::path&)>;

struct InstallOptions {
    // Every rename of the swap (current -> backup, new -> current, the restores)
    // goes through this; tests replace it to fail one exact step.
    RenameFunction rename;  // empty: platform::rename_replace
};

// Downloads, verifies (against the signed answer's sha256, else the sha256Url's),
// unpacks, flattens and swaps the release's "Win64.zip" download into
// instance_dir(). A new tree without both executables as regular files is
// refused and the old one kept. Reports only
// through messages and ends with exactly one of Installed, Error or Cancelled.
// Runs on the calling task's thread.
void install_release(const release::ReleaseData& release, const messages::MessageSender& sender,
                     const messages::RepaintPtr& repaint, const messages::CancelFlag& cancel);
void install_release(const release::ReleaseData& release, const messages::MessageSender& sender,
                     const messages::RepaintPtr& repaint, const messages::CancelFlag& cancel,
                     const InstallOptions& options);

// Lifts the contents of a lone top-level folder of `dir` up into `dir`. "__MACOSX"
// and ".DS_Store" beside that folder do not count and are removed when it is lifted.
[[nodiscard]] std::expected<void, std::string> flatten_single_directory(const std::filesystem::path& dir);

// A run killed between the two renames of the swap leaves no "snapshot" but a
// whole "snapshot-old": this renames it back so the previous build is found
// again. True when it restored the backup, false when there was nothing to do.
// Call it at start-up, before anything asks whether a build is installed.
[[nodiscard]] std::expected<bool, std::string> recover_interrupted_swap();

}  // namespace kestro::install
