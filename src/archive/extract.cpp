// Archive extraction: the choice by name, and ZIP through our own reader.
#include "archive/extract.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_names.hpp"
#include "archive/ranked_jobs.hpp"
#include "archive/zip_reader.hpp"
#include "platform/disk_space.hpp"
#include "platform/files.hpp"
#include "text/unicode_text.hpp"

namespace kestro::archive {

namespace {

namespace fs = std::filesystem;

// Entry data goes to disk through one 256 KiB buffer per worker, so memory stays flat
// whatever the entry size; smaller pieces cost more in system calls than they save.
constexpr std::size_t kCopyBufferSize = 256 * 1024;
// Entries at least this large are written largest first, one per worker at a time.
constexpr std::uint64_t kLargeEntry = 1024 * 1024;

// Where a ZIP entry goes below the destination, or nothing: a NUL, a root, a drive
// or share prefix (all of which start with a separator or "X:"), or a climb above
// the destination. "a/../b" stays inside and goes where Windows puts it: b. The
// result is resolved lexically so that no intermediate component needs to exist.
std::optional<fs::path> zip_entry_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if ((!name.empty() && is_separator(name[0])) || starts_with_drive(name)) return std::nullopt;
    std::vector<std::string_view> kept;
    for (std::string_view part : split_components(name)) {
        if (part == ".") continue;
        if (part == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    fs::path relative;
    for (std::string_view part : kept) relative /= path_of(part);
    return relative;
}

bool has_execute_bit(const ZipEntryInfo& entry) {
    const auto mode = entry.unix_mode();
    if (!mode) return false;
    const std::uint32_t type = *mode & 0170000;
    return (type == 0 || type == 0100000) && (*mode & 0111) != 0;
}

}  // namespace

std::expected<void, std::string> extract_archive(const fs::path& archive, const fs::path& destination) {
    const std::string lower = text::to_lower(utf8_of(archive));
    if (ends_with(lower, ".zip")) return extract_zip(archive, destination);
    if (ends_with(lower, ".tar.gz") || ends_with(lower, ".tgz")) return extract_tar_gz(archive, destination);
    return std::unexpected(
        fmt::format("Unknown archive format: {} (expected .zip, .tar.gz, or .tgz)", utf8_of(archive)));
}

namespace {

// What extracting one entry that passed its checks means. The path is kept as
// plain text below the destination: a path object holds each of its components
// as another, which for 100,000 entries costs tens of megabytes.
struct PlannedEntry {
    std::size_t index = 0;
    fs::path::string_type relative;  // empty: the destination itself
    std::uint64_t data_offset = 0;
    bool directory = false;

