// Scratch directories and the containment oracle of the extraction checks.
#include "scratch.hpp"

#include <atomic>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace kestro::fuzz {

namespace fs = std::filesystem;

namespace {
// Creates and removes the directory tree an extraction runs in, and answers what changed around
// it. The constructor nests the destination below these folders, and outside_destination accepts
// the same folders as known, so both must use this one list. state_of serves before-and-after
// comparisons, while resolve_inside works on entry names alone and never touches the disk.
constexpr const char* kNesting[] = {"n1", "n2", "n3", "n4"};
}

Scratch::Scratch() {
    static std::atomic<unsigned> counter{0};
    static const auto seed = std::random_device{}();
    fs::path base = fs::temp_directory_path();
    for (;;) {
        root_ = base / fmt::format("kestro-fuzz-{:x}-{}", seed, counter++);
        std::error_code ec;
        // create_directory returns false for a name already taken, so the loop moves to the next
        // counter value and never adopts an existing folder.
        if (fs::create_directory(root_, ec)) break;
    }
    dest_ = root_;
    for (const char* n : kNesting) dest_ /= n;
    dest_ /= "dest";
    // dest exists before the extraction, so that creating it changes nothing the checks watch.
    fs::create_directories(dest_);
}

Scratch::~Scratch() {
    // remove_all cannot empty folders the owner may not enter, so access is restored first.
    open_up();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void Scratch::open_up() const {
    std::error_code ec;
    // Opened before it is entered, so one pass reaches every level.
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Changing permissions follows links, so links are skipped to leave their targets alone.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        ec.clear();
    }
}

bool Scratch::write_input(std::span<const std::uint8_t> bytes) const {
    std::ofstream out(input(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::optional<fs::path> Scratch::outside_destination() const {
    std::vector<fs::path> allowed{input()};
    fs::path p = root_;
    for (const char* n : kNesting) allowed.push_back(p /= n);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path() == dest_) {
            // Keeps the walk out of dest, whose contents would otherwise be reported as unknown
            // paths.
            it.disable_recursion_pending();
            continue;
        }
        bool known = false;
        for (const auto& a : allowed) known = known || it->path() == a;
        if (!known) return it->path();
    }
    return std::nullopt;
}

PathState state_of(const fs::path& path) {
    PathState s;
    std::error_code ec;
    // Looks at a link itself, so a dangling one counts as existing. A missing path returns the
    // default state, and two such states compare equal.
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return s;
    s.exists = true;
    if (fs::is_regular_file(status)) s.size = fs::file_size(path, ec);
    s.modified = fs::last_write_time(path, ec);
    return s;
}

std::optional<fs::path> resolve_inside(std::string_view name, std::vector<fs::path>* dirs) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return std::nullopt;
    // Setting bit 0x20 folds upper case to lower, so "C:x" and "c:x" are both refused.
    if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z')) return std::nullopt;
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    // Runs one step past the end so that the last part, which has no separator after it, is
    // handled too.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
        std::string_view part = name.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // In "a/../../b" the first ".." removes "a" and the second finds nothing left, so the
            // name is refused, even though folders already added to dirs stay there.
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
        } else {
            kept.push_back(part);
        }
        if (dirs) {
            fs::path d;
            for (auto k : kept) d /= fs::path(std::string(k));
            dirs->push_back(d);
        }
    }
    // A name with no parts left, such as "." or "a/..", gives an empty path, meaning the start
    // folder itself, and not a refusal.
    fs::path out;
    for (auto part : kept) out /= fs::path(std::string(part));
    return out;
}

}  // namespace kestro::fuzz
