// ZIP writing with libarchive.
#include "zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <array>
#include <fstream>
#include <memory>

namespace kestro::release_tool {

namespace {

// Freeing a writer that is still open also closes it, so the early returns in write_zip need no
// cleanup of their own.
struct ArchiveFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive returns null when it has no message recorded, and a null pointer must not reach
// std::string.
std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown libarchive error";
}

// Adds one entry: the metadata first, then the header, then the content in blocks. An empty
// source.file makes it a directory, which has a header only.
[[nodiscard]] std::expected<void, std::string> write_entry(archive* a, const ZipSource& source) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), source.name.c_str());
    archive_entry_set_perm(entry.get(), source.mode);
    archive_entry_set_mtime(entry.get(), source.mtime, 0);
    bool is_dir = source.file.empty();
    std::ifstream in;
    if (is_dir) {
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
    } else {
        // Opened and measured before the header is written, so an unreadable file fails before its
        // entry is begun.
        in.open(source.file, std::ios::binary);
        std::error_code ec;
        auto size = std::filesystem::file_size(source.file, ec);
        if (!in || ec) return std::unexpected(fmt::format("cannot read {}", source.file.string()));
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The header carries this size, so it must be set before archive_write_header.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    }
    // Anything but ARCHIVE_OK is a failure, libarchive's warnings included.
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
        return std::unexpected(fmt::format("cannot add {}: {}", source.name, archive_error(a)));
    }
    if (is_dir) return {};
    std::array<char, 65536> buffer;
    while (in) {
        in.read(buffer.data(), buffer.size());
        // The last read usually comes up short and sets the fail bit, yet its bytes still count. A
        // file of 70000 bytes gives 65536, then 4464, and the loop ends.
        auto got = in.gcount();
        if (got > 0 && archive_write_data(a, buffer.data(), static_cast<std::size_t>(got)) != got) {
            return std::unexpected(fmt::format("cannot write {}: {}", source.name, archive_error(a)));
        }
    }
    // Reaching the end of the file sets eof and fail but not bad, so only a real read error is
    // reported here.
    if (in.bad()) return std::unexpected(fmt::format("cannot read {}", source.file.string()));
    return {};
}

}  // namespace

std::expected<void, std::string> write_zip(const std::filesystem::path& out, const std::vector<ZipSource>& entries) {
    std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
    if (!a) return std::unexpected(std::string("cannot start a ZIP archive"));
    // Names are UTF-8 whatever the locale; the header flag tells readers so.
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
        archive_write_set_options(a.get(), "zip:hdrcharset=UTF-8") != ARCHIVE_OK) {
        return std::unexpected(fmt::format("cannot set up the ZIP writer: {}", archive_error(a.get())));
    }
    // The format and its options have to be set before the archive is opened.
    if (archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK) {
        return std::unexpected(fmt::format("cannot create {}: {}", out.string(), archive_error(a.get())));
    }
    for (const auto& source : entries) {
        auto written = write_entry(a.get(), source);
        // The first entry that fails ends the whole archive; later entries aren't tried.
        if (!written) return written;
    }
    // Closing writes the central directory, without which the ZIP is incomplete. It is called here
    // because the deleter discards the result, and a failure such as a full disk would go
    // unnoticed.
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        return std::unexpected(fmt::format("cannot finish {}: {}", out.string(), archive_error(a.get())));
    }
    return {};
}

}  // namespace kestro::release_tool
