// Reading a build folder into the tree a launcher installs from it.
#include "build_tree.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "text/unicode_text.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;

namespace {

// The generic form separates folders with "/" on every platform, which is how names are written in
// an archive and how the checks below split them.
std::string utf8_of(const fs::path& p) {
    std::u8string u = p.generic_u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, so a
// program with mode 0755 comes out as 0755, without the file type.
unsigned mode_of(const fs::directory_entry& entry) {
    std::error_code ec;
    auto perms = entry.status(ec).permissions();
    return static_cast<unsigned>(perms & fs::perms::all);
}

// What an archiver on macOS puts beside the folder; the launcher ignores it when it lifts the folder.
bool is_archiver_litter(const std::string& top_name) { return top_name == "__MACOSX" || top_name == ".DS_Store"; }

// "KestroOrdune/jars/a.jar" gives "KestroOrdune". A name without a slash is returned whole,
// because substr stops at the end of the string.
std::string top_name_of(const std::string& name) { return name.substr(0, name.find('/')); }

// Turns the folder into a flat list with names relative to it. One unsuitable entry fails the
// whole build instead of being left out, so a release never silently lacks something the folder
// held.
[[nodiscard]] std::expected<std::vector<ZipSource>, std::string> collect(const fs::path& build) {
    std::vector<ZipSource> entries;
    std::error_code ec;
    fs::recursive_directory_iterator it(build, ec), end;
    if (ec) return std::unexpected(fmt::format("cannot read build folder {}: {}", build.string(), ec.message()));
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format("cannot read build folder {}: {}", build.string(), ec.message()));
        const fs::directory_entry& entry = *it;
        std::string name = utf8_of(entry.path().lexically_relative(build));
        if (!is_valid_utf8(name)) {
            return std::unexpected(fmt::format("{} has a name that is not valid UTF-8", entry.path().string()));
        }
        // Asks about the entry itself without following it: a plain status would report a link as
        // the file or folder it points to, and the refusal below would never apply.
        auto status = entry.symlink_status(ec);
        if (ec) return std::unexpected(fmt::format("cannot read {}: {}", entry.path().string(), ec.message()));
        ZipSource source;
        source.name = name;
        source.mode = mode_of(entry);
        source.mtime = mtime_of(entry);
        if (fs::is_symlink(status)) {
            // An archive link could point anywhere on the user's machine once unpacked.
            return std::unexpected(fmt::format("{} is a symbolic link; a release holds only files and folders", name));
        } else if (fs::is_directory(status)) {
            // A folder is known from here on by its trailing slash and its empty file path; the
            // later checks and the final count rely on both.
            source.name += "/";
        } else if (fs::is_regular_file(status)) {
            source.file = entry.path();
        } else {
            return std::unexpected(fmt::format("{} is neither a file nor a folder", name));
        }
        entries.push_back(std::move(source));
    }
    if (entries.empty()) return std::unexpected(fmt::format("build folder {} is empty", build.string()));
    // Directory iteration has no fixed order, so sorting gives the same list for the same names.
    // It also puts a folder before its contents ("jars/" before "jars/a.jar"), which
    // lone_top_folder depends on.
    std::sort(entries.begin(), entries.end(), [](const ZipSource& a, const ZipSource& b) { return a.name < b.name; });
    return entries;
}

// The name of the lone top folder a launcher lifts, or nothing.
std::string lone_top_folder(const std::vector<ZipSource>& entries) {
    std::string lone;
    for (const auto& e : entries) {
        std::string top = top_name_of(e.name);
        if (is_archiver_litter(top) || top == lone) continue;
        // Reached only when a new top name appears. A second one, or a first one that is a file,
        // means there is no folder to lift: "App/", "App/a.txt", "README" sets "App", passes over
        // its content, then returns nothing at "README".
        if (!lone.empty() || e.name != top + "/") return "";
        lone = top;
    }
    return lone;
}

