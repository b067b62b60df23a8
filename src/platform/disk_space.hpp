// Whether a volume has room for what is about to be written to it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kestro::platform {

// Success when the volume holding `path` has at least `needed` bytes free, else
// "Not enough disk space: {needed} needed, {free} free on {path}" with the sizes
// as the window writes them. A volume that cannot be asked counts as having
// room: the writes themselves will then tell.
[[nodiscard]] std::expected<void, std::string> check_disk_space(const std::filesystem::path& path,
                                                                std::uint64_t needed);

}  // namespace kestro::platform
