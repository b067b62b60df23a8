// ZIP archives for the lane's tests, written here with zlib (no zip tool runs
// under Wine).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::test {

struct ZipEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 8;  // Deflate; another method's data is stored as given
};

// A ZIP archive of the entries, names flagged UTF-8.
std::string zip_of(const std::vector<ZipEntry>& entries);

}  // namespace kestro::test
