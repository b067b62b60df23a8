// Files of a release folder: read whole, and replaced in one rename so that a
// server reading the folder hands out the old file or the new one, never half of either.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestro::release_tool {

// The whole content of a regular file; nothing when it is missing or unreadable.
std::optional<std::string> read_text(const std::filesystem::path& file);

// The hidden folder at the top of a release folder where every file is written
// before it is renamed into place: a killed run (even by SIGKILL) leaves its
// partial files there, never in the served tree; serve refuses hidden paths and
// the next run that writes removes the folder.
inline constexpr const char* kStagingDir = ".staging";

// Makes partial_name() put partial files in `release_dir`/.staging (created, and
// emptied of an earlier run's leftovers). Until then they are hidden siblings.
[[nodiscard]] std::expected<void, std::string> stage_partials_in(const std::filesystem::path& release_dir);
// Removes the staging folder once the run has committed every file.
void end_staging();

// Where `target` is written before it is committed: in the staging folder, or a hidden sibling.
std::filesystem::path partial_name(const std::filesystem::path& target);

// Whether a commit syncs the target's folder itself (so that a crash cannot undo
// the rename), or its caller syncs the folder once after many commits into it,
// before anything that names those files is written.
enum class FolderSync { now, later };

// Syncs `partial` to the disk and renames it over `target`, then (FolderSync::now)
// syncs the target's folder; removes `partial` when the rename fails.
[[nodiscard]] std::expected<void, std::string> commit(const std::filesystem::path& partial,
                                                      const std::filesystem::path& target,
                                                      FolderSync sync = FolderSync::now);

// Writes `content` to a partial file, then commits it.
[[nodiscard]] std::expected<void, std::string> write_text(const std::filesystem::path& target,
                                                          const std::string& content,
                                                          FolderSync sync = FolderSync::now);

// Puts the renames into `dir` on the disk.
[[nodiscard]] std::expected<void, std::string> sync_folder(const std::filesystem::path& dir);

}  // namespace kestro::release_tool