    fs::path out(const fs::path& destination) const { return relative.empty() ? destination : destination / relative; }
};

// Output paths compared the way the file system compares them (case folded on
// Windows), so that entries written at the same time never meet in one file.
std::string path_key(const fs::path& relative) {
    static const bool fold = platform::file_names_fold_case();
    return fold ? text::fold_file_name(utf8_of(relative)) : utf8_of(relative);
}

// True when two entries would write the same file, or a file where another entry needs
// a directory: such archives are extracted one entry at a time in order, so that the
// last entry wins and failures show where they always did. The keys are kept as
// hashes, a few bytes per entry: two that merely share one cost only the slower,
// ordered extraction.
bool entries_collide(const std::vector<PlannedEntry>& plan) {
    auto key_hash = [](const std::string& key) { return std::hash<std::string>{}(key); };
    std::vector<std::size_t> files;
    files.reserve(plan.size());
    std::unordered_set<std::size_t> directories{key_hash(std::string())};
    for (const PlannedEntry& p : plan) {
        fs::path relative(p.relative);
        if (!p.directory) files.push_back(key_hash(path_key(relative)));
        for (fs::path d = p.directory ? relative : relative.parent_path(); !d.empty(); d = d.parent_path()) {
            if (!directories.insert(key_hash(path_key(d))).second) break;
        }
    }
    std::sort(files.begin(), files.end());
    if (std::adjacent_find(files.begin(), files.end()) != files.end()) return true;
    return std::any_of(files.begin(), files.end(), [&](std::size_t f) { return directories.contains(f); });
}

// LZMA, XZ and Zstandard decoders may hold a dictionary as large as the entry (up to
// gigabytes): one such entry at a time keeps memory where one thread would have it.
bool has_large_decoder_state(std::uint16_t method) { return method == 14 || method == 93 || method == 95; }

}  // namespace

std::expected<void, std::string> extract_zip(const fs::path& archive, const fs::path& destination, unsigned threads) {
    auto file = platform::open_for_reading(archive);
    if (!file) return std::unexpected(fmt::format("Failed to open zip {}: {}", utf8_of(archive), file.error()));
    auto zip = ZipArchive::open(std::move(*file));
    if (!zip) return std::unexpected(fmt::format("Failed to read zip archive: {}", zip.error()));
    // Refused before anything is written: a half-unpacked tree on a full disk helps nobody.
    if (auto room = platform::check_disk_space(destination, zip->total_uncompressed_size()); !room) {
        return std::unexpected(room.error());
    }
    if (auto made = platform::create_directories(destination); !made) {
        return std::unexpected(
            fmt::format("Failed to create destination directory {}: {}", utf8_of(destination), made.error()));
    }

    // Every entry is checked before anything is written: one that cannot be opened (an
    // encrypted one, say) ends the list, and only the entries before it are extracted.
    std::optional<RankedFailure> failure;
    std::vector<PlannedEntry> plan;
    plan.reserve(zip->size());
    for (std::size_t i = 0; i < zip->size(); ++i) {
        auto start = zip->check_entry(i);
        if (!start) {
            failure = RankedFailure{i, fmt::format("Failed to read zip entry {}: {}", i, start.error())};
            break;
        }
        const ZipEntryInfo& entry = zip->entry(i);
        const auto relative = zip_entry_path(entry.name);
        if (!relative) continue;
        plan.push_back({i, relative->native(), *start, !entry.name.empty() && is_separator(entry.name.back())});
    }
    const bool in_order = entries_collide(plan);

    // Directories are made once each, before any file, in entry order so that a failure
    // belongs to the first entry that needs the directory.
    std::set<fs::path> made{destination};
    auto make_directory = [&](const fs::path& dir) -> std::expected<void, std::string> {
        if (made.contains(dir)) return {};
        if (auto r = platform::create_directories(dir); !r) return r;
        for (fs::path d = dir; d != destination && d.has_relative_path() && made.insert(d).second;
             d = d.parent_path()) {
        }
        return {};
    };
    std::vector<std::size_t> jobs;  // positions in `plan`
    for (std::size_t k = 0; k < plan.size(); ++k) {
        const PlannedEntry& p = plan[k];
        if (!in_order) {
            const fs::path out = p.out(destination);
            if (p.directory) {
                if (auto r = make_directory(out); !r) {
                    failure = RankedFailure{p.index,
                                            fmt::format("Failed to create directory {}: {}", utf8_of(out), r.error())};
                    break;
                }
                continue;
            }
            if (out.has_parent_path()) {
                if (auto r = make_directory(out.parent_path()); !r) {
                    failure = RankedFailure{p.index, fmt::format("Failed to create parent directory: {}", r.error())};
                    break;
                }
            }
        }
        jobs.push_back(k);
    }

    // Large entries first, largest first, so that the last entry to finish is a small
    // one; small entries after them folder by folder, each folder to one worker
    // (creating files folder by folder is markedly faster than at random, and one
    // thread per folder faster than several contending for it).
    std::uint64_t bytes = 0;
    for (std::size_t k : jobs) bytes += zip->entry(plan[k].index).uncompressed_size;
    std::size_t large = 0;
    std::vector<std::uint32_t> groups;  // per job: its folder, for the small ones
    if (!in_order) {
        auto size_of = [&](std::size_t k) { return zip->entry(plan[k].index).uncompressed_size; };
        const auto small =
            std::stable_partition(jobs.begin(), jobs.end(), [&](std::size_t k) { return size_of(k) >= kLargeEntry; });
        std::stable_sort(jobs.begin(), small, [&](std::size_t a, std::size_t b) { return size_of(a) > size_of(b); });
        large = static_cast<std::size_t>(small - jobs.begin());
        // Each folder's small entries together, folders in the order they first appear,
        // so that a worker takes whole folders.
        std::unordered_map<fs::path::string_type, std::uint32_t> folder_ids;
        std::vector<std::uint32_t> folder_of(plan.size(), 0);
        for (auto it = small; it != jobs.end(); ++it) {
            const auto id = static_cast<std::uint32_t>(folder_ids.size());
            folder_of[*it] = folder_ids.emplace(fs::path(plan[*it].relative).parent_path().native(), id).first->second;
        }
        std::stable_sort(small, jobs.end(), [&](std::size_t a, std::size_t b) { return folder_of[a] < folder_of[b]; });
        groups.reserve(jobs.size());
        for (std::size_t k : jobs) groups.push_back(folder_of[k]);
    }
    std::vector<std::size_t> ranks;
    ranks.reserve(jobs.size());
    for (std::size_t k : jobs) ranks.push_back(plan[k].index);
    if (in_order) {
        threads = 1;
    } else if (threads == 0) {
        threads = file_job_threads(jobs.size(), bytes);
    }

    std::vector<std::vector<std::uint8_t>> buffers(threads);
    std::mutex large_state;
    auto extract_one = [&](std::size_t job, unsigned worker) -> std::expected<void, std::string> {
        const PlannedEntry& p = plan[jobs[job]];
        const ZipEntryInfo& entry = zip->entry(p.index);
        const fs::path out = p.out(destination);
        if (in_order) {
            if (p.directory) {
                if (auto made_dir = platform::create_directories(out); !made_dir) {
                    return std::unexpected(
                        fmt::format("Failed to create directory {}: {}", utf8_of(out), made_dir.error()));
                }
                return {};
            }
            if (out.has_parent_path()) {
                if (auto made_dir = platform::create_directories(out.parent_path()); !made_dir) {
                    return std::unexpected(fmt::format("Failed to create parent directory: {}", made_dir.error()));
                }
            }
        }
        std::unique_lock<std::mutex> held(large_state, std::defer_lock);
        if (has_large_decoder_state(entry.method)) held.lock();
        auto reader = zip->open_checked_entry(p.index, p.data_offset);
        if (!reader) return std::unexpected(fmt::format("Failed to read zip entry {}: {}", p.index, reader.error()));
        // A link planted at the output path is refused, not followed.
        auto output = platform::create_file_no_follow(out);
        if (!output) {
            return std::unexpected(fmt::format("Failed to create file {}: {}", utf8_of(out), output.error()));
        }
        auto fail = [&](const std::string& cause) {
            return std::unexpected(fmt::format("Failed to extract file {}: {}", utf8_of(out), cause));
        };
        std::vector<std::uint8_t>& buffer = buffers[worker];
        // Small entries need no more than their size.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBufferSize, entry.uncompressed_size));
        if (buffer.size() < std::max<std::size_t>(want, 1)) buffer.resize(std::max<std::size_t>(want, 1));
        for (;;) {
            auto n = reader->read(buffer.data(), buffer.size());
            if (!n) return fail(n.error());
            if (*n == 0) break;
            if (auto written = output->write_all(buffer.data(), *n); !written) return fail(written.error());
        }
        if (auto closed = output->close(); !closed) return fail(closed.error());
        // Only the execute bit travels, so that an installed program can be started.
        if (has_execute_bit(entry)) {
            if (auto made_exec = platform::make_executable(out); !made_exec) return fail(made_exec.error());
        }
        return {};
    };
    if (auto worst = run_ranked_jobs(ranks, threads, extract_one, large, groups);
        worst && (!failure || worst->rank < failure->rank)) {
        failure = std::move(worst);
    }
    if (failure) return std::unexpected(std::move(failure->message));
    return {};
}

}  // namespace kestro::archive
