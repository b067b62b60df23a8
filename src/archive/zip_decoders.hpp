// Decoders for the ZIP compression methods: each streams one entry's compressed
// bytes from the archive and hands out the decompressed data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace kestro::archive {

// The compressed bytes of one entry, read in order. Reads at explicit offsets, so
// several ranges of one file can be read at once from different threads.
class RangeInput {
public:
    RangeInput(const platform::InputFile* file, std::uint64_t offset, std::uint64_t size)
        : file_(file), offset_(offset), left_(size) {}

    // Up to `size` bytes; 0 at the end of the entry's data.
    [[nodiscard]] std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size);
    std::uint64_t left() const { return left_; }

private:
    const platform::InputFile* file_;
    std::uint64_t offset_;
    std::uint64_t left_;
};

class ZipDecoder {
public:
    virtual ~ZipDecoder() = default;
    // Up to `size` decompressed bytes; 0 once the compressed stream has ended.
    [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) = 0;
};

// The Deflate implementations: ISA-L's where the build has it (about twice as fast),
// zlib's everywhere.
enum class Inflater { isal, zlib };
// Those this build has, fastest first.
std::vector<Inflater> available_inflaters();
Inflater default_inflater();

// The CRC-32 of ZIP and gzip, continued from `crc` over `data`.
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// Whether `method` is one we decode; a stored entry must also have equal sizes.
[[nodiscard]] std::expected<void, std::string> check_method(std::uint16_t method, std::uint64_t compressed_size,
                                                            std::uint64_t uncompressed_size);

// A started decoder for `method` over `input`. Unknown methods, a stored entry whose
// two sizes differ and a decoder that cannot start are errors. `uncompressed_size`
// bounds what LZMA may allocate for its dictionary. An inflater the build lacks is zlib.
[[nodiscard]] std::expected<std::unique_ptr<ZipDecoder>, std::string> make_decoder(
    std::uint16_t method, std::uint64_t compressed_size, std::uint64_t uncompressed_size, RangeInput input,
    Inflater inflater = default_inflater());

}  // namespace kestro::archive
