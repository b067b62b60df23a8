// The resume record as a small JSON object: {"url": ..., "validator": ..., "total": ...}.
#include "download/resume_record.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "platform/files.hpp"

namespace kestro::download {

namespace {
constexpr std::uintmax_t kRecordLimit = 64 * 1024;  // a record is a few hundred bytes
}

std::filesystem::path resume_record_path(const std::filesystem::path& destination) {
    std::filesystem::path path = destination;
    path += ".resume";
    return path;
}

std::optional<ResumeRecord> read_resume_record(const std::filesystem::path& destination) {
    auto file = platform::open_for_reading(resume_record_path(destination));
    if (!file || file->size() > kRecordLimit) return std::nullopt;
    std::string text(static_cast<std::size_t>(file->size()), '\0');
    auto n = file->read_at(0, text.data(), text.size());
    if (!n || *n != text.size()) return std::nullopt;
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto url = json.find("url");
    auto validator = json.find("validator");
    auto total = json.find("total");
    if (url == json.end() || !url->is_string() || validator == json.end() || !validator->is_string() ||
        total == json.end() || !total->is_number_unsigned()) {
        return std::nullopt;
    }
    return ResumeRecord{url->get<std::string>(), validator->get<std::string>(), total->get<std::uint64_t>()};
}

bool write_resume_record(const std::filesystem::path& destination, const ResumeRecord& record) {
    nlohmann::json json = {{"url", record.url}, {"validator", record.validator}, {"total", record.total}};
    // Replacement characters instead of an exception for a header that is not UTF-8.
    std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return platform::write_file_atomically(resume_record_path(destination), text).has_value();
}

void discard_partial_download(const std::filesystem::path& destination) {
    // Only files: a destination that names a device (/dev/full, say) is not ours to remove.
    for (const auto& path : {resume_record_path(destination), destination}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) && !ec) {
            (void)platform::remove_file(path);  // the next attempt replaces it
        }
    }
}

}  // namespace kestro::download
