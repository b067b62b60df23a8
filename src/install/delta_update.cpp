// The update by manifest: the plan, the store downloads and the assembly of the new tree.
#include "install/delta_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "archive/ranked_jobs.hpp"
#include "crypto/sha256.hpp"
#include "download/checksum.hpp"
#include "download/progress_pacing.hpp"
#include "install/fetch_archive.hpp"
#include "install/installed_files.hpp"
#include "install/stale_downloads.hpp"
#include "install/store_content.hpp"
#include "platform/clock.hpp"
#include "platform/diagnostics.hpp"
#include "platform/disk_space.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "state/paths.hpp"

namespace kestro::install {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPieceSize = 256 * 1024;
// Store files from this size on keep a partial file and resume after a drop or a kill.
constexpr std::uint64_t kResumableSize = 1024 * 1024;
// A manifest of a build with hundreds of thousands of files stays well below this.
constexpr std::uint64_t kMaxManifestSize = 64 * 1024 * 1024;
// Files at least this large are hashed or written largest first, one per worker at a time.
constexpr std::uint64_t kLargeFile = 1024 * 1024;

using Clock = platform::MonotonicClock;

// The URL of a store file: the manifest URL's folder, "store/", the digest, ".zst".
std::string store_url(const std::string& manifest_url, const std::string& sha256) {
    return fmt::format("{}store/{}.zst", manifest_url.substr(0, manifest_url.rfind('/') + 1), sha256);
}

// The URL of a patch: "store/patches/{base}-{target}.zst" beside the manifest.
std::string patch_url(const std::string& manifest_url, const std::string& base, const std::string& target) {
    return fmt::format("{}store/patches/{}-{}.zst", manifest_url.substr(0, manifest_url.rfind('/') + 1), base, target);
}

[[nodiscard]] std::expected<std::string, std::string> read_whole_file(const fs::path& path, std::uint64_t limit) {
    auto file = platform::open_for_reading(path);
    if (!file) return std::unexpected(fmt::format("Failed to open {}: {}", platform::path_text(path), file.error()));
    if (file->size() > limit)
        return std::unexpected(fmt::format("{} is larger than {} bytes", platform::path_text(path), limit));
    std::string text(static_cast<std::size_t>(file->size()), '\0');
    auto n = file->read_at(0, text.data(), text.size());
    if (!n) return std::unexpected(fmt::format("Failed to read {}: {}", platform::path_text(path), n.error()));
    if (*n != text.size())
        return std::unexpected(fmt::format("Failed to read {}: file is shorter", platform::path_text(path)));
    return text;
}

// The manifest's text from its compressed copy: the bytes checked against
// manifestZstSha256, then unpacked within the manifest's size limit.
[[nodiscard]] std::expected<std::string, std::string> fetch_compressed_manifest(const domain::ApiDownload& download,
                                                                                const fs::path& file,
                                                                                const std::atomic<bool>& cancel) {
    // Read no further than the limit: an endless answer must not fill the disk first.
    const download::DownloadOptions options{
        .limits = {}, .resumable = false, .continue_any_source = false, .hash = true, .max_bytes = kMaxManifestSize};
    auto fetched = download::download_with_fallback(*download.manifestZstUrl, std::nullopt, file, cancel, {}, options);
    if (!fetched) return std::unexpected(fetched.error());
    auto verified = download::compare_sha256(fetched->sha256.value_or(""), *download.manifestZstSha256);
    auto text = verified ? unpack_manifest(file, kMaxManifestSize) : std::unexpected(verified.error());
    (void)platform::remove_file(file);  // read once; nothing refers to it again
    if (!text) return std::unexpected(fmt::format("manifest {}: {}", *download.manifestZstUrl, text.error()));
    return text;
}

[[nodiscard]] std::expected<std::string, std::string> fetch_plain_manifest(const domain::ApiDownload& download,
                                                                           const fs::path& file,
                                                                           const std::atomic<bool>& cancel) {
    // Read no further than the limit: an endless answer must not fill the disk first.
    const download::DownloadOptions options{
        .limits = {}, .resumable = false, .continue_any_source = false, .hash = true, .max_bytes = kMaxManifestSize};
    auto fetched =
        download::download_with_fallback(*download.manifestUrl, download.manifestMirrorUrl, file, cancel, {}, options);
    if (!fetched) return std::unexpected(fetched.error());
    auto text = read_whole_file(file, kMaxManifestSize);
    (void)platform::remove_file(file);  // read once; nothing refers to it again
    return text;
}

[[nodiscard]] std::expected<BuildManifest, std::string> fetch_manifest(const domain::ApiDownload& download,
                                                                       const std::string& version,
                                                                       const fs::path& downloads_dir,
                                                                       const std::atomic<bool>& cancel) {
    fs::path file = archive_path_for(downloads_dir, version).replace_extension(".manifest.json");
    // The compressed copy is a fifth of the size; whatever goes wrong with it, the plain one is there.
    std::expected<std::string, std::string> text = std::unexpected(std::string());
    if (download.manifestZstUrl && download.manifestZstSha256) {
        text = fetch_compressed_manifest(download, fs::path(file).concat(".zst"), cancel);
        if (!text && cancel.load()) return std::unexpected(text.error());
    }
    if (!text) text = fetch_plain_manifest(download, file, cancel);
    if (!text) return std::unexpected(text.error());
    if (auto verified = download::compare_sha256(crypto::sha256_hex(*text), *download.manifestSha256); !verified) {
        return std::unexpected(fmt::format("manifest {}: {}", *download.manifestUrl, verified.error()));
    }
    auto manifest = parse_build_manifest(*text);
    if (!manifest) return std::unexpected(fmt::format("manifest {}: {}", *download.manifestUrl, manifest.error()));
    if (manifest->version != version) {
        return std::unexpected(
            fmt::format("manifest {} describes version {}, not {}", *download.manifestUrl, manifest->version, version));
    }
    return manifest;
}

bool is_regular_file_of_size(const fs::path& path, std::uint64_t size) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    auto actual = fs::file_size(path, ec);
    return !ec && actual == size;
}

