// The Windows test lane has no libzstd: every store file is refused, so an
// update by manifest there falls back to the archive.
#include "install/store_content.hpp"

namespace kestro::install {

std::expected<void, std::string> unpack_store_content(const std::filesystem::path&, const std::filesystem::path&,
                                                      std::uint64_t, const std::string&) {
    return std::unexpected(std::string("Zstandard is not available in this build"));
}

}  // namespace kestro::install