// Launchers refuse a manifest that names one path twice when letters are folded
// (and Windows cannot hold both): folded by the launcher's own rule.
[[nodiscard]] std::expected<void, std::string> check_case_collisions(const std::vector<ZipSource>& entries) {
    std::map<std::string, std::string> seen;
    std::vector<std::string> clashes;
    for (const auto& e : entries) {
        // Without its slash a folder can clash with a file: "Jars/" and "jars" cannot stand side
        // by side either.
        std::string name = e.name.ends_with('/') ? e.name.substr(0, e.name.size() - 1) : e.name;
        // The first spelling stays in the map and each later one is reported against it, so three
        // spellings of one name give two pairs in the message.
        auto [it, inserted] = seen.emplace(text::fold_file_name(name), name);
        if (!inserted) clashes.push_back(fmt::format("\"{}\" and \"{}\"", it->second, name));
    }
    if (clashes.empty()) return {};
    return std::unexpected(fmt::format(
        "the build has names that differ only in letter case: {}. Windows cannot hold both, and launchers refuse "
        "such a manifest; rename or remove one of each pair in the build",
        fmt::join(clashes, ", ")));
}

[[nodiscard]] std::expected<void, std::string> check_programs(const std::vector<ZipSource>& entries,
                                                              const std::string& lifted) {
    std::vector<std::string> missing;
    for (const char* program : {kApplicationExecutable, kImageJExecutable}) {
        // The name must match exactly and have no folder before it, which is why this runs on the
        // names left after lifting. The entry must also have a file behind it.
        bool found = std::any_of(entries.begin(), entries.end(),
                                 [&](const ZipSource& e) { return e.name == program && !e.file.empty(); });
        if (!found) missing.push_back(program);
    }
    if (missing.empty()) return {};
    std::string where = lifted.empty() ? "at its top" : fmt::format("in its lone folder {}", lifted);
    return std::unexpected(
        fmt::format("the build has no {} {}: every launcher would refuse to install it. Pass the folder that holds "
                    "{} and {} as --build",
                    fmt::join(missing, " and no "), where, kApplicationExecutable, kImageJExecutable));
}

}  // namespace

// Checks the byte structure: the lead byte gives the length of a sequence, and each byte after it
// must have the form 10xxxxxx. "中" is E4 B8 AD: E4 announces three bytes, and B8 and AD both fit.
// A stray continuation byte gives length 0 and a sequence cut off by the end of the string is
// refused; an empty string passes.
bool is_valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// The file clock may count from an epoch of its own, so the time is converted to the system clock
// before it is cut to whole Unix seconds. A time that cannot be read becomes 0 and does not stop
// the build.
std::int64_t mtime_of(const fs::directory_entry& entry) {
    std::error_code ec;
    auto t = entry.last_write_time(ec);
    if (ec) return 0;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

std::expected<BuildTree, std::string> read_build(const fs::path& build) {
    auto found = collect(build);
    if (!found) return std::unexpected(found.error());
    BuildTree tree;
    // Copied before anything is moved out or renamed, so as_found keeps the full names, the lone
    // folder and any archiver litter.
    tree.as_found = *found;
    tree.lifted = lone_top_folder(*found);
    if (tree.lifted.empty()) {
        tree.entries = std::move(*found);
    } else {
        const std::string prefix = tree.lifted + "/";
        for (auto& e : *found) {
            // Drops the lone folder's own entry and whatever lies beside it, which can only be
            // archiver litter or lone_top_folder would have returned nothing.
            // "KestroOrdune/jars/a.jar" then becomes "jars/a.jar".
            if (!e.name.starts_with(prefix) || e.name == prefix) continue;
            e.name.erase(0, prefix.size());
            tree.entries.push_back(std::move(e));
        }
        if (tree.entries.empty()) {
            return std::unexpected(
                fmt::format("build folder {} holds only the empty folder {}", build.string(), tree.lifted));
        }
    }
    // Both checks look at the lifted names, since those are the paths a launcher will install.
    if (auto ok = check_case_collisions(tree.entries); !ok) return std::unexpected(ok.error());
    if (auto ok = check_programs(tree.entries, tree.lifted); !ok) return std::unexpected(ok.error());
    for (const auto& e : tree.entries) {
        // Folders have no file path and count neither towards the bytes nor towards the number of
        // files.
        if (e.file.empty()) continue;
        std::error_code ec;
        tree.bytes += fs::file_size(e.file, ec);
        ++tree.files;
    }
    return tree;
}

}  // namespace kestro::release_tool