// Whether the installed file at `path` holds exactly `file`, and whether that
// was taken from the record rather than hashed now.
struct Reuse {
    bool reusable = false;
    bool recorded = false;
    std::int64_t stamp = 0;
};

Reuse check_installed(const fs::path& path, const ManifestFile& file, const InstalledFiles& record) {
    if (!is_regular_file_of_size(path, file.size)) return {};
    auto stamp = modification_stamp(path);
    if (!stamp) return {};
    if (auto it = record.find(file.path); it != record.end() && it->second.size == file.size) {
        if (*stamp == it->second.modified) return {it->second.sha256 == file.sha256, true, *stamp};
    }
    // Taken before the file is read: a change while it is hashed then shows later.
    // An unreadable file is simply not reused: the store has it.
    auto digest = crypto::sha256_file(path);
    return {digest && *digest == file.sha256, false, *stamp};
}

// The content digest and size of the installed file at `path`, for choosing a
// patch: from the record while size and time agree, else hashed. Only a guess
// for the plan: applying the patch checks the base again as it reads it.
struct InstalledContent {
    std::string sha256;
    std::uint64_t size = 0;
};

std::optional<InstalledContent> installed_content(const fs::path& path, const std::string& rel,
                                                  const InstalledFiles& record) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    if (auto it = record.find(rel); it != record.end() && it->second.size == size) {
        if (modification_stamp(path) == it->second.modified) return InstalledContent{it->second.sha256, size};
    }
    auto digest = crypto::sha256_file(path);
    if (!digest) return std::nullopt;
    return InstalledContent{*digest, size};
}

// The patch of `file` to take from the installed content, if any serves: its
// base is that content, it is smaller than the store file, and base and result
// fit the window a patch is decoded in.
const ManifestPatch* choose_patch(const ManifestFile& file, const std::optional<InstalledContent>& installed) {
    if (!installed || installed->size + file.size > kPatchWindow) return nullptr;
    for (const ManifestPatch& patch : file.patches) {
        if (patch.base == installed->sha256 && patch.size < file.stored_size) return &patch;
    }
    return nullptr;
}

