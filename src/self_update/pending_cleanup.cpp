// Start-up clean-up of a launcher update that an earlier run staged and nobody consumed.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "download/checksum.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "self_update/parent.hpp"
#include "self_update/self_update.hpp"
#include "state/context.hpp"
#include "state/paths.hpp"

namespace kestro::self_update {

namespace {

namespace fs = std::filesystem;

// "kestro-launcher-update-{version}-{pid}", the name staging_dir_for gives.
bool is_staging_dir_name(const std::string& name) {
    if (!name.starts_with(STAGING_PREFIX)) return false;
    const std::string rest = name.substr(std::string(STAGING_PREFIX).size());
    const auto dash = rest.rfind('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size()) return false;
    return std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(dash) + 1, rest.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The staged path relative to `temp` when it names something inside one of our
// staging directories there (not the directory itself); none otherwise.
std::optional<fs::path> relative_to_staging(const fs::path& staged, const fs::path& temp) {
    auto at = staged.begin();
    for (const auto& part : temp) {
        if (part.empty()) continue;  // a trailing separator
        if (at == staged.end() || *at != part) return std::nullopt;
        ++at;
    }
    if (at == staged.end() || !is_staging_dir_name(platform::path_text(*at))) return std::nullopt;
    fs::path relative;
    for (; at != staged.end(); ++at) relative /= *at;
    if (std::distance(relative.begin(), relative.end()) < 2) return std::nullopt;
    return relative;
}

}  // namespace

void clear_pending_launcher_update(const state::Context& context, state::Config& config) {
    if (auto record = std::exchange(config.pending_launcher_update, std::nullopt)) {
        // The path comes from the settings file, which anyone who can write it may
        // point anywhere: only a regular file inside one of this launcher's staging
        // directories, reached without a link, is ever deleted, and nothing outside
        // them is even read.
        const fs::path& temp = context.temp_dir;
        if (auto relative = relative_to_staging(record->staged_path, temp)) {
            if (!download::verify_sha256(record->staged_path, record->sha256)) {
                // What stays is removed with its staging directory after 24 hours.
                (void)platform::remove_regular_file_below(temp, *relative);
            }
        }
    }
    (void)state::save_config_to(
        config, state::settings_path(context.data_dir));  // the record is cleared again at the next start
}

}  // namespace kestro::self_update
