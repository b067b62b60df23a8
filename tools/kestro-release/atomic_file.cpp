// Reading release files whole, and replacing them through a partial sibling and one rename.
#include "atomic_file.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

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

// Same folder as the target, because a rename cannot cross filesystems: notes.txt in process 4711
// gives .notes.txt.partial-4711.
fs::path partial_name(const fs::path& target) {
    return target.parent_path() / fmt::format(".{}.partial-{}", target.filename().string(), ::getpid());
}

std::expected<void, std::string> commit(const fs::path& partial, const fs::path& target) {
    std::error_code ec;
    fs::rename(partial, target, ec);
    if (ec) {
        fs::remove(partial, ec);
        return std::unexpected(fmt::format("cannot move {} into place: {}", target.string(), ec.message()));
    }
    return {};
}

std::expected<void, std::string> write_text(const fs::path& target, const std::string& content) {
    fs::path partial = partial_name(target);
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << content;
        // Flushed before the check, so that a full disk shows here and not in the destructor,
        // which reports nothing.
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(partial, ec);
            return std::unexpected(fmt::format("cannot write {}", target.string()));
        }
    }
    return commit(partial, target);
}

}  // namespace kestro::release_tool
