// tar.gz in a build without libarchive (the Windows test lane): refused.
#include "install/extract.hpp"

namespace kestro::install {

std::expected<void, std::string> extract_tar_gz(const std::filesystem::path&, const std::filesystem::path&) {
    return std::unexpected(std::string("tar.gz archives are not supported in this build"));
}

}  // namespace kestro::install
