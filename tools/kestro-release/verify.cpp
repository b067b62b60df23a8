// Verifying a published release folder the way a launcher with keys would.
#include "verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "atomic_file.hpp"
#include "content_store.hpp"
#include "crypto/sha256.hpp"
#include "pack.hpp"
#include "signature/answer_signature.hpp"
#include "signature/expiry.hpp"
#include "signing.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Checks a release folder and gathers everything found into one VerifyReport instead of stopping
// at the first fault. verify_release reads the answer and its signature, then the fields of
// "data", then hands each download to check_download. Only a missing answer, unusable keys or an
// answer of the wrong shape end the run early, since nothing after them could be judged. Being
// keyed, that is having public keys to check with, makes signature, sequence, expiry and inline
// digests mandatory; without keys their absence is accepted.
std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
    return text;
}

std::string text_lowercase(std::string text) {
    // The cast matters: passing a negative char to tolower is undefined.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// 64 digits are the 32 bytes of a SHA-256 at two digits each. Both letter cases pass, so callers
// lower the text before comparing.
bool is_hex_digest(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Each problem once: a store file that several manifests (or entries) name is one problem.
void add_problem(VerifyReport& report, std::string line) {
    if (std::find(report.problems.begin(), report.problems.end(), line) == report.problems.end()) {
        report.problems.push_back(std::move(line));
    }
}

// Settles on one expected digest, the inline one before the digest file, and hashes the published
// file against it. The manifest is checked separately at the end, whatever the archive's result.
void check_download(const fs::path& dir, const json& d, bool keyed, VerifyReport& report) {
    std::string url = d.contains("url") && d["url"].is_string() ? d["url"].get<std::string>() : "";
    std::string label = url.empty() ? std::string("a download without url") : url;
    std::optional<std::string> digest_file;
    if (d.contains("sha256Url") && d["sha256Url"].is_string()) {
        digest_file = published_file(dir, d["sha256Url"].get<std::string>()).string();
    }
    std::optional<std::string> expected;
    if (d.contains("sha256")) {
        // A malformed inline digest leaves `expected` empty, and the digest file does not take its
        // place: the download is reported once here and its file is not hashed.
        if (!d["sha256"].is_string() || !is_hex_digest(d["sha256"].get<std::string>())) {
            add_problem(report, fmt::format("{}: its sha256 is not 64 hexadecimal digits", label));
        } else {
            // Lowered like the digest file's text below, so that a difference in letter case alone
            // is no mismatch.
            expected = text_lowercase(d["sha256"].get<std::string>());
        }
    } else if (keyed) {
        // Reported, but a digest file can still supply the expected value, so the archive itself
        // gets checked too.
        add_problem(report, fmt::format("{}: no inline sha256 of 64 hexadecimal digits", label));
    }
    if (digest_file) {
        auto text = read_text(*digest_file);
        if (!text) {
            add_problem(report, fmt::format("{}: its digest file {} is missing", label, *digest_file));
        } else if (expected && text_lowercase(trimmed(*text)) != *expected) {
            // The whole trimmed text must be the digest; a file that also holds a file name counts
            // as different. `expected` keeps the inline value, so the archive is still hashed
            // against that.
            add_problem(report, fmt::format("{}: {} differs from the inline sha256", label, *digest_file));
        } else if (!expected && !d.contains("sha256")) {
            if (is_hex_digest(trimmed(*text))) {
                expected = text_lowercase(trimmed(*text));
            } else {
                add_problem(report, fmt::format("{}: {} holds no SHA-256 digest", label, *digest_file));
            }
        }
    }
    fs::path file = published_file(dir, url);
    if (expected) {
        auto actual = crypto::sha256_file(file);
        if (!actual) {
            add_problem(report, fmt::format("{}: cannot read {}: {}", label, file.string(), actual.error()));
        } else if (*actual != *expected) {
            add_problem(report, fmt::format("{}: {} does not match its sha256", label, file.string()));
        } else {
            report.passed.push_back(fmt::format("{} matches its sha256", file.string()));
        }
    } else if (!d.contains("sha256") && !keyed && !digest_file) {
        // Reached only without keys and with neither kind of digest published: existence is all
        // that can be tested, hence a warning even when the file is there.
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
            add_problem(report, fmt::format("{}: {} is missing", label, file.string()));
        } else {
            report.warnings.push_back(
                fmt::format("{}: no digest is published, so its content cannot be checked", label));
        }
    }
    if (d.contains("manifestUrl") && d["manifestUrl"].is_string()) {
        if (!d.contains("manifestSha256") || !d["manifestSha256"].is_string()) {
            add_problem(report, fmt::format("{}: a manifestUrl without manifestSha256", label));
            return;
        }
        fs::path manifest = published_file(dir, d["manifestUrl"].get<std::string>());
        auto problems = check_manifest(manifest, d["manifestSha256"].get<std::string>());
        for (auto& p : problems) add_problem(report, std::move(p));
        // Moving the strings out above leaves the vector's size unchanged, so empty() still tells
        // whether the manifest had problems.
        if (problems.empty()) report.passed.push_back(fmt::format("{} and its store files match", manifest.string()));
    }
}

// Without keys an answer may lack an expiry, but one that is present must be valid.
void check_expiry(const json& data, bool keyed, int warn_days, VerifyReport& report) {
    if (!keyed && !data.contains("expires")) return;
    auto expires = data.contains("expires") && data["expires"].is_string()
                       ? signature::parse_utc_time(data["expires"].get<std::string>())
                       : std::nullopt;
    auto now = std::chrono::system_clock::now();
    if (!expires) {
        add_problem(report, "expires: missing or not a UTC time like 2027-01-20T00:00:00Z");
    } else if (now >= *expires) {
        add_problem(report, fmt::format("expires: the answer expired at {}", data["expires"].get<std::string>()));
    } else {
        report.passed.push_back(fmt::format("expires {}", data["expires"].get<std::string>()));
        // Adds to the passed line rather than replacing it. With warn_days 7, an expiry 6 days and
        // 23 hours away warns and one exactly 7 days away does not; 0 never warns.
        if (*expires - now < std::chrono::days(warn_days)) {
            report.warnings.push_back(
                fmt::format("the signed answer expires at {}, within {} days: run kestro-release sign before then",
                            data["expires"].get<std::string>(), warn_days));
        }
    }
}

}  // namespace

