// Binary patches in the content store: for a file that changed since one of the
// last releases the folder holds, a Zstandard frame made with that earlier
// content as its reference, at store/patches/{base}-{target}.zst.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestro::release_tool {

inline constexpr const char* kPatchDir = "files/store/patches";
// Launchers decode a patch with its base and result in memory, within a window
// of 2^30 bytes (1 GiB); a patch that would need more is not written.
inline constexpr unsigned kMaxPatchWindowLog = 30;

// A file of an earlier release: its content's digest and size.
struct EarlierFile {
    std::string sha256;
    std::uint64_t size = 0;
};

// The contents each file (by path) had in the `releases` latest releases of
// `out_dir`: the one the channel answer names first, then the others but
// `version` (the one being packed) by publication, newest first, as status
// lists them. Each content once per file, in that order; a release without a
// readable manifest adds none. Empty without a channel answer.
std::map<std::string, std::vector<EarlierFile>> earlier_release_files(const std::filesystem::path& out_dir,
                                                                      const std::string& version, std::size_t releases);

// The window log a patch from `base_size` to `target_size` bytes needs, or
// nothing when it is above `max_log` (the tool passes kMaxPatchWindowLog).
constexpr std::optional<unsigned> patch_window_log(std::uint64_t base_size, std::uint64_t target_size,
                                                   unsigned max_log) {
    constexpr unsigned kMinWindowLog = 10;  // Zstandard's smallest window
    // Base and result together, without overflow: a launcher refuses a sum above the window.
    if (base_size > (std::uint64_t{1} << max_log) || target_size > (std::uint64_t{1} << max_log) - base_size) {
        return std::nullopt;
    }
    const std::uint64_t span = base_size + target_size;
    return std::max<unsigned>(kMinWindowLog, static_cast<unsigned>(std::bit_width(span > 0 ? span - 1 : 0)));
}

struct WrittenPatch {
    std::string rel;         // below the release folder
    std::uint64_t size = 0;  // bytes
    bool written = false;    // false: it was there already
};

// Makes the patch from the store's `base` content to `file` (whose content has
// digest `target`) and keeps it when it is at most half of `stored_size` (the
// whole store file's). Nothing when it is not worth it or cannot be made (the
// base missing from the store, a window too large). With `write` false only
// the decision and the size, for a dry run: nothing is written.
[[nodiscard]] std::expected<std::optional<WrittenPatch>, std::string> write_patch(
    const std::filesystem::path& out_dir, const EarlierFile& base, const std::filesystem::path& file,
    const std::string& target, std::uint64_t stored_size, bool write = true);

// What a launcher would find wrong with the patch from `base` to `target` in
// `store` that a manifest lists with `size`: missing, of another size, or not
// giving the target's content from the base's store file. Nothing when it is sound.
std::optional<std::string> patch_problem(const std::filesystem::path& store, const std::string& base,
                                         const std::string& target, std::uint64_t size);

}  // namespace kestro::release_tool
