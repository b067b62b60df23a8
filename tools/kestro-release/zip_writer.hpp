// Writing ZIP archives (deflate, made by Unix so modes survive) with libarchive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestro::release_tool {

struct ZipSource {
    std::string name;            // UTF-8, "/"-separated; a directory's ends with "/"
    std::filesystem::path file;  // content of a file entry; empty for a directory
    unsigned mode = 0644;        // permission bits, kept in the external attributes
    std::int64_t mtime = 0;      // seconds since 1970
};

// Writes the entries in the given order to `out`, replacing it.
[[nodiscard]] std::expected<void, std::string> write_zip(const std::filesystem::path& out,
                                                         const std::vector<ZipSource>& entries);

}  // namespace kestro::release_tool
