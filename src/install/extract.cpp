// Archive extraction: the choice by name, and ZIP through our own reader.
#include "install/extract.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "install/archive_names.hpp"
#include "install/zip_reader.hpp"
#include "platform/platform.hpp"
#include "text/unicode_text.hpp"

namespace kestro::install {

namespace {

namespace fs = std::filesystem;

// Entry data goes to disk through one 8 KiB buffer, so memory stays flat
// whatever the entry size. (Larger blocks measured about 12% faster: see bench/.)
constexpr std::size_t kCopyBufferSize = 8192;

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

std::expected<void, std::string> extract_zip(const fs::path& archive, const fs::path& destination) {
    auto file = platform::open_for_reading(archive);
    if (!file) return std::unexpected(fmt::format("Failed to open zip {}: {}", utf8_of(archive), file.error()));
    auto zip = ZipArchive::open(std::move(*file));
    if (!zip) return std::unexpected(fmt::format("Failed to read zip archive: {}", zip.error()));
    if (auto made = platform::create_directories(destination); !made) {
        return std::unexpected(
            fmt::format("Failed to create destination directory {}: {}", utf8_of(destination), made.error()));
    }

    std::vector<std::uint8_t> buffer(kCopyBufferSize);
    for (std::size_t i = 0; i < zip->size(); ++i) {
        auto reader = zip->open_entry(i);
        if (!reader) return std::unexpected(fmt::format("Failed to read zip entry {}: {}", i, reader.error()));
        const ZipEntryInfo& entry = zip->entry(i);
        const auto relative = zip_entry_path(entry.name);
        if (!relative) continue;
        const fs::path out = relative->empty() ? destination : destination / *relative;

        if (!entry.name.empty() && is_separator(entry.name.back())) {
            if (auto made = platform::create_directories(out); !made) {
                return std::unexpected(fmt::format("Failed to create directory {}: {}", utf8_of(out), made.error()));
            }
            continue;
        }
        if (out.has_parent_path()) {
            if (auto made = platform::create_directories(out.parent_path()); !made) {
                return std::unexpected(fmt::format("Failed to create parent directory: {}", made.error()));
            }
        }
        // A link planted at the output path is refused, not followed.
        auto output = platform::create_file_no_follow(out);
        if (!output) return std::unexpected(fmt::format("Failed to create file {}: {}", utf8_of(out), output.error()));
        auto fail = [&](const std::string& cause) {
            return std::unexpected(fmt::format("Failed to extract file {}: {}", utf8_of(out), cause));
        };
        for (;;) {
            auto n = reader->read(buffer.data(), buffer.size());
            if (!n) return fail(n.error());
            if (*n == 0) break;
            if (auto written = output->write_all(buffer.data(), *n); !written) return fail(written.error());
        }
        if (auto closed = output->close(); !closed) return fail(closed.error());
        // Only the execute bit travels, so that an installed program can be started.
        if (has_execute_bit(entry)) {
            if (auto made = platform::make_executable(out); !made) return fail(made.error());
        }
    }
    return {};
}

}  // namespace kestro::install
