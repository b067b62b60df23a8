// TEMPORARY: stand-ins for functions of other areas until they land on main.
#include <archive.h>
#include <archive_entry.h>

#include <fstream>

#include <fmt/format.h>

#include "install/extract.hpp"
#include "install/launch.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace install {

std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination) {
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, archive.c_str(), 8192) != ARCHIVE_OK) {
        std::string e = archive_error_string(a) ? archive_error_string(a) : "?";
        archive_read_free(a);
        return std::unexpected(fmt::format("Failed to read zip archive: {}", e));
    }
    std::filesystem::create_directories(destination);
    struct archive_entry* entry;
    int r;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        std::ofstream out(destination / archive_entry_pathname(entry), std::ios::binary);
        const void* buf;
        size_t size;
        la_int64_t off;
        while (archive_read_data_block(a, &buf, &size, &off) == ARCHIVE_OK) out.write(static_cast<const char*>(buf), static_cast<std::streamsize>(size));
    }
    std::string e = r != ARCHIVE_EOF && archive_error_string(a) ? archive_error_string(a) : "";
    archive_read_free(a);
    if (r != ARCHIVE_EOF) return std::unexpected(fmt::format("Failed to read zip archive: {}", e));
    return {};
}

std::expected<void, std::string> launch_application(const std::filesystem::path& instance_dir, bool launch_mode) {
    auto exe = instance_dir / (launch_mode ? IMAGEJ_EXECUTABLE : APPLICATION_EXECUTABLE);
    std::error_code ec;
    (void)std::filesystem::status(exe, ec);
    if (ec || !std::filesystem::exists(exe)) return std::unexpected(fmt::format("Executable not found: {}", exe.string()));
    auto child = platform::spawn_process(exe, launch_mode ? std::vector<std::string>{} : std::vector<std::string>{"--display-mode=ordune"});
    if (!child) return std::unexpected(fmt::format("Failed to launch {}: {}", exe.string(), child.error()));
    return {};
}

}  // namespace install

}  // namespace kestro
