// One file of the content store (Zstandard) unpacked into a new tree and checked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kestro::install {

// Decompresses `store_file` into `target` (created), refusing it unless it
// gives exactly `size` bytes whose SHA-256 is `sha256`. Decompression stops as
// soon as it would pass `size`, so a store file cannot fill the disk.
[[nodiscard]] std::expected<void, std::string> unpack_store_content(const std::filesystem::path& store_file,
                                                                    const std::filesystem::path& target,
                                                                    std::uint64_t size, const std::string& sha256);

}  // namespace kestro::install
