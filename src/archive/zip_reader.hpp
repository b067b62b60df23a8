// ZIP archive reading: the central directory (ZIP64 included) and streamed entry data
// for the stored, Deflate, Deflate64, bzip2, LZMA, XZ and Zstandard methods
// (the decoders are in zip_decoders.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/zip_decoders.hpp"
#include "platform/files.hpp"

namespace kestro::archive {

// One central-directory record.
struct ZipEntryInfo {
    std::string name;  // UTF-8: as stored when flagged UTF-8, else decoded from code page 437
    // The name's bytes as stored, only where they differ from `name` (one copy of
    // each name: an archive may hold hundreds of thousands).
    std::optional<std::string> raw_name_if_other;
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint32_t external_attributes = 0;

    const std::string& raw_name() const { return raw_name_if_other ? *raw_name_if_other : name; }

    // The Unix mode bits, when the entry was made on a Unix host.
    std::optional<std::uint32_t> unix_mode() const;
};

// Streams one entry's decompressed bytes. Valid while its archive lives.
class ZipEntryReader {
public:
    ZipEntryReader(std::unique_ptr<ZipDecoder> decoder, std::uint64_t size, std::uint32_t crc32);
    ~ZipEntryReader();
    ZipEntryReader(ZipEntryReader&&) noexcept;
    ZipEntryReader& operator=(ZipEntryReader&&) noexcept;

    // Writes up to `size` bytes into `data` and returns how many; 0 at the end of the
    // entry. Data that is corrupt, shorter than recorded or fails its CRC-32 check
    // (checked before the last bytes are returned) is an error. Decodes straight into
    // `data`: large reads are much faster than small ones, zlib's especially.
    [[nodiscard]] std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size);

private:
    std::unique_ptr<ZipDecoder> decoder_;
    std::uint64_t left_ = 0;  // bytes still to come
    std::uint32_t expected_crc_ = 0;
    std::uint32_t crc_ = 0;
};

class ZipArchive {
public:
    // Reads the end records and the central directory. Multi-disk archives, missing or
    // inconsistent records, sizes or offsets outside the file, and entries whose bytes
    // overlap each other or the directory are errors.
    [[nodiscard]] static std::expected<ZipArchive, std::string> open(platform::InputFile file);

    std::size_t size() const { return entries_.size(); }
    // Entries in central-directory order; index < size().
    const ZipEntryInfo& entry(std::size_t index) const { return entries_[index]; }
    // The sum of every entry's recorded uncompressed size (saturating): what
    // extracting it all would write, for a free-space check before starting.
    std::uint64_t total_uncompressed_size() const { return total_uncompressed_; }

    // Checks entry `index` without decoding it: not encrypted, a supported method,
    // and a local header that agrees with the central directory. Returns where its
    // compressed data begins. Safe to call from several threads at once.
    [[nodiscard]] std::expected<std::uint64_t, std::string> check_entry(std::size_t index) const;

    // Prepares decoding of entry `index`, which check_entry accepted with
    // `data_offset`. Safe to call from several threads at once; each reader is
    // used by one thread.
    // `inflater` decodes a Deflate entry.
    [[nodiscard]] std::expected<ZipEntryReader, std::string> open_checked_entry(
        std::size_t index, std::uint64_t data_offset, Inflater inflater = default_inflater()) const;

    // check_entry, then open_checked_entry.
    [[nodiscard]] std::expected<ZipEntryReader, std::string> open_entry(std::size_t index,
                                                                        Inflater inflater = default_inflater()) const;

private:
    explicit ZipArchive(platform::InputFile file) : file_(std::make_unique<platform::InputFile>(std::move(file))) {}

    // Heap-held so that entry readers keep a stable pointer when the archive moves.
    std::unique_ptr<platform::InputFile> file_;
    std::vector<ZipEntryInfo> entries_;
    std::vector<std::uint64_t> data_limits_;  // per entry: where the next entry's bytes begin
    std::uint64_t total_uncompressed_ = 0;
};

}  // namespace kestro::archive
