// One file of the content store (Zstandard) unpacked into a new tree and checked;
// a binary patch of the store applied to an installed file; the compressed manifest.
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

// A patch is a Zstandard frame made with its base as the reference (a prefix),
// so its window covers the base and the new content together. Decoding holds
// both in memory, so a patch is used only when they fit in this window (1 GiB:
// files of up to about 500 MB each); the publisher writes none that need more.
inline constexpr unsigned kPatchWindowLog = 30;
inline constexpr std::uint64_t kPatchWindow = std::uint64_t{1} << kPatchWindowLog;

// Applies `patch_file` to `base_file` into `target` (created). The base is read
// whole and hashed as it is read, and refused unless its SHA-256 is
// `base_sha256`; the result must be exactly `size` bytes whose SHA-256 is
// `sha256`, hashed as it is written. A patch whose frame needs a larger window
// than kPatchWindow is refused before anything of it is written.
[[nodiscard]] std::expected<void, std::string> apply_store_patch(const std::filesystem::path& patch_file,
                                                                 const std::filesystem::path& base_file,
                                                                 const std::string& base_sha256,
                                                                 const std::filesystem::path& target,
                                                                 std::uint64_t size, const std::string& sha256);

// The text of a compressed manifest: one Zstandard frame of at most `limit` bytes of content.
[[nodiscard]] std::expected<std::string, std::string> unpack_manifest(const std::filesystem::path& file,
                                                                      std::uint64_t limit);

}  // namespace kestro::install
