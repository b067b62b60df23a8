// Archive extraction: ZIP through our own reader, tar.gz through libarchive's disk writer.
#include "install/extract.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <zlib.h>

#include "download/disk_space.hpp"
#include "install/ranked_jobs.hpp"
#include "install/zip_reader.hpp"
#include "platform/platform.hpp"
#include "text/unicode_text.hpp"

namespace kestro::install {

namespace {

namespace fs = std::filesystem;

// Entry data goes to disk through one 256 KiB buffer per worker, so memory stays flat
// whatever the entry size; smaller pieces cost more in system calls than they save.
constexpr std::size_t kCopyBufferSize = 256 * 1024;
// Below these amounts per thread, another thread costs more than it saves.
constexpr std::uint64_t kBytesPerThread = 2 * 1024 * 1024;
constexpr std::size_t kFilesPerThread = 16;
// Entries at least this large are written largest first, one per worker at a time.
constexpr std::uint64_t kLargeEntry = 1024 * 1024;
constexpr std::size_t kGzipInputSize = 32768;
constexpr std::size_t kTarBlockSize = 64 * 1024;

std::string utf8_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_of(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool starts_with_drive(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Components separated the Windows way, empty ones dropped.
std::vector<std::string_view> split_components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            if (i > start) parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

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

// What extracting one entry that passed its checks means.
struct PlannedEntry {
    std::size_t index = 0;
    fs::path out;
    std::uint64_t data_offset = 0;
    bool directory = false;
};

// Output paths compared the way the file system compares them (case folded on
// Windows), so that entries written at the same time never meet in one file.
std::string path_key(const fs::path& relative) {
    static const bool fold = platform::file_names_fold_case();
    return fold ? text::to_lower(utf8_of(relative)) : utf8_of(relative);
}

// True when two entries would write the same file, or a file where another entry needs
// a directory: such archives are extracted one entry at a time in order, so that the
// last entry wins and failures show where they always did.
bool entries_collide(const std::vector<PlannedEntry>& plan, const fs::path& destination) {
    std::set<std::string> files, directories{std::string()};
    for (const PlannedEntry& p : plan) {
        fs::path relative = p.out.lexically_relative(destination);
        if (relative == ".") relative.clear();
        if (!p.directory && !files.insert(path_key(relative)).second) return true;
        for (fs::path d = p.directory ? relative : relative.parent_path(); !d.empty(); d = d.parent_path()) {
            if (!directories.insert(path_key(d)).second) break;
        }
    }
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return directories.contains(f); });
}

// Worker threads for `files` entries that write `bytes`: at most one per core, and
// fewer for a small archive, where starting threads costs more than it saves.
unsigned extraction_threads(std::size_t files, std::uint64_t bytes) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::uint64_t by_size = std::max<std::uint64_t>(1 + bytes / kBytesPerThread, 1 + files / kFilesPerThread);
    return static_cast<unsigned>(std::min<std::uint64_t>({cores, by_size, std::max<std::size_t>(files, 1)}));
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
    if (auto room = download::check_disk_space(destination, zip->total_uncompressed_size()); !room) {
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
    for (std::size_t i = 0; i < zip->size(); ++i) {
        auto start = zip->check_entry(i);
        if (!start) {
            failure = RankedFailure{i, fmt::format("Failed to read zip entry {}: {}", i, start.error())};
            break;
        }
        const ZipEntryInfo& entry = zip->entry(i);
        const auto relative = zip_entry_path(entry.name);
        if (!relative) continue;
        plan.push_back({i, relative->empty() ? destination : destination / *relative, *start,
                        !entry.name.empty() && is_separator(entry.name.back())});
    }
    const bool in_order = entries_collide(plan, destination);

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
            if (p.directory) {
                if (auto r = make_directory(p.out); !r) {
                    failure = RankedFailure{
                        p.index, fmt::format("Failed to create directory {}: {}", utf8_of(p.out), r.error())};
                    break;
                }
                continue;
            }
            if (p.out.has_parent_path()) {
                if (auto r = make_directory(p.out.parent_path()); !r) {
                    failure = RankedFailure{p.index, fmt::format("Failed to create parent directory: {}", r.error())};
                    break;
                }
            }
        }
        jobs.push_back(k);
    }

    // Large entries first, largest first, so that the last entry to finish is a small
    // one; small entries after them in entry order, which keeps each folder's files
    // together (creating files folder by folder is markedly faster than at random).
    std::uint64_t bytes = 0;
    for (std::size_t k : jobs) bytes += zip->entry(plan[k].index).uncompressed_size;
    std::size_t large = 0;
    if (!in_order) {
        auto size_of = [&](std::size_t k) { return zip->entry(plan[k].index).uncompressed_size; };
        const auto small =
            std::stable_partition(jobs.begin(), jobs.end(), [&](std::size_t k) { return size_of(k) >= kLargeEntry; });
        std::stable_sort(jobs.begin(), small, [&](std::size_t a, std::size_t b) { return size_of(a) > size_of(b); });
        large = static_cast<std::size_t>(small - jobs.begin());
    }
    std::vector<std::size_t> ranks;
    ranks.reserve(jobs.size());
    for (std::size_t k : jobs) ranks.push_back(plan[k].index);
    if (in_order) {
        threads = 1;
    } else if (threads == 0) {
        threads = extraction_threads(jobs.size(), bytes);
    }

