// Removing what the download folder holds: only regular files reached without
// a link, and nothing at all when the folder itself is not a real one.
#include "install/stale_downloads.hpp"

#include <functional>

#include "install/fetch_archive.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace kestro::install {

namespace fs = std::filesystem;

namespace {

std::string file_name(const fs::path& path) { return platform::path_text(path.filename()); }

// The archive, its record and the manifest file of `version`, by name.
struct NamesOf {
    std::string archive, record, manifest;
};

NamesOf names_of(const fs::path& downloads_dir, const std::string& version) {
    fs::path archive = archive_path_for(downloads_dir, version);
    fs::path record = archive;
    record += ".resume";
    fs::path manifest = archive;
    manifest.replace_extension(".manifest.json");
    return {file_name(archive), file_name(record), file_name(manifest)};
}

// Removes the store folder when asked, and each regular file whose name `doomed` picks.
void remove_where(const fs::path& downloads_dir, bool with_store,
                  const std::function<bool(const std::string&)>& doomed) {
    // Through a link the files would be someone else's.
    if (!platform::is_real_directory(downloads_dir)) return;
    auto entries = platform::list_directory(downloads_dir);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (entry.is_directory || entry.is_symlink) {
            if (with_store && entry.name == "store") (void)platform::remove_tree(entry.path);  // best effort
            continue;
        }
        if (!doomed(entry.name)) continue;
        // Reached from the data folder, so a link swapped in for the folder is refused too.
        (void)platform::remove_regular_file_below(downloads_dir.parent_path(),
                                                  downloads_dir.filename() / entry.path.filename());
    }
}

}  // namespace

void remove_other_downloads(const fs::path& downloads_dir, const std::string& version) {
    const NamesOf kept = names_of(downloads_dir, version);
    remove_where(downloads_dir, false,
                 [&](const std::string& name) { return name != kept.archive && name != kept.record; });
}

void remove_all_downloads(const fs::path& downloads_dir) {
    remove_where(downloads_dir, true, [](const std::string&) { return true; });
}

void remove_downloads_of(const fs::path& downloads_dir, const std::string& version) {
    const NamesOf names = names_of(downloads_dir, version);
    // The record's name also begins the temporary file of a record write that was cut short.
    remove_where(downloads_dir, false, [&](const std::string& name) {
        return name == names.archive || name == names.manifest || name.starts_with(names.record);
    });
}

}  // namespace kestro::install
