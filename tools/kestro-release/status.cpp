// Reading back what a release folder publishes.
#include "status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "atomic_file.hpp"
#include "build_tree.hpp"
#include "pack.hpp"
#include "signature/expiry.hpp"
#include "signing.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Reads a release folder back without changing it and renders the result as text or JSON.
// published_versions lists the archives in dir/files; release_status parses the channel answer,
// copies its fields into a ReleaseStatus and adds that list. status_text and status_json then work
// from the filled struct alone and touch no file. A missing or malformed answer ends in an error
// string, while an absent or mistyped sequence, expiry, rollout or launcher version just leaves
// the default.
std::vector<PublishedVersion> published_versions(const fs::path& dir) {
    std::vector<PublishedVersion> versions;
    std::error_code ec;
    constexpr std::string_view prefix = "KestroOrdune-", suffix = "-Win64.zip";
    // Errors land in ec instead of being thrown: without a dir/files folder the iterator starts at
    // the end and the list stays empty.
    for (fs::directory_iterator it(dir / "files", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || !it->is_regular_file(ec)) continue;
        // KestroOrdune-1.4.2-Win64.zip has 28 characters; less 13 of prefix and 10 of suffix, the
        // 5 of 1.4.2 remain.
        std::string version = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // Has to come before the version text is built into the manifest and record paths below.
        if (!is_safe_version_text(version)) continue;
        PublishedVersion v;
        v.version = version;
        v.published_at = mtime_of(*it);
        v.has_manifest = fs::exists(dir / fmt::format("files/KestroOrdune-{}.manifest.json", version), ec);
        v.has_record = fs::exists(dir / release_record_rel(version), ec);
        versions.push_back(std::move(v));
    }
    // Directory order is unspecified. Archives of the same second are ordered by version as plain
    // text, which puts 1.10.0 before 1.9.0.
    std::sort(versions.begin(), versions.end(), [](const PublishedVersion& a, const PublishedVersion& b) {
        return std::tie(a.published_at, a.version) < std::tie(b.published_at, b.version);
    });
    return versions;
}

std::expected<ReleaseStatus, std::string> release_status(const fs::path& dir) {
    fs::path file = dir / kChannelAnswerPath;
    auto text = read_text(file);
    if (!text) return std::unexpected(fmt::format("{} publishes nothing: {} is missing", dir.string(), file.string()));
    json answer = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("data") || !answer["data"].is_object()) {
        return std::unexpected(fmt::format("{} is not a channel answer", file.string()));
    }
    const json& data = answer["data"];
    ReleaseStatus status;
    status.version = data.value("version", std::string("unknown"));
    std::error_code ec;
    // Tells only that latest.sig exists; whether it verifies is left to verify_release.
    status.is_signed = fs::exists(dir / kChannelSignaturePath, ec);
    if (data.contains("sequence") && data["sequence"].is_number_integer()) {
        status.sequence = data["sequence"].get<std::int64_t>();
    }
    if (data.contains("expires") && data["expires"].is_string()) {
        status.expires = data["expires"].get<std::string>();
        if (auto at = signature::parse_utc_time(*status.expires)) {
            // floor rounds towards the past: 36 hours ahead gives 1, one hour ahead gives 0, and
            // one hour past gives -1, so a negative count means expired from the first moment on.
            // A time that does not parse leaves days_left empty.
            status.days_left = std::chrono::floor<std::chrono::days>(*at - std::chrono::system_clock::now()).count();
        }
    }
    if (data.contains("rollout") && data["rollout"].is_number_integer()) {
        status.rollout = data["rollout"].get<int>();
    }
    if (data.contains("launcherVersion") && data["launcherVersion"].is_string()) {
        status.launcher_version = data["launcherVersion"].get<std::string>();
    }
    status.versions = published_versions(dir);
    return status;
}

std::string status_text(const ReleaseStatus& s) {
    std::string out = fmt::format("published: {}{}\n", s.version, s.is_signed ? ", signed" : ", unsigned");
    if (s.sequence) out += fmt::format("sequence: {}\n", *s.sequence);
    if (s.expires) {
        out += fmt::format("expires: {}", *s.expires);
        // On the last day this prints "in 0 days"; an expiry that did not parse is shown without a
        // remark.
        if (s.days_left) out += *s.days_left < 0 ? " (expired)" : fmt::format(" (in {} days)", *s.days_left);
        out += "\n";
    }
    out += fmt::format("rollout: {}%\n", s.rollout);
    if (s.launcher_version) out += fmt::format("launcher: {}\n", *s.launcher_version);
    out += "versions in the folder, oldest first:\n";
    for (const auto& v : s.versions) {
        out += fmt::format("  {}{}{}\n", v.version, v.version == s.version ? " (published)" : "",
                           v.has_record ? "" : " (packed by an older kestro-release: promote cannot use it)");
    }
    return out;
}

ojson status_json(const ReleaseStatus& s) {
    ojson out{{"version", s.version}, {"signed", s.is_signed}, {"rollout", s.rollout}};
    // Unset values are left out rather than written as null, so readers must expect these keys to
    // be absent.
    if (s.sequence) out["sequence"] = *s.sequence;
    if (s.expires) out["expires"] = *s.expires;
    if (s.days_left) out["daysLeft"] = *s.days_left;
    if (s.launcher_version) out["launcherVersion"] = *s.launcher_version;
    // Made an array explicitly, so that a folder without archives gives [] and not null.
    ojson versions = ojson::array();
    for (const auto& v : s.versions) {
        versions.push_back({{"version", v.version}, {"manifest", v.has_manifest}, {"promotable", v.has_record}});
    }
    out["versions"] = versions;
    return out;
}

}  // namespace kestro::release_tool
