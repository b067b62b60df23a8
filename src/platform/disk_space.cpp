// The disk space check before a download or an extraction.
#include "platform/disk_space.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "text/byte_size.hpp"

namespace kestro::platform {

std::expected<void, std::string> check_disk_space(const std::filesystem::path& path, std::uint64_t needed) {
    auto free = free_disk_space(path);
    if (!free || *free >= needed) return {};
    return std::unexpected(fmt::format("Not enough disk space: {} needed, {} free on {}", text::format_bytes(needed),
                                       text::format_bytes(*free), path_text(path)));
}

}  // namespace kestro::platform
