// Build manifest: every path it accepts stays inside the tree on every system
// (plain, relative, each name once without regard to case, nothing below a
// file), an accepted manifest encodes back to the same manifest, and assembling
// its tree writes nothing outside the destination.
#include "checks.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "install/build_manifest.hpp"
#include "install/delta_update.hpp"
#include "scratch.hpp"

namespace kestro::fuzz {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::size_t kMaxAssembled = 48;  // entries: a larger tree costs time and finds nothing new

// The bytes of `text` as a JSON string, unchanged (also when they are not UTF-8),
// so that the parser sees exactly the names the input holds.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Records: kind (bit 0 a file, bit 1 executable), name length, name. Every file
// is empty, so that the tree can be assembled from one empty file.
std::string manifest_of_records(std::span<const std::uint8_t> in) {
    std::vector<std::string> dirs, files;
    std::size_t i = 0;
    while (i + 2 <= in.size() && dirs.size() + files.size() < 64) {
        unsigned kind = in[i], length = in[i + 1];
        i += 2;
        length = static_cast<unsigned>(std::min<std::size_t>(length, in.size() - i));
        std::string_view name(reinterpret_cast<const char*>(in.data() + i), length);
        i += length;
        if (kind & 1) {
            files.push_back(
                fmt::format(R"({{"path": {}, "size": 0, "sha256": "{}", "storedSize": 9, "executable": {}}})",
                            json_string(name), kEmptyDigest, (kind & 2) != 0));
        } else {
            dirs.push_back(json_string(name));
        }
    }
    return fmt::format(R"({{"format": 1, "version": "6.1.0", "directories": [{}], "files": [{}]}})",
                       fmt::join(dirs, ", "), fmt::join(files, ", "));
}

std::string folded(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The path rules, written out again: a name the manifest lets through must pass them.
std::optional<std::string> path_fault(const std::string& path) {
    if (path.empty()) return "is empty";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        std::string_view part = std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return "has an empty, \".\" or \"..\" part";
        for (char c : part) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == ':')
                return "has a control character, \"\\\" or \":\"";
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Resolved as Windows would and as this system does: the same path, inside the tree.
    auto inside = resolve_inside(path);
    const fs::path root = "/tree";
    fs::path joined = install::tree_path(root, path);
    if (!inside || fs::path(path).lexically_normal() != *inside) return "resolves elsewhere on Windows";
    fs::path rel = joined.lexically_normal().lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return "leads out of the tree";
    return std::nullopt;
}

std::optional<std::string> check_accepted(const install::BuildManifest& m) {
    enum class Kind { File, Directory };
    std::map<std::string, Kind> seen;
    auto add = [&](const std::string& path, Kind kind) -> std::optional<std::string> {
        if (auto fault = path_fault(path)) return fmt::format("accepted {:?}, which {}", path, *fault);
        auto [it, inserted] = seen.emplace(folded(path), kind);
        if (!inserted && (kind == Kind::File || it->second == Kind::File))
            return fmt::format("accepted {:?} twice (letters compared without regard to case)", path);
        return std::nullopt;
    };
    for (const auto& d : m.directories) {
        if (auto fault = add(d, Kind::Directory)) return fault;
    }
    for (const auto& f : m.files) {
        if (auto fault = add(f.path, Kind::File)) return fault;
        if (f.sha256.size() != 64 || f.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
            return fmt::format("accepted the digest {:?}, not 64 lower-case hexadecimal digits", f.sha256);
    }
    for (const auto& [path, kind] : seen) {
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            auto parent = seen.find(path.substr(0, slash));
            if (parent != seen.end() && parent->second == Kind::File)
                return fmt::format("accepted {:?} below the file {:?}", path, parent->first);
        }
    }

    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : m.files) {
        files.push_back({{"path", f.path},
                         {"size", f.size},
                         {"sha256", f.sha256},
                         {"executable", f.executable},
                         {"storedSize", f.stored_size}});
    }
    nlohmann::json encoded = {{"format", 1}, {"version", m.version}, {"directories", m.directories}, {"files", files}};
    std::string text;
    try {
        text = encoded.dump();
    } catch (const nlohmann::json::exception& e) {
        return fmt::format("an accepted manifest holds text that is not UTF-8: {}", e.what());
    }
    auto again = install::parse_build_manifest(text);
    if (!again) return fmt::format("the re-encoded manifest is refused: {}\n{}", again.error(), text);
    if (again->version != m.version || again->directories != m.directories || again->files != m.files)
        return fmt::format("the manifest changed in a re-encode:\n{}", text);
    return std::nullopt;
}

// The tree of an accepted manifest, every file copied from one empty file.
std::optional<std::string> check_assembly(const install::BuildManifest& m) {
    if (m.directories.size() + m.files.size() > kMaxAssembled) return std::nullopt;
    Scratch scratch;
    if (!scratch.write_input({})) return std::nullopt;
    install::FetchedDelta delta;
    delta.manifest = m;
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        install::FileSource source;
        source.path = scratch.input();
        delta.sources.push_back(source);
    }
    auto assembled = install::assemble_delta(delta, scratch.dest());
    scratch.open_up();
    if (auto out = scratch.outside_destination())
        return fmt::format("assembling wrote {} outside the destination", out->string());
    if (!assembled) return std::nullopt;
    for (const auto& f : m.files) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(install::tree_path(scratch.dest(), f.path), ec)))
            return fmt::format("the assembled tree lacks the file {:?}", f.path);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_manifest(std::span<const std::uint8_t> input) {
    if (input.empty()) return std::nullopt;
    auto rest = input.subspan(1);
    std::string text = input[0] % 2 == 0 ? std::string(reinterpret_cast<const char*>(rest.data()), rest.size())
                                         : manifest_of_records(rest);
    auto manifest = install::parse_build_manifest(text);
    if (!manifest) return std::nullopt;
    if (auto fault = check_accepted(*manifest)) return fault;
    return check_assembly(*manifest);
}

}  // namespace kestro::fuzz
