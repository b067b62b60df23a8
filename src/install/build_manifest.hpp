// The manifest of a build as the release service publishes it beside the
// archive: every file with its size, SHA-256 and execute bit, and every folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::install {

// A binary patch in the store that turns the content `base` (a SHA-256) into
// the file's content: store/patches/{base}-{sha256}.zst, `size` bytes.
struct ManifestPatch {
    std::string base;
    std::uint64_t size = 0;

    bool operator==(const ManifestPatch&) const = default;
};

struct ManifestFile {
    std::string path;  // relative, "/"-separated
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits of the content
    bool executable = false;
    std::uint64_t stored_size = 0;       // of its compressed store file
    std::vector<ManifestPatch> patches;  // from earlier contents; optional

    bool operator==(const ManifestFile&) const = default;
};

struct BuildManifest {
    std::string version;
    std::vector<std::string> directories;
    std::vector<ManifestFile> files;
};

// Decodes a manifest of format 1. Every path must be a plain relative path (no
// empty, "." or ".." component, no "\", ":" or control character) that names
// one entry only, also when letters are compared without regard to case (as
// Windows does), and no file may lie below another file. Unknown keys are
// ignored. The error text says what was wrong and where.
[[nodiscard]] std::expected<BuildManifest, std::string> parse_build_manifest(std::string_view text);

// `root` joined with a manifest path (UTF-8, "/"-separated) on this system.
std::filesystem::path tree_path(const std::filesystem::path& root, const std::string& path);

}  // namespace kestro::install
