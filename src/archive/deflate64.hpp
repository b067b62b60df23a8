// Deflate64 decoding (ZIP method 9): deflate with a 64 KiB window, length code 285
// carrying 16 extra bits and distance codes 30 and 31. zlib cannot read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kestro::archive {

class Deflate64Decoder {
public:
    // Supplies compressed bytes: fills up to `size` bytes of `data` and returns how
    // many it wrote, 0 once the compressed data has ended.
    using Source = std::function<std::expected<std::size_t, std::string>(std::uint8_t* data, std::size_t size)>;

    explicit Deflate64Decoder(Source source);
    ~Deflate64Decoder();
    Deflate64Decoder(Deflate64Decoder&&) noexcept;
    Deflate64Decoder& operator=(Deflate64Decoder&&) noexcept;

    // Writes up to `size` decompressed bytes into `data` and returns how many; 0 once
    // the final block has ended. Corrupt or truncated input is an error, and the
    // decoder stays failed. Memory use is fixed (about 450 KiB), whatever the input.
    [[nodiscard]] std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestro::archive
