// The ZIP reader's decoder interface and the entry input the decoders read,
// shared by zip_reader.cpp and the decoders that need a library of their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "install/zip_reader.hpp"
#include "platform/platform.hpp"

namespace kestro::install {

// Compressed input is fetched in blocks this large; output goes to the caller's buffer.
inline constexpr std::size_t kInputBlock = 64 * 1024;

inline std::string read_error(const std::string& cause) { return fmt::format("read error: {}", cause); }
inline std::string truncated() { return "compressed data ends early"; }

class ZipEntryReader::Decoder {
public:
    virtual ~Decoder() = default;
    // Up to `size` decompressed bytes; 0 once the compressed stream has ended.
    virtual std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) = 0;
};

// The compressed bytes of one entry, read in order.
class RangeInput {
public:
    RangeInput(const platform::InputFile* file, std::uint64_t offset, std::uint64_t size)
        : file_(file), offset_(offset), left_(size) {}

    // Up to `size` bytes; 0 at the end of the entry's data.
    std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
        if (n == 0) return 0;
        auto got = file_->read_at(offset_, data, n);
        if (!got) return std::unexpected(read_error(got.error()));
        if (*got == 0) return std::unexpected(std::string("entry data runs past the end of the archive"));
        offset_ += *got;
        left_ -= *got;
        return *got;
    }

private:
    const platform::InputFile* file_;
    std::uint64_t offset_;
    std::uint64_t left_;
};

// Shared input handling of the decoders that take their input in blocks.
class BlockInput {
public:
    explicit BlockInput(RangeInput input) : input_(input), buffer_(kInputBlock) {}

    // Refills `next`/`avail` when the previous block is used up (avail == 0).
    std::expected<void, std::string> fill(const std::uint8_t*& next, std::size_t& avail) {
        if (avail != 0 || done_) return {};
        auto got = input_.read(buffer_.data(), buffer_.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) done_ = true;
        next = buffer_.data();
        avail = *got;
        return {};
    }
    bool done() const { return done_; }

private:
    RangeInput input_;
    std::vector<std::uint8_t> buffer_;
    bool done_ = false;
};

using Decoder = ZipEntryReader::Decoder;

// bzip2 (12), LZMA (14), Zstandard (93) and XZ (95), each on its library; a build
// without those libraries refuses them (zip_library_methods_absent.cpp).
std::expected<std::unique_ptr<Decoder>, std::string> make_library_decoder(const ZipEntryInfo& e, RangeInput input);

}  // namespace kestro::install
