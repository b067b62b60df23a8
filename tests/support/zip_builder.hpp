// Small ZIP archives built in memory, with every field under the test's control
// (zlib alone: the Windows lane, which has no zip tool, writes its archives here too).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestro::test {

struct ZipItem {
    std::string name;
    std::string body;  // the bytes as stored: compressed for method 8
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t size = 0;  // uncompressed
    std::uint16_t flags = 0;
};

// A stored or a Deflate entry of `data`, with its true checksum.
ZipItem stored_item(std::string name, const std::string& data);
ZipItem deflated_item(std::string name, const std::string& data);

// Local headers and data in order, then the central directory and the end record.
// Entries are made on Unix with mode 0644; sizes must fit 32 bits.
std::string zip_bytes(const std::vector<ZipItem>& items);

// A ZIP of Deflate entries (name, content) in order, names flagged UTF-8.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace kestro::test