// The manifest's file indices in the order the workers take them: the large files
// first, largest first, then the rest in manifest order (neighbours share folders).
// `large` gets the number of large ones.
std::vector<std::size_t> work_order(const std::vector<ManifestFile>& files, std::size_t& large) {
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto small =
        std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return files[i].size >= kLargeFile; });
    std::stable_sort(order.begin(), small, [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
    large = static_cast<std::size_t>(small - order.begin());
    return order;
}

// The permissions a file gets when this process creates it, plain and made
// executable: what every file of a full install has.
struct FreshModes {
    fs::perms plain;
    fs::perms executable;
};

std::optional<FreshModes> probe_fresh_modes(const fs::path& temp) {
    const fs::path probe = temp / ".kestro-mode-probe";
    std::optional<FreshModes> modes;
    std::error_code ec;
    if (auto file = platform::create_file_no_follow(probe); file && file->close()) {
        auto plain = fs::symlink_status(probe, ec).permissions();
        if (!ec && platform::make_executable(probe)) {
            auto executable = fs::symlink_status(probe, ec).permissions();
            if (!ec) modes = FreshModes{plain, executable};
        }
    }
    fs::remove(probe, ec);
    return modes;
}

// Links an installed file into the new tree when that gives exactly what a copy
// would: its permissions are a fresh file's, and it is unchanged since its
// digest was established. The link shares the file with the old tree, which is
// deleted by the swap; nothing of the old tree is written. Only a file of the
// instance itself qualifies, reached without a link and with no other hard link:
// a folder of the tree linked elsewhere, or a file linked to one outside, would
// tie the new build to the user's own files.
bool link_installed(const fs::path& instance, const FileSource& source, const ManifestFile& file,
                    const fs::path& target, const std::optional<FreshModes>& modes) {
    if (!modes) return false;
    std::error_code ec;
    auto perms = fs::symlink_status(source.path, ec).permissions();
    if (ec || perms != (file.executable ? modes->executable : modes->plain)) return false;
    // Refused (a link on the way, another hard link, no links on this file system): copy.
    if (!platform::hard_link_unshared_file_below(instance, tree_path({}, file.path), target)) return false;
    if (is_regular_file_of_size(target, file.size) && modification_stamp(target) == source.stamp) return true;
    fs::remove(target, ec);  // changed since it was checked: the copy below hashes it
    return false;
}

// The progress of many store downloads as one: bytes over the sum of all
// compressed sizes, speed over the bytes that travelled in the last seconds.
class CombinedProgress {
public:
    CombinedProgress(const download::ProgressCallback& progress, std::uint64_t total)
        : progress_(progress), total_(total), start_(Clock::now()), throttle_(start_) {}

    download::ProgressCallback for_file() {
        last_ = 0;
        return [this](std::uint64_t downloaded, std::uint64_t, double) {
            if (downloaded >= last_) travelled_ += downloaded - last_;
            last_ = downloaded;
            auto now = Clock::now();
            if (throttle_.due(now)) report(done_ + downloaded, now);
        };
    }
    void file_done(std::uint64_t bytes) { done_ += bytes; }
    void add_total(std::uint64_t bytes) { total_ += bytes; }
    void finish() { report(done_, Clock::now()); }

private:
    void report(std::uint64_t downloaded, Clock::time_point now) {
        double rate = speed_.at(std::chrono::duration<double>(now - start_).count(), travelled_);
        if (progress_) progress_(downloaded, total_, rate);
    }

    const download::ProgressCallback& progress_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::uint64_t last_ = 0;
    std::uint64_t travelled_ = 0;
    Clock::time_point start_;
    download::ReportThrottle throttle_;
    download::SpeedWindow speed_;
};

// Copies an installed file; unless its record vouched for it, the copy is
// hashed as it is written, so what lands in the tree is what was checked.
[[nodiscard]] std::expected<void, std::string> copy_installed(const FileSource& source, const ManifestFile& file,
                                                              const fs::path& target) {
    auto fail = [&](const std::string& why) {
        return std::unexpected(fmt::format("Failed to copy {} to {}: {}", platform::path_text(source.path),
                                           platform::path_text(target), why));
    };
    auto in = platform::open_for_reading(source.path);
    if (!in) return fail(in.error());
    auto out = platform::create_file_no_follow(target);
    if (!out) return fail(out.error());
    // The record vouches only while the file is as it was when planned.
    if (source.recorded && modification_stamp(source.path) == source.stamp) {
        if (auto copied = out->copy_from(*in, file.size); !copied) return fail(copied.error());
    } else {
        crypto::Sha256 hash;
        std::vector<char> buffer(kPieceSize);
        std::uint64_t done = 0;
        for (;;) {
            auto n = in->read_at(done, buffer.data(), buffer.size());
            if (!n) return fail(n.error());
            if (*n == 0) break;
            if (done + *n > file.size) return fail("the file grew while it was copied");
            hash.update(buffer.data(), *n);
            if (auto written = out->write_all(buffer.data(), *n); !written) return fail(written.error());
            done += *n;
        }
        if (done != file.size || hash.hex() != file.sha256) {
            return fail("the file changed after it was checked against the manifest");
        }
    }
    if (auto closed = out->close(); !closed) return fail(closed.error());
    return {};
}

// Decompresses a store file into the tree, refusing it unless it gives exactly
// the size and SHA-256 the manifest names.
[[nodiscard]] std::expected<void, std::string> unpack_store_file(const FileSource& source, const ManifestFile& file,
                                                                 const fs::path& target) {
    auto unpacked = unpack_store_content(source.path, target, file.size, file.sha256);
    if (!unpacked) {
        return std::unexpected(fmt::format("Failed to unpack {} for {}: {}", platform::path_text(source.path),
                                           file.path, unpacked.error()));
    }
    return {};
}

[[nodiscard]] std::expected<void, std::string> make_executable_if(const ManifestFile& file, const fs::path& target) {
    if (!file.executable) return {};
    if (auto made = platform::make_executable(target); !made) {
        return std::unexpected(
            fmt::format("Failed to make {} executable: {}", platform::path_text(target), made.error()));
    }
    return {};
}

std::string relative_utf8(const fs::path& path, const fs::path& root) {
    std::u8string u = path.lexically_relative(root).generic_u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// The finished tree holds each manifest file as a regular file of its size,
// each manifest folder, the folders those lie in, and nothing else.
[[nodiscard]] std::expected<void, std::string> compare_with_manifest(const fs::path& temp,
                                                                     const BuildManifest& manifest) {
    std::map<std::string, std::uint64_t> files;
    std::set<std::string> folders(manifest.directories.begin(), manifest.directories.end());
    for (const auto& file : manifest.files) {
        files.emplace(file.path, file.size);
        for (auto slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
            folders.insert(file.path.substr(0, slash));
        }
    }
    std::size_t files_seen = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(temp, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string rel = relative_utf8(it->path(), temp);
        auto status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(status) && folders.contains(rel)) continue;
        auto file = files.find(rel);
        if (fs::is_regular_file(status) && file != files.end() && it->file_size(ec) == file->second && !ec) {
            ++files_seen;
            continue;
        }
        return std::unexpected(fmt::format("the new tree differs from the manifest at {}", rel));
    }
    if (ec)
        return std::unexpected(
            fmt::format("Failed to read {}: {}", platform::path_text(temp), platform::error_text(ec)));
    if (files_seen != files.size()) return std::unexpected(std::string("the new tree lacks files of the manifest"));
    return {};
}

}  // namespace

