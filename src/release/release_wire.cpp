// Decoding of the release service's JSON answer and its normalisation.
#include "release/release_wire.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "text/strict_json.hpp"

namespace kestro::release {

namespace wire {

namespace {

using nlohmann::json;

// Turns the service's JSON text into wire records and those into the release record.
// decode_api_response parses the body and walks the top object; decode_release and decode_download
// do the same one level down, each handing each_member a callback that matches keys and fills
// optional fields through the read helpers. The path of the current member is passed along as
// `where`, so an error names its place, and the first error ends the whole decoding.
// normalise_release then runs on a decoded record and cannot fail.
std::unexpected<std::string> type_error(const std::string& where, std::string_view expected, const json& found) {
    return std::unexpected(fmt::format("{}: expected {}, found {}", where, expected, text::json_type_name(found)));
}

// Has two layers of result: the outer one fails on a wrong type, the inner one is empty for null.
// Callers must test the outer one first.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string(const json& value,
                                                                                     const std::string& where) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return type_error(where, "a string", value);
    return value.get<std::string>();
}

// Calls `field(key, value, where)` for every member; fails when `value` is not an object.
template <typename Field>
[[nodiscard]] std::expected<void, std::string> each_member(const json& object, const std::string& where,
                                                           Field&& field) {
    // The top object has an empty path, so the error calls it "response" instead of starting with
    // a bare colon.
    if (!object.is_object()) return type_error(where.empty() ? "response" : where, "an object", object);
    for (const auto& [key, value] : object.items()) {
        // The path grows by one key per level: "data", then "data.downloads", and with the index
        // added by decode_release "data.downloads[0].url".
        std::string at = where.empty() ? key : where + "." + key;
        // Stops at the first failing member. The json type keeps its keys sorted, so with several
        // bad members the one reported is first by key, not by position in the text.
        if (auto ok = field(key, value, at); !ok) return ok;
    }
    return {};
}

// Reads the value into `slot` when the member is one of the text keys.
[[nodiscard]] std::expected<void, std::string> read_text(const json& value, const std::string& where,
                                                         std::optional<std::string>& slot) {
    auto text = optional_string(value, where);
    if (!text) return std::unexpected(text.error());
    slot = std::move(*text);
    return {};
}

// Takes no path because it cannot fail: null or a value of another type leaves the slot empty. It
// still returns the expected type so that decode_download can return its result like that of
// read_text.
[[nodiscard]] std::expected<void, std::string> read_delta_text(const json& value, std::optional<std::string>& slot) {
    if (value.is_string()) slot = value.get<std::string>();
    return {};
}

// A rollout share the launcher cannot read holds the release back from
// installations that have a build (share 0): widening it to everyone would undo
// what the publisher meant to limit, and refusing the whole answer would stop
// first installations and the launcher's own update too.
[[nodiscard]] std::expected<void, std::string> read_rollout(const json& value, std::optional<double>& slot) {
    // Null leaves the slot empty, which stays distinct from the share 0 stored for an unreadable
    // value.
    if (value.is_null()) return {};
    // 25 is stored as 25.0 and both ends, 0 and 100, are accepted; 150, -1 and the string "50" all
    // become 0.0. The type test must come first, since get<double>() throws on a string.
    slot = value.is_number() && value.get<double>() >= 0 && value.get<double>() <= 100 ? value.get<double>() : 0.0;
    return {};
}

// Reads a whole number that fits a signed 64-bit field; null leaves the slot empty, and a fraction
// or a string is a type error.
[[nodiscard]] std::expected<void, std::string> read_integer(const json& value, const std::string& where,
                                                            std::optional<std::int64_t>& slot) {
    if (value.is_null()) return {};
    // 9223372036854775808 is one above the signed maximum and get<std::int64_t>() would turn it
    // into a negative number without an error. This must precede the next check, which accepts
    // unsigned values too.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(fmt::format("{}: integer too large", where));
    }
    if (!value.is_number_integer()) return type_error(where, "an integer", value);
    slot = value.get<std::int64_t>();
    return {};
}

// Decodes one entry of "downloads". No key is required here: an entry without "url" decodes well
// and is dropped later by normalise_release.
[[nodiscard]] std::expected<ApiDownload, std::string> decode_download(const json& object, const std::string& where,
                                                                      SignedFields signed_fields) {
    ApiDownload d;
    auto ok = each_member(object, where, [&](const std::string& key, const json& value, const std::string& at) {
        if (key == "os") return read_text(value, at, d.os);
        if (key == "name") return read_text(value, at, d.name);
        if (key == "url") return read_text(value, at, d.url);
        if (key == "mirrorUrl") return read_text(value, at, d.mirrorUrl);
        if (key == "sha256Url") return read_text(value, at, d.sha256Url);
        // The delta keys only ever save bytes: one of the wrong type is dropped
        // (the full archive is used) rather than make the release unusable.
        if (key == "manifestUrl") return read_delta_text(value, d.manifestUrl);
        if (key == "manifestMirrorUrl") return read_delta_text(value, d.manifestMirrorUrl);
        if (key == "manifestSha256") return read_delta_text(value, d.manifestSha256);
        if (key == "manifestZstUrl") return read_delta_text(value, d.manifestZstUrl);
        if (key == "manifestZstSha256") return read_delta_text(value, d.manifestZstSha256);
        if (key == "sha256" && signed_fields == SignedFields::Read) return read_text(value, at, d.sha256);
        // Unknown keys land here, and so does "sha256" when signed fields are ignored. The type is
        // spelled out because the lambda has no declared return type and `{}` could not be
        // deduced.
        return std::expected<void, std::string>{};
    });
    if (!ok) return std::unexpected(ok.error());
    return d;
}

