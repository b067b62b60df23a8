// Reading and writing the record of an installed build's files.
#include "install/installed_files.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/files.hpp"
#include "state/paths.hpp"
#include "text/strict_json.hpp"

namespace kestro::install {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A larger record counts as unreadable, so read_installed_files returns an empty map and the
// buffer below never grows past 64 MiB (67,108,864 bytes).
constexpr std::uint64_t kMaxRecordSize = 64 * 1024 * 1024;

std::optional<std::string> read_small_file(const fs::path& path) {
    auto file = platform::open_for_reading(path);
    if (!file || file->size() > kMaxRecordSize) return std::nullopt;
    std::string text(static_cast<std::size_t>(file->size()), '\0');
    auto n = file->read_at(0, text.data(), text.size());
    // The size was taken before the read, so a file cut short in between gives fewer bytes; half a
    // record is refused here rather than parsed.
    if (!n || *n != text.size()) return std::nullopt;
    return text;
}

}  // namespace

fs::path installed_files_path(const fs::path& data_dir) {
    return state::instance_dir(data_dir).parent_path() / "snapshot-files.json";
}

std::optional<std::int64_t> modification_stamp(const fs::path& file) {
    std::error_code ec;
    auto time = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    // The epoch and tick length of the file clock depend on the standard library, so the number
    // means nothing as a date and is only good for comparing with another stamp from this
    // function.
    return static_cast<std::int64_t>(time.time_since_epoch().count());
}

InstalledFiles read_installed_files(const fs::path& record) {
    InstalledFiles files;
    auto text = read_small_file(record);
    if (!text) return files;
    auto document = text::parse_strict_json(*text);
    // contains() comes before [] because indexing a missing key of a non-const json object would
    // insert a null. "format" and "version" are written to the record but not looked at here.
    if (!document || !document->is_object() || !document->contains("files") || !(*document)["files"].is_array()) {
        return files;
    }
    for (const json& f : (*document)["files"]) {
        // A size must be unsigned, so -1 fails the whole record, while "modified" may be negative.
        // The keys are tested first since [] on a const json object must not be given a missing
        // key.
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("size") ||
            !f["size"].is_number_unsigned() || !f.contains("modified") || !f["modified"].is_number_integer() ||
            !f.contains("sha256") || !f["sha256"].is_string()) {
            return {};  // a record that is not whole vouches for nothing
        }
        // When a path appears twice, the later entry replaces the earlier one.
        files[f["path"].get<std::string>()] = RecordedFile{
            f["size"].get<std::uint64_t>(), f["modified"].get<std::int64_t>(), f["sha256"].get<std::string>()};
    }
    return files;
}

std::expected<void, std::string> record_installed_files(const fs::path& record, const fs::path& instance,
                                                        const BuildManifest& manifest) {
    json files = json::array();
    for (const auto& file : manifest.files) {
        // Only the stamp comes from the disk; size and digest are copied from the manifest
        // unchecked. Call this once the tree in `instance` is known to match the manifest, or the
        // record would vouch for other content.
        auto stamp = modification_stamp(tree_path(instance, file.path));
        if (!stamp) continue;  // unrecorded: hashed next time
        files.push_back({{"path", file.path}, {"size", file.size}, {"modified", *stamp}, {"sha256", file.sha256}});
    }
    json document = {{"format", 1}, {"version", manifest.version}, {"files", std::move(files)}};
    return platform::write_file_atomically(record, document.dump() + "\n");
}

}  // namespace kestro::install