    std::vector<std::vector<std::uint8_t>> buffers(threads);
    std::mutex large_state;
    auto extract_one = [&](std::size_t job, unsigned worker) -> std::expected<void, std::string> {
        const PlannedEntry& p = plan[jobs[job]];
        const ZipEntryInfo& entry = zip->entry(p.index);
        if (in_order) {
            if (p.directory) {
                if (auto made_dir = platform::create_directories(p.out); !made_dir) {
                    return std::unexpected(
                        fmt::format("Failed to create directory {}: {}", utf8_of(p.out), made_dir.error()));
                }
                return {};
            }
            if (p.out.has_parent_path()) {
                if (auto made_dir = platform::create_directories(p.out.parent_path()); !made_dir) {
                    return std::unexpected(fmt::format("Failed to create parent directory: {}", made_dir.error()));
                }
            }
        }
        std::unique_lock<std::mutex> held(large_state, std::defer_lock);
        if (has_large_decoder_state(entry.method)) held.lock();
        auto reader = zip->open_checked_entry(p.index, p.data_offset);
        if (!reader) return std::unexpected(fmt::format("Failed to read zip entry {}: {}", p.index, reader.error()));
        // A link planted at the output path is refused, not followed.
        auto output = platform::create_file_no_follow(p.out);
        if (!output) {
            return std::unexpected(fmt::format("Failed to create file {}: {}", utf8_of(p.out), output.error()));
        }
        auto fail = [&](const std::string& cause) {
            return std::unexpected(fmt::format("Failed to extract file {}: {}", utf8_of(p.out), cause));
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
            if (auto made_exec = platform::make_executable(p.out); !made_exec) return fail(made_exec.error());
        }
        return {};
    };
    if (auto worst = run_ranked_jobs(ranks, threads, extract_one, large);
        worst && (!failure || worst->rank < failure->rank)) {
        failure = std::move(worst);
    }
    if (failure) return std::unexpected(std::move(failure->message));
    return {};
}

namespace {

// Decompresses the gzip members of the archive file for libarchive's tar reader.
// zlib checks each member's CRC-32 and length, which libarchive's own gzip filter skips.
class GzipSource {
public:
    explicit GzipSource(const platform::InputFile& file) : file_(file), in_(kGzipInputSize), out_(kTarBlockSize) {}
    ~GzipSource() {
        if (initialised_) inflateEnd(&zs_);
    }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    bool init() {
        initialised_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
        return initialised_;
    }

    static la_ssize_t read(struct archive* a, void* self, const void** block) {
        auto* source = static_cast<GzipSource*>(self);
        auto n = source->next_block();
        if (!n) {
            archive_set_error(a, EIO, "%s", n.error().c_str());
            return -1;
        }
        *block = source->out_.data();
        return static_cast<la_ssize_t>(*n);
    }

private:
    std::expected<std::size_t, std::string> next_block() {
        zs_.next_out = out_.data();
        zs_.avail_out = static_cast<uInt>(out_.size());
        while (zs_.avail_out > 0 && !finished_) {
            if (zs_.avail_in == 0 && !input_over_) {
                auto got = file_.read_at(offset_, in_.data(), in_.size());
                if (!got) return std::unexpected(fmt::format("read error: {}", got.error()));
                offset_ += *got;
                input_over_ = *got == 0;
                zs_.next_in = in_.data();
                zs_.avail_in = static_cast<uInt>(*got);
            }
            if (!in_member_) {
                // Another member follows only when its magic byte does; anything else
                // after a complete member is trailing padding.
                if (zs_.avail_in == 0 || zs_.next_in[0] != 0x1f) {
                    finished_ = true;
                    break;
                }
                inflateReset(&zs_);
                in_member_ = true;
            }
            if (zs_.avail_in == 0 && input_over_) return std::unexpected(std::string("unexpected end of gzip data"));
            const int r = inflate(&zs_, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                in_member_ = false;
            } else if (r != Z_OK && r != Z_BUF_ERROR) {
                return std::unexpected(fmt::format("gzip: {}", zs_.msg ? zs_.msg : "corrupt data"));
            }
        }
        return out_.size() - zs_.avail_out;
    }

    const platform::InputFile& file_;
    std::uint64_t offset_ = 0;
    std::vector<std::uint8_t> in_;
    std::vector<std::uint8_t> out_;
    z_stream zs_{};
    bool initialised_ = false;
    bool input_over_ = false;
    bool in_member_ = true;
    bool finished_ = false;
};

struct ReadArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

// libarchive's paths are bytes on POSIX and UTF-16 on Windows; nothing when unset.
template <typename Narrow, typename Wide>
std::optional<fs::path> entry_path(struct archive_entry* entry, Narrow narrow, Wide wide) {
    if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) {
        const wchar_t* text = wide(entry);
        if (text == nullptr) return std::nullopt;
        return fs::path(text);
    } else {
        const char* text = narrow(entry);
        if (text == nullptr) return std::nullopt;
        return fs::path(text);
    }
}

