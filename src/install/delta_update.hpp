// An update that fetches only the files that changed: the release's manifest
// is checked against its digest, each file of the installed build whose path,
// size and SHA-256 match is reused, and every other file comes from the content
// store, decompressed and verified. The result is assembled into a fresh tree
// for the same check and swap that a full install goes through.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "domain/release_types.hpp"
#include "download/download.hpp"
#include "install/build_manifest.hpp"

namespace kestro::install {

// True when the download names a manifest together with its digest.
bool has_manifest(const domain::ApiDownload& download);

// Where one file of the new tree comes from.
struct FileSource {
    std::filesystem::path path;  // the installed file, or the downloaded store file
    bool from_store = false;
    // An installed file's modification time when its digest was established
    // (from the record, or by hashing it while planning): as long as the file
    // still has it, it holds the manifest's content.
    std::int64_t stamp = 0;
    bool recorded = false;  // the digest came from the record; the file was not read
    // The file was made from a patch in the download folder, verified, at `path`;
    // the first file of that content takes it by a link (slot: its index in `ready`).
    bool ready = false;
    std::size_t ready_slot = 0;
};

struct FetchedDelta {
    BuildManifest manifest;
    std::vector<FileSource> sources;  // one per manifest file, in its order
    std::filesystem::path instance;   // the installed tree the reused files lie in
    std::uint64_t bytes_fetched = 0;  // compressed bytes of the store files and patches downloaded
    std::size_t ready = 0;            // contents made from patches
};

// The downloading stage: the manifest (checked against manifestSha256 and the
// release version), the plan against the build in `instance` (hashing only the
// files the record of installed files cannot vouch for), then each needed store
// file once, primary then mirror, with progress over the bytes that travel.
// A changed file whose installed content is the base of one of its patches gets
// the patch instead, applied at once; should that fail in any way, its whole
// store file is fetched.
// A failure text, or "Download cancelled" once `cancel` is set.
// Everything lives in `data_dir`: the installed build, the record of its
// files, the download folder.
[[nodiscard]] std::expected<FetchedDelta, std::string> fetch_delta(const domain::ApiDownload& download,
                                                                   const std::string& version,
                                                                   const std::filesystem::path& data_dir,
                                                                   const std::atomic<bool>& cancel,
                                                                   const download::ProgressCallback& progress);

// Builds the tree of the manifest in `temp` (which exists and is empty): every
// file written and verified, execute bits set, and the finished tree compared
// with the manifest, so it holds exactly what the manifest names. An installed
// file is hard-linked when its permissions are already those a fresh file gets,
// it is unchanged since its digest was established, and it is reached inside the
// instance without a link and has no other hard link (so the new tree never
// shares a file with anything outside it); else copied (cloned where the file
// system can) and, unless the record vouched for it, hashed.
[[nodiscard]] std::expected<void, std::string> assemble_delta(const FetchedDelta& delta,
                                                              const std::filesystem::path& temp);

// The store files of an update by manifest, in the download folder.
std::filesystem::path delta_downloads_dir(const std::filesystem::path& data_dir);

}  // namespace kestro::install
