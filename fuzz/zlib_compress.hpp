// zlib compression for the checks that build archives around fuzzed data.
#pragma once

#include <string>
#include <string_view>

namespace kestro::fuzz {

// The whole of `data` compressed in one call. window_bits as for deflateInit2:
// -15 raw Deflate, 16 + 15 gzip.
std::string zlib_compress(std::string_view data, int level, int window_bits, int strategy);

}  // namespace kestro::fuzz
