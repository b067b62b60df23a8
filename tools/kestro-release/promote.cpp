// Pointing the channel answer at an earlier version, from the record pack kept.
#include "promote.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "atomic_file.hpp"
#include "pack.hpp"
#include "signing.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Republishes an earlier version by turning its saved record back into the channel answer, with
// nothing packed again. The record is read and matched to the requested version, its archives are
// looked up on disk, and then keys, sequence, missing digests and rollout are settled in memory.
// Those steps come before staging and the first write, so a refusal in them leaves the published
// answer as it was. write_answer does the writing, signed or unsigned depending on whether any key
// was loaded.
std::expected<std::vector<std::string>, std::string> promote_release(const PromoteOptions& o) {
    // The version becomes part of a file path below, so it is checked before release_record_rel
    // sees it.
    if (!is_safe_version_text(o.version)) return std::unexpected(fmt::format("\"{}\" is not a version", o.version));
    fs::path record_file = o.dir / release_record_rel(o.version);
    auto text = read_text(record_file);
    if (!text) {
        return std::unexpected(fmt::format(
            "{} has no record of version {} ({} is missing): promote takes versions that kestro-release pack "
            "published into this folder. kestro-release status lists them",
            o.dir.string(), o.version, release_record_rel(o.version)));
    }
    ojson data = ojson::parse(*text, nullptr, /*allow_exceptions=*/false);
    // The object test has to come before value(), which throws on other JSON types.
    if (data.is_discarded() || !data.is_object() || data.value("version", std::string()) != o.version) {
        return std::unexpected(fmt::format("{} is not the record of version {}", record_file.string(), o.version));
    }
    // The answer must not name files that are gone (a prune, a hand-made clean-up).
    if (data.contains("downloads") && data["downloads"].is_array()) {
        for (const auto& d : data["downloads"]) {
            if (!d.is_object() || !d.contains("url") || !d["url"].is_string()) continue;
            fs::path file = published_file(o.dir, d["url"].get<std::string>());
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) {
                return std::unexpected(
                    fmt::format("version {} cannot be published again: {} is gone", o.version, file.string()));
            }
        }
    }
    auto keys = load_keys(o.sign_keys);
    if (!keys) return std::unexpected(keys.error());
    std::error_code ec;
    if (keys->empty() && fs::exists(o.dir / kChannelSignaturePath, ec) && !o.allow_unsigned) {
        return std::unexpected(fmt::format(
            "{} is published signed: an unsigned answer would make every launcher built with release keys treat "
            "the service as unreachable. Pass --sign-key, or --unsigned to publish without signatures",
            o.dir.string()));
    }
    std::int64_t sequence = 0;
    // next_sequence reads the answer still on disk, so it has to run before write_answer replaces
    // it: a published 7 gives 8 here. Unsigned answers leave the 0 unused.
    if (!keys->empty()) {
        auto next = next_sequence(o.dir);
        if (!next) return std::unexpected(next.error());
        sequence = *next;
        if (auto added = add_inline_digests(o.dir, data); !added) return std::unexpected(added.error());
    }
    // Without the option, the share stored in the record stays in force.
    if (o.rollout) {
        if (*o.rollout >= 100) {
            data.erase("rollout");  // everyone: the answer reads as one without a rollout
        } else {
            data["rollout"] = *o.rollout;
        }
    }
    if (auto staged = stage_partials_in(o.dir); !staged) return std::unexpected(staged.error());
    auto written =
        write_answer(o.dir, std::move(data), o.version, keys->empty() ? nullptr : &*keys, sequence, o.expires_days);
    end_staging();
    return written;
}

}  // namespace kestro::release_tool
