// The disk space check before a download or an extraction.
#include "download/disk_space.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "text/byte_size.hpp"

namespace kestro::download {

std::expected<void, std::string> check_disk_space(const std::filesystem::path& path, std::uint64_t needed) {
    auto free = platform::free_disk_space(path);
    // Free space that can't be determined counts as enough, so only a known shortage fails. An
    // exact fit passes: with 1000 bytes needed, 1000 free succeeds and 999 gives the error.
    if (!free || *free >= needed) return {};
    return std::unexpected(fmt::format("Not enough disk space: {} needed, {} free on {}", text::format_bytes(needed),
                                       text::format_bytes(*free), platform::path_text(path)));
}

}  // namespace kestro::download
