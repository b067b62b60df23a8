// tar.gz extraction: zlib for the gzip members, libarchive for the tar records and the disk writer.
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <zlib.h>

#include "archive/archive_names.hpp"
#include "archive/extract.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace kestro::archive {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kGzipInputSize = 32768;
constexpr std::size_t kTarBlockSize = 64 * 1024;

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
    [[nodiscard]] std::expected<std::size_t, std::string> next_block() {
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

// libarchive's paths in the system's own spelling (platform::native_form); nothing when unset.
template <typename Narrow, typename Wide>
std::optional<fs::path> entry_path(struct archive_entry* entry, Narrow narrow, Wide wide) {
    const auto* text = platform::native_form(narrow, wide)(entry);
    if (text == nullptr) return std::nullopt;
    return fs::path(text);
}

void set_entry_path(struct archive_entry* entry, const fs::path& path, bool hardlink) {
    hardlink ? platform::native_form(archive_entry_copy_hardlink, archive_entry_copy_hardlink_w)(entry, path.c_str())
             : platform::native_form(archive_entry_copy_pathname, archive_entry_copy_pathname_w)(entry, path.c_str());
}

// The stored name unchanged (POSIX: its bytes): only separators, dots and drives matter below.
std::string stored_name(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A tar path made relative: leading roots and drives dropped, "." components
// removed; nothing when it has a ".." component or names nothing.
std::optional<fs::path> tar_entry_path(const fs::path& stored) {
    std::string name = stored_name(stored);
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
    const std::string text = stored_name(target);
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

}  // namespace kestro::archive
