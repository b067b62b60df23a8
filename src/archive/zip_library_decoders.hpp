// The ZIP methods decoded by a library of their own (bzip2, LZMA, XZ, Zstandard),
// and the block input and start-up they share with Deflate.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/zip_decoders.hpp"

namespace kestro::archive {

// Compressed input is fetched in blocks this large; output goes to the caller's buffer.
inline constexpr std::size_t kInputBlock = 64 * 1024;

inline std::string truncated() { return "compressed data ends early"; }

// Shared input handling of the decoders that take their input in blocks. The block
// is a thread's spare one when it has one (zip_decoders.cpp keeps it), so a worker
// that extracts thousands of small entries allocates it once.
class BlockInput {
public:
    explicit BlockInput(RangeInput input);
    ~BlockInput();
    BlockInput(const BlockInput&) = delete;
    BlockInput& operator=(const BlockInput&) = delete;

    // Refills `next`/`avail` when the previous block is used up (avail == 0).
    [[nodiscard]] std::expected<void, std::string> fill(const std::uint8_t*& next, std::size_t& avail) {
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

// The decoder as a ZipDecoder once its start (`status`) succeeded, else why it did not.
template <typename T>
[[nodiscard]] std::expected<std::unique_ptr<ZipDecoder>, std::string> started(std::unique_ptr<T> decoder,
                                                                              std::expected<void, std::string> status) {
    if (!status) return std::unexpected(status.error());
    return std::unique_ptr<ZipDecoder>(std::move(decoder));
}

// A started decoder for method 12 (bzip2), 14 (LZMA), 93 (Zstandard) or 95 (XZ).
[[nodiscard]] std::expected<std::unique_ptr<ZipDecoder>, std::string> make_library_decoder(
    std::uint16_t method, std::uint64_t uncompressed_size, RangeInput input);

}  // namespace kestro::archive
