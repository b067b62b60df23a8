// Release answer decoder: its failures carry the fixed texts, and the release
// it returns encodes back into an answer that decodes to the same release.
#include "checks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "release/release_client.hpp"

namespace kestro::fuzz {

namespace {

// Wraps the release in an object with a single "data" member, the shape the decoder is given back.
// An optional field that holds nothing is left out, not written as null or as empty text, so the
// round trip cannot turn an absent value into a present one.
nlohmann::json encode(const domain::ReleaseData& r) {
    nlohmann::json downloads = nlohmann::json::array();
    for (const auto& d : r.downloads) {
        nlohmann::json item = {{"name", d.name}, {"url", d.url}, {"os", d.os}};
        if (d.mirrorUrl) item["mirrorUrl"] = *d.mirrorUrl;
        if (d.sha256Url) item["sha256Url"] = *d.sha256Url;
        if (d.manifestUrl) item["manifestUrl"] = *d.manifestUrl;
        if (d.manifestMirrorUrl) item["manifestMirrorUrl"] = *d.manifestMirrorUrl;
        if (d.manifestSha256) item["manifestSha256"] = *d.manifestSha256;
        if (d.manifestZstUrl) item["manifestZstUrl"] = *d.manifestZstUrl;
        if (d.manifestZstSha256) item["manifestZstSha256"] = *d.manifestZstSha256;
        downloads.push_back(std::move(item));
    }
    nlohmann::json data = {{"version", r.version}, {"downloads", std::move(downloads)}};
    if (r.release_date) data["release-date"] = *r.release_date;
    if (r.launcherVersion) data["launcherVersion"] = *r.launcherVersion;
    if (r.changelogUrl) data["changelogUrl"] = *r.changelogUrl;
    if (r.rollout) data["rollout"] = *r.rollout;
    return {{"data", std::move(data)}};
}

}  // namespace

std::optional<std::string> check_release_answer(std::span<const std::uint8_t> input) {
    std::string_view body(reinterpret_cast<const char*>(input.data()), input.size());
    auto decoded = release::decode_release_response(body);
    if (!decoded) {
        const std::string& e = decoded.error();
        // The missing-field message must match in full. A parse failure only has to begin with its
        // fixed text, since the rest varies with the input. Either one is a proper refusal and
        // ends the check without a finding.
        if (e == "API response missing 'data' field" || e.starts_with("Failed to parse API response: "))
            return std::nullopt;
        return fmt::format("failure without its fixed text: {}", e);
    }
    std::string again;
    try {
        // With its default settings dump() throws on a string that is not valid UTF-8, so the
        // encoding step also tests the text of every field written.
        again = encode(*decoded).dump();
    } catch (const nlohmann::json::exception& e) {
        return fmt::format("decoded release holds text that is not UTF-8: {}", e.what());
    }
    auto redecoded = release::decode_release_response(again);
    if (!redecoded) return fmt::format("re-encoded release does not decode: {}\n{}", redecoded.error(), again);
    // Compares the decoded values, not the JSON texts, because the input may order or space its
    // members differently.
    if (!(*redecoded == *decoded)) return fmt::format("release changed in a re-encode:\n{}", again);
    return std::nullopt;
}

}  // namespace kestro::fuzz
