// Verifying a published release folder the way a launcher with keys would.
#include "verify.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "atomic_file.hpp"
#include "content_store.hpp"
#include "pack.hpp"
#include "sha256.hpp"
#include "signature/answer_signature.hpp"
#include "signature/expiry.hpp"
#include "signing.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Strips whitespace at both ends, so a digest file that ends in a newline still compares equal to
// the bare digest. The casts matter because std::isspace is undefined for negative char values.
// Text of whitespace alone comes back empty.
std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
    return text;
}

// Both letter cases pass here; check_download lowers the digest before it compares.
bool is_hex_digest(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Adds its findings for one download to the report. The inline sha256 is the reference for the
// rest, so a missing or malformed digest, an unreadable file or a mismatch ends the check before
// the manifest and the digest file are looked at.
void check_download(const fs::path& dir, const json& d, VerifyReport& report) {
    std::string url = d.contains("url") && d["url"].is_string() ? d["url"].get<std::string>() : "";
    std::string label = url.empty() ? std::string("a download without url") : url;
    // The order of the tests matters: d is const, and operator[] on a const json must not be given
    // an absent key.
    if (!d.contains("sha256") || !d["sha256"].is_string() || !is_hex_digest(d["sha256"].get<std::string>())) {
        report.problems.push_back(fmt::format("{}: no inline sha256 of 64 hexadecimal digits", label));
        return;
    }
    std::string expected = d["sha256"].get<std::string>();
    // The comparisons below are plain string comparisons, so an inline "AB12..." has to become
    // "ab12..." first.
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fs::path file = published_file(dir, url);
    auto actual = sha256_file(file);
    if (!actual) {
        report.problems.push_back(fmt::format("{}: cannot read {}: {}", label, file.string(), actual.error()));
        return;
    }
    if (*actual != expected) {
        report.problems.push_back(fmt::format("{}: {} does not match its inline sha256", label, file.string()));
        return;
    }
    report.passed.push_back(fmt::format("{} matches its inline sha256", file.string()));
    // The manifest is optional, but once a manifestUrl is there its digest is required. A manifest
    // problem doesn't end the function; the digest file is still compared.
    if (d.contains("manifestUrl") && d["manifestUrl"].is_string()) {
        if (!d.contains("manifestSha256") || !d["manifestSha256"].is_string()) {
            report.problems.push_back(fmt::format("{}: a manifestUrl without manifestSha256", label));
        } else {
            fs::path manifest = published_file(dir, d["manifestUrl"].get<std::string>());
            auto problems = check_manifest(manifest, d["manifestSha256"].get<std::string>());
            for (auto& p : problems) report.problems.push_back(fmt::format("{}: {}", label, p));
            if (problems.empty())
                report.passed.push_back(fmt::format("{} and its store files match", manifest.string()));
        }
    }
    if (!d.contains("sha256Url") || !d["sha256Url"].is_string()) return;
    fs::path digest_file = published_file(dir, d["sha256Url"].get<std::string>());
    // An unreadable digest file is passed over without a problem. One that can be read must hold
    // the lowercase digest and nothing else but surrounding whitespace; a file name after the
    // digest counts as a difference.
    if (auto text = read_text(digest_file); text && trimmed(*text) != expected) {
        report.problems.push_back(fmt::format("{}: {} differs from the inline sha256", label, digest_file.string()));
    }
}

}  // namespace

// Collects as many findings as it can in one run. It returns early only without a usable key,
// without an answer, or when the answer has no "data" object; a bad signature, sequence or expiry
// is recorded and the checks go on.
VerifyReport verify_release(const fs::path& dir, const std::string& public_keys) {
    VerifyReport report;
    auto keys = signature::parse_public_keys(public_keys);
    if (!keys || keys->empty()) {
        report.problems.push_back(fmt::format("--public-key: {}", keys ? std::string("no key given") : keys.error()));
        return report;
    }
    // Kept as the text that was read, because the signature is checked over this text and not over
    // re-serialized JSON.
    auto body = read_text(dir / kChannelAnswerPath);
    if (!body) {
        report.problems.push_back(fmt::format("{} is missing", (dir / kChannelAnswerPath).string()));
        return report;
    }
    auto signature_text = read_text(dir / kChannelSignaturePath);
    if (!signature_text) {
        report.problems.push_back(fmt::format("signature: {} is missing", (dir / kChannelSignaturePath).string()));
    } else if (auto verified = signature::verify_answer_signature(*body, *signature_text, *keys); !verified) {
        report.problems.push_back(fmt::format("signature: {}", verified.error()));
    } else {
        report.passed.push_back("the signature verifies with a given key");
    }

    // With exceptions off, malformed JSON gives a discarded value, which the next test turns into
    // a problem.
    json answer = json::parse(*body, nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("data") || !answer["data"].is_object()) {
        report.problems.push_back("the answer is not JSON with a \"data\" object");
        return report;
    }
    const json& data = answer["data"];
    // A number written as 1.0 is a float to the JSON library and is refused, as are 0 and negative
    // values.
    if (!data.contains("sequence") || !data["sequence"].is_number_integer() ||
        data["sequence"].get<std::int64_t>() < 1) {
        report.problems.push_back("sequence: missing or not an integer of 1 or more");
    } else {
        report.passed.push_back(fmt::format("sequence {}", data["sequence"].get<std::int64_t>()));
    }
    // A missing field, a value that isn't a string and a time that doesn't parse all end up as
    // nullopt. Where expires is set, the field is therefore known to be a string, which the
    // messages below rely on.
    auto expires = data.contains("expires") && data["expires"].is_string()
                       ? signature::parse_utc_time(data["expires"].get<std::string>())
                       : std::nullopt;
    if (!expires) {
        report.problems.push_back("expires: missing or not a UTC time like 2027-01-20T00:00:00Z");
    } else if (std::chrono::system_clock::now() >= *expires) {
        report.problems.push_back(fmt::format("expires: the answer expired at {}", data["expires"].get<std::string>()));
    } else {
        report.passed.push_back(fmt::format("expires {}", data["expires"].get<std::string>()));
    }
    if (data.contains("downloads") && data["downloads"].is_array()) {
        for (const json& d : data["downloads"]) {
            // Array elements that aren't objects are skipped without a problem.
            if (d.is_object()) check_download(dir, d, report);
        }
    }
    return report;
}

}  // namespace kestro::release_tool
