// Decoding and checking a build manifest.
#include "install/build_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "text/ascii_case.hpp"
#include "text/strict_json.hpp"
#include "text/unicode_text.hpp"

namespace kestro::install {

namespace {

using nlohmann::json;

// Both letter cases pass here, so decode_file lowercases a digest before it stores it.
bool is_hex_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// A path that stays inside the tree on every system the launcher runs on.
bool is_plain_relative_path(const std::string& path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        // substr takes npos as "to the end", so the last component needs no case of its own. A
        // leading, doubled or trailing slash shows up as an empty part: "a/" gives "a", then start
        // is 2, the length of the path, and the part there is empty, so the path is refused.
        std::string_view part = std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            // Where char is signed, the bytes of a non-ASCII UTF-8 name are negative and would
            // count as below 0x20 without the cast. A backslash separates folders on Windows and a
            // colon follows a drive letter there, so neither may appear on any system.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
        }
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// The bare unexpected converts to whichever expected type the caller returns, so all decoders here
// share it.
std::unexpected<std::string> bad(const std::string& where, std::string_view what) {
    return std::unexpected(fmt::format("{}: {}", where, what));
}

// Requires the JSON value to be held as an unsigned integer, so -1, 1.5 or "1" is refused instead
// of being converted by get.
[[nodiscard]] std::expected<std::uint64_t, std::string> unsigned_of(const json& object, const char* key,
                                                                    const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) {
        return bad(fmt::format("{}.{}", where, key), "expected a whole number of 0 or more");
    }
    return it->get<std::uint64_t>();
}

// Stops at the first fault and names it by its position, as in "files[3].patches[0].base: ...".
// The form of the path is not judged here, because check_paths needs all entries together for
// that.
[[nodiscard]] std::expected<ManifestFile, std::string> decode_file(const json& value, const std::string& where) {
    if (!value.is_object()) return bad(where, "expected an object");
    ManifestFile file;
    auto path = value.find("path");
    if (path == value.end() || !path->is_string()) return bad(where + ".path", "expected a string");
    file.path = path->get<std::string>();
    auto size = unsigned_of(value, "size", where);
    if (!size) return std::unexpected(size.error());
    file.size = *size;
    auto stored = unsigned_of(value, "storedSize", where);
    if (!stored) return std::unexpected(stored.error());
    file.stored_size = *stored;
    auto digest = value.find("sha256");
    if (digest == value.end() || !digest->is_string() || !is_hex_digest(digest->get<std::string>())) {
        return bad(where + ".sha256", "expected 64 hexadecimal digits");
    }
    // One spelling per digest: fetch_delta keys its downloads by this text and compares it with
    // ==, so "AB..." and "ab..." must not count as two contents.
    file.sha256 = text::ascii_lowercase(digest->get<std::string>());
    // An absent key leaves the file not executable, while a key that is present with null or a
    // number is an error.
    if (auto exec = value.find("executable"); exec != value.end()) {
        if (!exec->is_boolean()) return bad(where + ".executable", "expected true or false");
        file.executable = exec->get<bool>();
    }
    // Patches may be left out, but a malformed one refuses the whole manifest rather than being
    // skipped.
    if (auto patches = value.find("patches"); patches != value.end()) {
        if (!patches->is_array()) return bad(where + ".patches", "expected an array");
        for (std::size_t i = 0; i < patches->size(); ++i) {
            const json& p = (*patches)[i];
            const std::string at = fmt::format("{}.patches[{}]", where, i);
            if (!p.is_object()) return bad(at, "expected an object");
            auto base = p.find("base");
            if (base == p.end() || !base->is_string() || !is_hex_digest(base->get<std::string>())) {
                return bad(at + ".base", "expected 64 hexadecimal digits");
            }
            // The length of the patch itself, not of the file it produces; choose_patch weighs it
            // against stored_size.
            auto size = unsigned_of(p, "size", at);
            if (!size) return std::unexpected(size.error());
            file.patches.push_back({text::ascii_lowercase(base->get<std::string>()), *size});
        }
    }
    return file;
}

// Each path once, no file inside a file; folders a file lies in count as folders.
[[nodiscard]] std::expected<void, std::string> check_paths(const BuildManifest& manifest) {
    enum class Kind { File, Directory };
    // By the key Windows compares names by: the tree is laid out for it.
    std::map<std::string, Kind> seen;
    auto add = [&](const std::string& path, Kind kind) -> std::expected<void, std::string> {
        if (!is_plain_relative_path(path)) return bad(fmt::format("\"{}\"", path), "not a plain relative path");
        // emplace leaves an existing entry untouched, so on a clash it->second is the kind that
        // was added first.
        auto [it, inserted] = seen.emplace(text::fold_file_name(path), kind);
        // Only a folder met again as a folder passes: directories "Data" and "data" are accepted
        // as one, but a file "data" beside either is refused.
        if (!inserted && (kind == Kind::File || it->second == Kind::File)) {
            return bad(fmt::format("\"{}\"", path), "named twice");
        }
        return {};
    };
    for (const auto& dir : manifest.directories) {
        if (auto ok = add(dir, Kind::Directory); !ok) return ok;
    }
    for (const auto& file : manifest.files) {
        if (auto ok = add(file.path, Kind::File); !ok) return ok;
    }
    // Neither a file nor a listed folder lies inside a file: the tree could not hold both.
    auto outside_files = [&](const std::string& path) -> std::expected<void, std::string> {
        std::string key = text::fold_file_name(path);
        // Looks up each proper parent: for "a/b/c" these are "a" and "a/b". The full path is never
        // looked up, so a file does not find itself, and a parent that is not listed is fine.
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
            auto parent = seen.find(key.substr(0, slash));
            if (parent != seen.end() && parent->second == Kind::File) {
                return bad(fmt::format("\"{}\"", path), "lies inside a file");
            }
        }
        return {};
    };
    // Runs only once seen is complete, since "a/b" may be listed before the file "a" that
    // conflicts with it.
    for (const auto& dir : manifest.directories) {
        if (auto ok = outside_files(dir); !ok) return ok;
    }
    for (const auto& file : manifest.files) {
        if (auto ok = outside_files(file.path); !ok) return ok;
    }
    return {};
}

}  // namespace

