// The small record kept beside a partial download, so a later attempt can ask
// for the rest instead of starting over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestro::download {

struct ResumeRecord {
    std::string url;          // where the partial bytes came from
    std::string validator;    // the server's ETag, else its Last-Modified; may be empty
    std::uint64_t total = 0;  // the whole length, 0 when the server did not say

    bool operator==(const ResumeRecord&) const = default;
};

// destination + ".resume"
std::filesystem::path resume_record_path(const std::filesystem::path& destination);

// None when missing or unreadable (either way: start over).
[[nodiscard]] std::optional<ResumeRecord> read_resume_record(const std::filesystem::path& destination);

// Written atomically; a failure only costs the chance to resume.
[[nodiscard]] bool write_resume_record(const std::filesystem::path& destination, const ResumeRecord& record);

// Removes the partial file and its record when they are regular files; missing ones are fine.
void discard_partial_download(const std::filesystem::path& destination);

}  // namespace kestro::download
