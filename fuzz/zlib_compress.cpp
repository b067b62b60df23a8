// zlib compression for the checks.
#include "zlib_compress.hpp"

#include <zlib.h>

namespace kestro::fuzz {

std::string zlib_compress(std::string_view data, int level, int window_bits, int strategy) {
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, strategy);
    // The bound plus room for a gzip header and trailer.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace kestro::fuzz
