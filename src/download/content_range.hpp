// Reading the Content-Range of a 206 answer to a "Range: bytes=N-" request.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro::download {

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;              // inclusive
    std::optional<std::uint64_t> total;  // none for "*"
};

// "bytes 100-999/1000" or "bytes 100-999/*"; none for anything else, including
// a range that ends before it starts or at or past its total.
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace kestro::download
