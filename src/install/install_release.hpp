// Installing a release into the instance directory through a swap with a backup.
#pragma once

#include "domain/release_types.hpp"
#include "install/install_swap.hpp"
#include "messages/task_reporter.hpp"
#include "state/context.hpp"

namespace kestro::install {

struct InstallOptions {
    // Every rename of the swap (current -> backup, new -> current, the restores)
    // goes through this; tests replace it to fail one exact step.
    RenameFunction rename;  // empty: platform::rename_replace
};

// Downloads, verifies (against the signed answer's sha256, else the sha256Url's),
// unpacks, flattens and swaps the release's "Win64.zip" download into the
// instance directory of the context's data folder. When a build is installed and
// the download names a manifest, the new tree is first assembled from the
// installed files and the changed ones (delta_update.hpp); any failure before
// the swap falls back to the archive, with one diagnostic line. A new tree
// without both executables as regular files is refused and the old one kept. Reports only
// through messages and ends with exactly one of Installed, Error or Cancelled.
// Runs on the calling task's thread.
void install_release(const state::Context& context, const domain::ReleaseData& release,
                     const messages::TaskReporter& reporter);
void install_release(const state::Context& context, const domain::ReleaseData& release,
                     const messages::TaskReporter& reporter, const InstallOptions& options);

}  // namespace kestro::install
