// The note of a hand-over to the self-update child, read back at the next start
// to tell an update that took from one that left the old launcher in place.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "self_update/self_update.hpp"
#include "state/paths.hpp"
#include "text/decimal.hpp"

namespace kestro::self_update {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kCooldownSeconds = 3600;
constexpr std::size_t kMaxNoteBytes = 64;

fs::path attempt_path(const fs::path& data_dir) { return data_dir / "launcher-update-attempt"; }

// "{version}" or "{version}\n{child pid}"; nothing when there is no note.
struct Note {
    std::string version;
    std::optional<std::uint32_t> child;
};

std::optional<Note> read_note(const fs::path& data_dir) {
    fs::path path = attempt_path(data_dir);
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    Note note;
    if (auto file = platform::open_for_reading(path)) {
        note.version.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), kMaxNoteBytes)));
        auto read = file->read_at(0, note.version.data(), note.version.size());
        note.version.resize(read ? *read : 0);
    }
    if (auto line = note.version.find('\n'); line != std::string::npos) {
        note.child = text::parse_u32_decimal(note.version.substr(line + 1));
        note.version.resize(line);
    }
    return note;
}

}  // namespace

void record_update_attempt(const fs::path& data_dir, std::string_view version, std::optional<std::uint32_t> child) {
    // Without the record the next start cannot tell a hand-over that did not take:
    // it costs the loop guard, never the update.
    (void)platform::create_directories(data_dir);
    std::string note(version);
    if (child) note += fmt::format("\n{}", *child);
    (void)platform::write_file_atomically(attempt_path(data_dir), note);
}

// A record that stays is read and removed by the next start: it costs at most an hour's cooldown.
void forget_update_attempt(const fs::path& data_dir) { (void)platform::remove_file(attempt_path(data_dir)); }

void settle_update_attempt(const fs::path& data_dir) {
    auto note = read_note(data_dir);
    if (note && note->child) record_update_attempt(data_dir, note->version);
}

bool check_update_attempt(const fs::path& data_dir, state::Config& config) {
    auto note = read_note(data_dir);
    if (!note) return false;
    // A child still at work (waiting for this launcher's lock, say) has not said
    // how the hand-over ends: judging it now would set a cooldown it may not deserve.
    if (note->child && platform::process_is_running(*note->child)) return false;
    forget_update_attempt(data_dir);
    auto wanted = domain::parse_launcher_version(note->version);
    auto running = domain::parse_launcher_version(domain::LAUNCHER_VERSION);
    if (!wanted || !running || *running >= *wanted) return false;
    // The hand-over did not take effect and no child said why (one that failed
    // set its own cooldown and removed the note): an artifact that holds an older
    // launcher, or a child that died. Every start would hand over again, so the
    // next try waits an hour.
    append_self_update_log(
        data_dir, fmt::format("parent: update to {} did not take effect (still {}); retry cooldown set", note->version,
                              domain::LAUNCHER_VERSION));
    config.launcher_update_retry_after = platform::unix_seconds_now() + kCooldownSeconds;
    (void)state::save_config_to(config,
                                state::settings_path(data_dir));  // without the cooldown the next start tries once more
    return true;
}

}  // namespace kestro::self_update
