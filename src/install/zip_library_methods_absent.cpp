// The ZIP methods that need bzip2, liblzma or libzstd, in a build that has none of
// them (the Windows test lane): refused with the method's name.
#include <fmt/format.h>

#include "install/zip_library_decoders.hpp"

namespace kestro::install {

std::expected<std::unique_ptr<ZipDecoder>, std::string> make_library_decoder(std::uint16_t method, std::uint64_t,
                                                                             RangeInput) {
    const char* name = method == 12 ? "bzip2" : method == 14 ? "LZMA" : method == 93 ? "Zstandard" : "XZ";
    return std::unexpected(fmt::format("compression method {} ({}) is not supported in this build", method, name));
}

}  // namespace kestro::install
