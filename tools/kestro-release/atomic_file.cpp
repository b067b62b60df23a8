// Reading release files whole, and replacing them through a partial file, synced, and one rename.
#include "atomic_file.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/files.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;

// Reads files whole and replaces them by writing a partial sibling and renaming it over the
// target. write_text does both steps, while a caller with its own writer takes partial_name and
// hands the result to commit. An empty file reads as an empty string, not as nothing.
std::optional<std::string> read_text(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in) return std::nullopt;
    return buffer.str();
}

namespace {

// One run writes one release folder: the staging folder is the run's, not a setting.
fs::path staging_dir;

}  // namespace

std::expected<void, std::string> stage_partials_in(const fs::path& release_dir) {
    fs::path dir = release_dir / kStagingDir;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot make the staging folder {}: {}", dir.string(), ec.message()));
    staging_dir = dir;
    return {};
}

void end_staging() {
    if (staging_dir.empty()) return;
    std::error_code ec;
    fs::remove_all(staging_dir, ec);
    staging_dir.clear();
}

fs::path partial_name(const fs::path& target) {
    static unsigned counter = 0;  // partials of one run never share a name
    std::string name = fmt::format(".{}.partial-{}-{}", target.filename().string(), ::getpid(), ++counter);
    if (!staging_dir.empty()) return staging_dir / name;
    return target.parent_path() / name;
}

std::expected<void, std::string> sync_folder(const fs::path& dir) {
    if (auto synced = platform::sync_directory(dir); !synced) {
        return std::unexpected(fmt::format("cannot sync the folder {}: {}", dir.string(), synced.error()));
    }
    return {};
}

std::expected<void, std::string> commit(const fs::path& partial, const fs::path& target, FolderSync sync) {
    // On the disk before the rename: after a crash the new name holds the whole
    // new content, never a file the rename got ahead of.
    auto file = platform::open_for_resume(partial);
    auto moved = file ? file->sync() : std::unexpected(file.error());
    if (moved) moved = file->close();
    if (moved) moved = platform::rename_replace(partial, target);
    if (!moved) {
        std::error_code ec;
        fs::remove(partial, ec);
        return std::unexpected(fmt::format("cannot move {} into place: {}", target.string(), moved.error()));
    }
    if (sync == FolderSync::now) return sync_folder(target.parent_path());
    return {};
}

std::expected<void, std::string> write_text(const fs::path& target, const std::string& content, FolderSync sync) {
    fs::path partial = partial_name(target);
    auto file = platform::create_file_no_follow(partial);
    auto written = file ? file->write_all(content.data(), content.size()) : std::unexpected(file.error());
    if (written) written = file->close();
    if (!written) {
        std::error_code ec;
        fs::remove(partial, ec);
        return std::unexpected(fmt::format("cannot write {}", target.string()));
    }
    return commit(partial, target, sync);
}

}  // namespace kestro::release_tool