bool has_manifest(const domain::ApiDownload& download) {
    return download.manifestUrl.has_value() && download.manifestSha256.has_value();
}

fs::path delta_downloads_dir(const fs::path& data_dir) { return state::downloads_dir(data_dir) / "store"; }

std::expected<FetchedDelta, std::string> fetch_delta(const domain::ApiDownload& download, const std::string& version,
                                                     const fs::path& data_dir, const std::atomic<bool>& cancel,
                                                     const download::ProgressCallback& progress) {
    if (!has_manifest(download)) return std::unexpected(std::string("the release names no manifest"));
    const fs::path instance = state::instance_dir(data_dir);
    if (auto folder = make_download_folder(state::downloads_dir(data_dir)); !folder) {
        return std::unexpected(folder.error());
    }
    remove_other_downloads(state::downloads_dir(data_dir), version);  // this version's archive stays for the fallback
    auto manifest = fetch_manifest(download, version, state::downloads_dir(data_dir), cancel);
    if (!manifest) return std::unexpected(manifest.error());

    FetchedDelta delta;
    const fs::path store = delta_downloads_dir(data_dir);
    const InstalledFiles record = read_installed_files(installed_files_path(data_dir));
    const std::vector<ManifestFile>& files = manifest->files;
    std::uint64_t tree_bytes = 0;
    for (const auto& file : files) tree_bytes += file.size;
    // Without a record this hashes every candidate: each file on its own, so on several threads.
    std::vector<Reuse> reuse(files.size());
    std::vector<const ManifestPatch*> patch(files.size(), nullptr);
    std::size_t large = 0;
    const std::vector<std::size_t> order = work_order(files, large);
    auto check_one = [&](std::size_t job, unsigned) -> std::expected<void, std::string> {
        if (cancel.load()) return std::unexpected(std::string("Download cancelled"));
        const std::size_t i = order[job];
        const fs::path installed = tree_path(instance, files[i].path);
        reuse[i] = check_installed(installed, files[i], record);
        if (!reuse[i].reusable && !files[i].patches.empty()) {
            patch[i] = choose_patch(files[i], installed_content(installed, files[i].path, record));
        }
        return {};
    };
    if (auto stopped =
            archive::run_ranked_jobs(order, archive::file_job_threads(files.size(), tree_bytes), check_one, large)) {
        return std::unexpected(std::move(stopped->message));
    }
    // Each content fetched once: by patch where one serves, else its store file.
    struct Wanted {
        std::uint64_t stored = 0;
        const ManifestPatch* patch = nullptr;
        fs::path base;  // the installed file the patch applies to
        std::uint64_t size = 0;
    };
    std::map<std::string, Wanted> wanted;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ManifestFile& file = files[i];
        if (reuse[i].reusable) {
            delta.sources.push_back({tree_path(instance, file.path), false, reuse[i].stamp, reuse[i].recorded});
            continue;
        }
        delta.sources.push_back({store / (file.sha256 + ".zst"), true, 0, false});
        auto [it, added] = wanted.emplace(file.sha256, Wanted{file.stored_size, nullptr, {}, file.size});
        if (patch[i] != nullptr && it->second.patch == nullptr) {
            it->second.patch = patch[i];
            it->second.base = tree_path(instance, file.path);
        }
    }
    std::uint64_t fetch_bytes = 0;
    for (const auto& [digest, w] : wanted) fetch_bytes += w.patch ? w.patch->size : w.stored;
    // The new tree is written whole beside the old one (reused files are copies).
    if (auto room = platform::check_disk_space(instance.parent_path(), tree_bytes + fetch_bytes); !room) {
        return std::unexpected(room.error());
    }
    if (auto folder = make_download_folder(store); !folder) return std::unexpected(folder.error());

    CombinedProgress combined(progress, fetch_bytes);
    auto fetch = [&](const std::string& url_of_primary, const std::optional<std::string>& url_of_mirror,
                     const fs::path& target, std::uint64_t expected) -> std::expected<void, std::string> {
        // A resume record costs two flushes to disk; only a large file is worth that.
        // The signed manifest states the length: not a byte more is written.
        const download::DownloadOptions options{.limits = {},
                                                .resumable = expected >= kResumableSize,
                                                .continue_any_source = false,
                                                .hash = false,
                                                .max_bytes = expected};
        auto fetched = download::download_with_fallback(url_of_primary, url_of_mirror, target, cancel,
                                                        combined.for_file(), options);
        if (!fetched) return std::unexpected(fetched.error());
        combined.file_done(fetched->bytes);
        delta.bytes_fetched += fetched->bytes;
        if (fetched->bytes != expected) {
            return std::unexpected(
                fmt::format("{} is {} bytes, the manifest says {}", fetched->source, fetched->bytes, expected));
        }
        return {};
    };
    std::map<std::string, std::size_t> ready;  // digest -> slot of a content made from a patch
    for (const auto& [digest, w] : wanted) {
        if (w.patch != nullptr) {
            const std::string& base = w.patch->base;
            const fs::path patch_file = store / fmt::format("{}-{}.patch.zst", base, digest);
            const fs::path made = store / digest;
            std::optional<std::string> mirror;
            if (download.manifestMirrorUrl) mirror = patch_url(*download.manifestMirrorUrl, base, digest);
            auto applied = fetch(patch_url(*download.manifestUrl, base, digest), mirror, patch_file, w.patch->size);
            if (applied) applied = apply_store_patch(patch_file, w.base, base, made, w.size, digest);
            (void)platform::remove_file(patch_file);  // applied or useless
            if (applied) {
                ready.emplace(digest, ready.size());
                continue;
            }
            if (cancel.load()) return std::unexpected(std::string("Download cancelled"));
            (void)platform::remove_file(made);  // whatever part of it was written
            platform::write_diagnostic_line(
                fmt::format("Patch for {} failed ({}), fetching the whole file", digest, applied.error()));
            combined.add_total(w.stored);
        }
        std::optional<std::string> mirror;
        if (download.manifestMirrorUrl) mirror = store_url(*download.manifestMirrorUrl, digest);
        auto fetched = fetch(store_url(*download.manifestUrl, digest), mirror, store / (digest + ".zst"), w.stored);
        if (!fetched) return std::unexpected(fetched.error());
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto it = ready.find(files[i].sha256);
        if (delta.sources[i].from_store && it != ready.end()) {
            delta.sources[i] = FileSource{store / it->first, false, 0, false, true, it->second};
        }
    }
    delta.ready = ready.size();
    combined.finish();
    delta.instance = instance;
    delta.manifest = std::move(*manifest);
    return delta;
}

