// TEMPORARY stand-in for the extraction code until it lands; removed then.
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include "install/extract.hpp"

namespace kestro::install {

// Unpacks a zip archive through libarchive, one entry at a time, creating folders as they are
// needed. extract_archive hands its input straight to this reader, whatever the file's name. A
// failure stops the loop but leaves what was already written; install_archive then removes the
// whole temporary tree.
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination) {
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, archive.c_str(), 8192) != ARCHIVE_OK) {
        // The error text belongs to the handle, so it is copied before the handle is freed.
        std::string e = archive_error_string(a) ? archive_error_string(a) : "?";
        archive_read_free(a);
        return std::unexpected(fmt::format("Failed to read zip archive: {}", e));
    }
    std::filesystem::create_directories(destination);
    struct archive_entry* entry;
    // Errors inside the loop are stored here and left by break, so that the one archive_read_free
    // below covers success and failure alike.
    std::string err;
    while (true) {
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        // Anything but a clean header ends the extraction, libarchive's warnings included.
        if (r != ARCHIVE_OK) {
            err = fmt::format("Failed to read zip entry: {}", archive_error_string(a));
            break;
        }
        std::string name = archive_entry_pathname(entry);
        if (name.find("..") != std::string::npos || name.starts_with("/")) continue;
        auto out = destination / name;
        // A trailing slash marks a folder entry, which has no data to write.
        if (name.ends_with("/")) {
            std::filesystem::create_directories(out);
            continue;
        }
        // A zip may hold "a/b/c.txt" without entries for "a/" or "a/b/", so the parents are made
        // here.
        std::filesystem::create_directories(out.parent_path());
        std::ofstream o(out, std::ios::binary);
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) o.write(buf, n);
        // Zero means the entry's data has ended; only a negative count is an error.
        if (n < 0) {
            err = fmt::format("Failed to extract file {}: {}", out.string(), archive_error_string(a));
            break;
        }
    }
    archive_read_free(a);
    if (!err.empty()) return std::unexpected(err);
    return {};
}

std::expected<void, std::string> extract_tar_gz(const std::filesystem::path&, const std::filesystem::path&) {
    return std::unexpected(std::string("not yet"));
}

std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination) {
    return extract_zip(archive, destination);
}

}  // namespace kestro::install
