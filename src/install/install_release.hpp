// Installing a release into the instance directory through a swap with a backup.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "messages/cancel_flag.hpp"
#include "messages/post_message.hpp"
#include "release/release_types.hpp"

namespace kestro::install {

// Downloads, unpacks, flattens and swaps the release's "Win64.zip" download into
// instance_dir(). Reports only through messages and ends with exactly one of
// Installed, Error or Cancelled.
void install_release(const release::ReleaseData& release, const messages::MessageSender& sender,
                     const messages::RepaintPtr& repaint, const messages::CancelFlag& cancel);

// Lifts the contents of a lone top-level folder of `dir` up into `dir`.
std::expected<void, std::string> flatten_single_directory(const std::filesystem::path& dir);

}  // namespace kestro::install