std::expected<void, std::string> assemble_delta(const FetchedDelta& delta, const fs::path& temp) {
    const std::optional<FreshModes> modes = probe_fresh_modes(temp);
    // A content made from a patch is ours alone: the first file of it takes it by a link.
    std::unique_ptr<std::atomic<bool>[]> ready_taken(new std::atomic<bool>[delta.ready]);
    for (std::size_t k = 0; k < delta.ready; ++k) ready_taken[k] = false;
    // Folders first, also on several workers (making a shared parent twice is no
    // error); the failure reported is the first folder's in manifest order.
    const std::vector<std::string>& dirs = delta.manifest.directories;
    std::vector<std::size_t> dir_ranks(dirs.size());
    for (std::size_t i = 0; i < dir_ranks.size(); ++i) dir_ranks[i] = i;
    auto make_dir = [&](std::size_t i, unsigned) -> std::expected<void, std::string> {
        fs::path path = tree_path(temp, dirs[i]);
        if (auto made = platform::create_directories(path); !made) {
            return std::unexpected(
                fmt::format("Failed to create directory {}: {}", platform::path_text(path), made.error()));
        }
        return {};
    };
    if (auto failed = archive::run_ranked_jobs(dir_ranks, archive::file_job_threads(dirs.size(), 0), make_dir)) {
        return std::unexpected(std::move(failed->message));
    }
    // Then each file on its own, so on several workers; the failure reported is the
    // first file's in manifest order.
    const std::vector<ManifestFile>& files = delta.manifest.files;
    std::uint64_t bytes = 0;
    for (const auto& file : files) bytes += file.size;
    std::size_t large = 0;
    const std::vector<std::size_t> order = work_order(files, large);
    auto assemble_one = [&](std::size_t job, unsigned) -> std::expected<void, std::string> {
        const std::size_t i = order[job];
        const ManifestFile& file = files[i];
        const FileSource& source = delta.sources[i];
        fs::path target = tree_path(temp, file.path);
        if (auto made = platform::create_directories(target.parent_path()); !made) {
            return std::unexpected(fmt::format("Failed to create directory {}: {}",
                                               platform::path_text(target.parent_path()), made.error()));
        }
        if (source.ready && !ready_taken[source.ready_slot].exchange(true)) {
            std::error_code ec;
            fs::create_hard_link(source.path, target, ec);
            if (!ec) return make_executable_if(file, target);
        }
        if (!source.from_store && !source.ready && link_installed(delta.instance, source, file, target, modes))
            return {};
        auto written =
            source.from_store ? unpack_store_file(source, file, target) : copy_installed(source, file, target);
        if (!written) return written;
        return make_executable_if(file, target);
    };
    if (auto failed =
            archive::run_ranked_jobs(order, archive::file_job_threads(files.size(), bytes), assemble_one, large)) {
        return std::unexpected(std::move(failed->message));
    }
    return compare_with_manifest(temp, delta.manifest);
}

}  // namespace kestro::install