// Decodes the "data" object. A wrong type in a text key fails the release, while "rollout" never
// does.
[[nodiscard]] std::expected<ReleaseData, std::string> decode_release(const json& object, const std::string& where,
                                                                     SignedFields signed_fields) {
    ReleaseData r;
    auto ok = each_member(
        object, where,
        [&](const std::string& key, const json& value, const std::string& at) -> std::expected<void, std::string> {
            if (key == "version") return read_text(value, at, r.version);
            if (key == "release-date") return read_text(value, at, r.release_date);
            if (key == "summary") return read_text(value, at, r.summary);
            if (key == "launcherVersion") return read_text(value, at, r.launcherVersion);
            if (key == "changelogUrl") return read_text(value, at, r.changelogUrl);
            if (key == "rollout") return read_rollout(value, r.rollout);
            // With Ignore these two keys pass as unknown ones, so even a value of the wrong type
            // in them does no harm.
            if (signed_fields == SignedFields::Read) {
                if (key == "sequence") return read_integer(value, at, r.sequence);
                if (key == "expires") return read_text(value, at, r.expires);
            }
            if (key == "downloads") {
                // Null leaves the list absent and an empty array gives a present, empty list;
                // normalise_release makes no downloads from either.
                if (value.is_null()) return {};
                if (!value.is_array()) return type_error(at, "an array", value);
                std::vector<ApiDownload> list;
                for (std::size_t i = 0; i < value.size(); ++i) {
                    // One malformed entry fails the whole answer; the entries before it are
                    // discarded with the list.
                    auto d = decode_download(value[i], fmt::format("{}[{}]", at, i), signed_fields);
                    if (!d) return std::unexpected(d.error());
                    list.push_back(std::move(*d));
                }
                r.downloads = std::move(list);
            }
            return {};
        });
    if (!ok) return std::unexpected(ok.error());
    return r;
}

}  // namespace

// Passes the parser's error on unchanged. On a later failure the partly filled response is
// dropped, so a caller gets either a complete decoding or an error.
std::expected<ApiResponse, std::string> decode_api_response(std::string_view body, SignedFields signed_fields) {
    auto document = text::parse_strict_json(body);
    if (!document) return std::unexpected(document.error());
    ApiResponse response;
    auto ok = each_member(
        *document, "",
        [&](const std::string& key, const json& value, const std::string& at) -> std::expected<void, std::string> {
            if (key == "id") return read_text(value, at, response.id);
            if (key == "lastModified") return read_text(value, at, response.lastModified);
            // A null "data" is skipped here because decode_release would report it as a wrong
            // type; the field stays empty and the caller decides what that means.
            if (key == "data" && !value.is_null()) {
                auto data = decode_release(value, at, signed_fields);
                if (!data) return std::unexpected(data.error());
                response.data = std::move(*data);
            }
            return {};
        });
    if (!ok) return std::unexpected(ok.error());
    return response;
}

}  // namespace wire

// Copies field by field, so a new wire key reaches the program only when it is added here as well.
domain::ReleaseData normalise_release(const wire::ReleaseData& data) {
    domain::ReleaseData release;
    release.version = data.version.value_or("unknown");
    if (data.downloads) {
        for (const auto& d : *data.downloads) {
            // Only an absent URL drops the entry; an empty string counts as present and is kept.
            if (!d.url) continue;
            release.downloads.push_back(domain::ApiDownload{.name = d.name.value_or("Download"),
                                                            .url = *d.url,
                                                            .os = d.os.value_or("misc"),
                                                            .mirrorUrl = d.mirrorUrl,
                                                            .sha256Url = d.sha256Url,
                                                            .sha256 = d.sha256,
                                                            .manifestUrl = d.manifestUrl,
                                                            .manifestMirrorUrl = d.manifestMirrorUrl,
                                                            .manifestSha256 = d.manifestSha256,
                                                            .manifestZstUrl = d.manifestZstUrl,
                                                            .manifestZstSha256 = d.manifestZstSha256});
        }
    }
    // These stay optional without a default, so later code can still tell that the service left
    // them out.
    release.release_date = data.release_date;
    release.launcherVersion = data.launcherVersion;
    release.changelogUrl = data.changelogUrl;
    release.rollout = data.rollout;
    return release;
}

}  // namespace kestro::release
