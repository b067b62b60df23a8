// The per-file form of a release: a manifest of the build and a content store
// that holds each file compressed on its own with Zstandard, named by the
// SHA-256 of its content, shared by every release published in the folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "zip_writer.hpp"

namespace kestro::release_tool {

// Below the release folder; the store lies beside the manifests, so a launcher
// finds a file at the manifest URL's folder + "store/{sha256}.zst".
inline constexpr const char* kStoreDir = "files/store";
inline constexpr int kManifestFormat = 1;

struct PublishedManifest {
    std::string rel;                   // the manifest, relative to the release folder
    std::string sha256;                // of the manifest's exact bytes
    std::string zst_rel;               // the manifest compressed with Zstandard
    std::string zst_sha256;            // of the compressed bytes
    std::vector<std::string> written;  // every file written (new store files and the manifest)
};

// Writes files/KestroOrdune-{version}.manifest.json (and the same compressed,
// ".zst" added) and every store file that is not there yet; for each file that
// changed since one of the `patch_releases` latest releases in the folder (the
// one its answer names first, see earlier_release_files), a patch from each of
// its earlier contents where that is much smaller than the store file
// (patch_store.hpp). `build` holds the build's entries with names relative to
// the build folder (a directory's name ends with "/").
[[nodiscard]] std::expected<PublishedManifest, std::string> publish_manifest(const std::filesystem::path& out_dir,
                                                                             const std::string& version,
                                                                             const std::vector<ZipSource>& build,
                                                                             std::size_t patch_releases);

// The size of `file`'s store file (its content's digest is `sha256`): the one in
// the store of `out_dir`, else what pack would write, counted without writing.
[[nodiscard]] std::expected<std::uint64_t, std::string> stored_size(const std::filesystem::path& out_dir,
                                                                    const std::filesystem::path& file,
                                                                    const std::string& sha256);

// What a launcher would find wrong with the manifest published at `manifest_file`
// (its digest, its form, each store file's presence, size and content); one
// line per problem, none when all is well.
std::vector<std::string> check_manifest(const std::filesystem::path& manifest_file, const std::string& sha256);

}  // namespace kestro::release_tool