// The caller judges the release by report.problems; warnings and passed lines do not make it fail.
VerifyReport verify_release(const fs::path& dir, const std::optional<std::string>& public_keys, int warn_days) {
    VerifyReport report;
    const bool keyed = public_keys.has_value();
    auto body = read_text(dir / kChannelAnswerPath);
    if (!body) {
        add_problem(report, fmt::format("{} is missing", (dir / kChannelAnswerPath).string()));
        return report;
    }
    auto signature_text = read_text(dir / kChannelSignaturePath);
    if (keyed) {
        auto keys = signature::parse_public_keys(*public_keys);
        if (!keys || keys->empty()) {
            add_problem(report, fmt::format("--public-key: {}", keys ? std::string("no key given") : keys.error()));
            return report;
        }
        if (!signature_text) {
            // No return here or after a failed verification: the remaining checks still run, so
            // one call lists all they find.
            add_problem(report, fmt::format("signature: {} is missing", (dir / kChannelSignaturePath).string()));
        } else if (auto verified = signature::verify_answer_signature(*body, *signature_text, *keys); !verified) {
            add_problem(report, fmt::format("signature: {}", verified.error()));
        } else {
            report.passed.push_back("the signature verifies with a given key");
        }
    } else if (signature_text) {
        // A warning only, as the files can still be checked without a key.
        report.warnings.push_back("the answer is signed, but its signature was not checked: pass --public-key");
    }

    json answer = json::parse(*body, nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("data") || !answer["data"].is_object()) {
        add_problem(report, "the answer is not JSON with a \"data\" object");
        return report;
    }
    const json& data = answer["data"];
    if (keyed || data.contains("sequence")) {
        // The order of the tests matters: operator[] on a const json needs the key to exist, and
        // get needs the type to be right.
        if (!data.contains("sequence") || !data["sequence"].is_number_integer() ||
            data["sequence"].get<std::int64_t>() < 1) {
            add_problem(report, "sequence: missing or not an integer of 1 or more");
        } else {
            report.passed.push_back(fmt::format("sequence {}", data["sequence"].get<std::int64_t>()));
        }
    }
    check_expiry(data, keyed, warn_days, report);
    // Checked with or without keys. A missing rollout is accepted; 0 and 101 are problems, and so
    // is 50.0, which is not stored as an integer.
    if (data.contains("rollout") && (!data["rollout"].is_number_integer() || data["rollout"].get<std::int64_t>() < 1 ||
                                     data["rollout"].get<std::int64_t>() > 100)) {
        add_problem(report, "rollout: not a whole number from 1 to 100");
    }
    if (data.contains("downloads") && data["downloads"].is_array()) {
        for (const json& d : data["downloads"]) {
            if (d.is_object()) check_download(dir, d, keyed, report);
        }
    }
    return report;
}

}  // namespace kestro::release_tool
