// The Windows test lane has no libzstd: every store file is refused, so an
// update by manifest there falls back to the archive (patches and the
// compressed manifest to the store files and the plain manifest).
#include "install/store_content.hpp"

namespace kestro::install {

std::expected<void, std::string> unpack_store_content(const std::filesystem::path&, const std::filesystem::path&,
                                                      std::uint64_t, const std::string&) {
    return std::unexpected(std::string("Zstandard is not available in this build"));
}

std::expected<void, std::string> apply_store_patch(const std::filesystem::path&, const std::filesystem::path&,
                                                   const std::string&, const std::filesystem::path&, std::uint64_t,
                                                   const std::string&) {
    return std::unexpected(std::string("Zstandard is not available in this build"));
}

std::expected<std::string, std::string> unpack_manifest(const std::filesystem::path&, std::uint64_t) {
    return std::unexpected(std::string("Zstandard is not available in this build"));
}

}  // namespace kestro::install
