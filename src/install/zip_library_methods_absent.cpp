// The ZIP methods that need bzip2, liblzma or libzstd, in a build that has none of
// them (the Windows test lane): refused with the method's name.
#include "install/zip_decoder.hpp"

namespace kestro::install {

std::expected<std::unique_ptr<Decoder>, std::string> make_library_decoder(const ZipEntryInfo& e, RangeInput) {
    const char* name = e.method == 12 ? "bzip2" : e.method == 14 ? "LZMA" : e.method == 93 ? "Zstandard" : "XZ";
    return std::unexpected(fmt::format("compression method {} ({}) is not supported in this build", e.method, name));
}

}  // namespace kestro::install