// Going through char8_t makes the bytes read as UTF-8; a path built from plain char would use the
// native narrow encoding on Windows. Joining an absolute path would discard root, so the path
// should be one that parse_build_manifest accepted. An empty root gives the relative path alone,
// which link_installed relies on.
std::filesystem::path tree_path(const std::filesystem::path& root, const std::string& path) {
    return root / std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}

// Checks the shape of each entry first and the paths as a whole last, so a caller never gets a
// manifest whose paths leave the tree or collide. Empty arrays are accepted, and the version is
// not compared with anything here; fetch_manifest does that.
std::expected<BuildManifest, std::string> parse_build_manifest(std::string_view text) {
    auto document = text::parse_strict_json(text);
    if (!document) return std::unexpected(document.error());
    const json& root = *document;
    if (!root.is_object()) return bad("manifest", "expected an object");
    auto format = root.find("format");
    // The type test comes before get, so a string or 1.0 is reported as a wrong format instead of
    // being converted.
    if (format == root.end() || !format->is_number_unsigned() || format->get<std::uint64_t>() != 1) {
        return bad("format", "expected 1");
    }
    BuildManifest manifest;
    auto version = root.find("version");
    if (version == root.end() || !version->is_string()) return bad("version", "expected a string");
    manifest.version = version->get<std::string>();
    auto directories = root.find("directories");
    if (directories == root.end() || !directories->is_array()) return bad("directories", "expected an array");
    for (std::size_t i = 0; i < directories->size(); ++i) {
        const json& d = (*directories)[i];
        if (!d.is_string()) return bad(fmt::format("directories[{}]", i), "expected a string");
        manifest.directories.push_back(d.get<std::string>());
    }
    auto files = root.find("files");
    if (files == root.end() || !files->is_array()) return bad("files", "expected an array");
    for (std::size_t i = 0; i < files->size(); ++i) {
        auto file = decode_file((*files)[i], fmt::format("files[{}]", i));
        if (!file) return std::unexpected(file.error());
        // Order is kept: fetch_delta and assemble_delta match files with their sources by index.
        manifest.files.push_back(std::move(*file));
    }
    if (auto ok = check_paths(manifest); !ok) return std::unexpected(ok.error());
    return manifest;
}

}  // namespace kestro::install
