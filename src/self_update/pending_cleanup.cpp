// Start-up clean-up of a launcher update that an earlier run staged and nobody consumed.
#include <filesystem>
#include <utility>

#include "download/checksum.hpp"
#include "self_update/self_update.hpp"

namespace kestro::self_update {

void clear_pending_launcher_update(state::Config& config) {
    namespace fs = std::filesystem;
    if (auto record = std::exchange(config.pending_launcher_update, std::nullopt)) {
        std::error_code ec;
        fs::file_status status = fs::status(record->staged_path, ec);
        bool keep = false;
        if (!ec && fs::is_regular_file(status)) {
            keep = download::verify_sha256(record->staged_path, record->sha256).has_value();
        } else if (!ec && fs::is_directory(status)) {
            keep = true;
        }
        if (!keep) {
            fs::remove(record->staged_path, ec);
            fs::remove_all(record->staged_path, ec);
        }
    }
    (void)state::save_config(config);
}

}  // namespace kestro::self_update