void set_entry_path(struct archive_entry* entry, const fs::path& path, bool hardlink) {
    if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) {
        const std::wstring wide = path.wstring();
        hardlink ? archive_entry_copy_hardlink_w(entry, wide.c_str())
                 : archive_entry_copy_pathname_w(entry, wide.c_str());
    } else {
        hardlink ? archive_entry_copy_hardlink(entry, path.c_str()) : archive_entry_copy_pathname(entry, path.c_str());
    }
}

// A tar path made relative: leading roots and drives dropped, "." components
// removed; nothing when it has a ".." component or names nothing.
std::optional<fs::path> tar_entry_path(const fs::path& stored) {
    std::string name = utf8_of(stored);
    std::string_view rest(name);
    for (;;) {
        if (!rest.empty() && is_separator(rest[0])) {
            rest.remove_prefix(1);
        } else if (starts_with_drive(rest)) {
            rest.remove_prefix(2);
        } else {
            break;
        }
    }
    fs::path relative;
    for (std::string_view part : split_components(rest)) {
        if (part == "..") return std::nullopt;
        if (part != ".") relative /= path_of(part);
    }
    if (relative.empty()) return std::nullopt;
    return relative;
}

// True when a link at `link` (relative to the destination) with `target` resolves
// inside the destination. ".." may only lead the target: after a named component it
// could climb out of a directory reached through another link.
bool link_stays_inside(const fs::path& link, const fs::path& target) {
    const std::string text = utf8_of(target);
    if (text.empty() || is_separator(text[0]) || starts_with_drive(text)) return false;
    std::size_t depth = 0;
    for (auto it = link.begin(); it != link.end(); ++it) ++depth;
    --depth;  // the link's own directory
    bool named = false;
    for (std::string_view part : split_components(text)) {
        if (part == ".") continue;
        if (part == "..") {
            if (named || depth == 0) return false;
            --depth;
        } else {
            named = true;
            ++depth;
        }
    }
    return true;
}

}  // namespace

std::expected<void, std::string> extract_tar_gz(const fs::path& archive, const fs::path& destination) {
    auto file = platform::open_for_reading(archive);
    if (!file) return std::unexpected(fmt::format("Failed to open tar.gz {}: {}", utf8_of(archive), file.error()));
    GzipSource source(*file);
    std::unique_ptr<struct archive, ReadArchiveFree> reader(archive_read_new());
    std::unique_ptr<struct archive, WriteArchiveFree> writer(archive_write_disk_new());
    if (!source.init() || !reader || !writer)
        return std::unexpected(std::string("Failed to extract tar.gz: out of memory"));
    archive_read_support_format_tar(reader.get());

    if (auto made = platform::create_directories(destination); !made) {
        return std::unexpected(
            fmt::format("Failed to create destination directory {}: {}", utf8_of(destination), made.error()));
    }
    // Paths go to libarchive absolute, below the resolved destination: its secure
    // mode would otherwise resolve them against the process-wide working directory.
    std::error_code ec;
    const fs::path root = fs::canonical(destination, ec);
    if (ec) {
        return std::unexpected(fmt::format("Failed to create destination directory {}: {}", utf8_of(destination),
                                           platform::error_text(ec)));
    }

    auto fail = [](struct archive* a) {
        const char* text = archive_error_string(a);
        return std::unexpected(fmt::format("Failed to extract tar.gz: {}", text ? text : "unknown error"));
    };
    if (archive_read_open(reader.get(), &source, nullptr, &GzipSource::read, nullptr) != ARCHIVE_OK) {
        return fail(reader.get());
    }
    archive_write_disk_set_options(
        writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    for (;;) {
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return fail(reader.get());

        const auto stored = entry_path(entry, archive_entry_pathname, archive_entry_pathname_w);
        if (!stored) continue;
        const auto relative = tar_entry_path(*stored);
        if (!relative) continue;
        const auto type = archive_entry_filetype(entry);
        if (const auto hardlink = entry_path(entry, archive_entry_hardlink, archive_entry_hardlink_w)) {
            const auto target = tar_entry_path(*hardlink);
            if (!target) continue;
            set_entry_path(entry, root / *target, true);
        } else if (type == AE_IFLNK) {
            const auto target = entry_path(entry, archive_entry_symlink, archive_entry_symlink_w);
            if (!target || !link_stays_inside(*relative, *target)) continue;
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            continue;  // device nodes, FIFOs, sockets
        }
        set_entry_path(entry, root / *relative, false);

        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return fail(writer.get());
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) {
                const char* text = archive_error_string(reader.get());
                return std::unexpected(
                    fmt::format("Failed to extract tar.gz: {}: {}", utf8_of(*relative), text ? text : "unknown error"));
            }
            if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) return fail(writer.get());
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return fail(writer.get());
    }
    // Directory times are applied here, after every entry inside them was written.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) return fail(writer.get());
    return {};
}

}  // namespace kestro::install
