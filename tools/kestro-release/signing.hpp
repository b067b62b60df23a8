// Release keys and signed answers: making a key, signing the channel answer, and
// writing it with its "latest.sig" so that launchers built with the key trust it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "signing/ed25519_key.hpp"

namespace kestro::release_tool {

inline constexpr const char* kChannelSignaturePath = "api/channels/ordune/latest.sig";
inline constexpr int kDefaultExpiresDays = 30;

using SigningKey = signing::Ed25519Key;

// The Ed25519 private key of a PEM file (PKCS#8, as keygen and
// `openssl genpkey -algorithm ed25519` write it), refused when others may read it.
[[nodiscard]] std::expected<SigningKey, std::string> load_key(const std::filesystem::path& file);

// Makes a new key into `file`, created with mode 0600 and never over an existing
// file; returns its public key in the build option form.
[[nodiscard]] std::expected<std::string, std::string> generate_key(const std::filesystem::path& file);

[[nodiscard]] std::expected<std::vector<SigningKey>, std::string> load_keys(
    const std::vector<std::filesystem::path>& files);

// The sequence the next publication in `out_dir` takes: one above the answer
// published there, 1 when there is none or it has none. Fails on an answer that
// cannot be read, rather than start again at 1 below what launchers accepted.
[[nodiscard]] std::expected<std::int64_t, std::string> next_sequence(const std::filesystem::path& out_dir);

// Sets data.sequence and data.expires (now + `expires_days`), writes the answer,
// then latest.sig with one line per key. Returns the paths written, relative to out_dir.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> write_signed_answer(
    const std::filesystem::path& out_dir, nlohmann::ordered_json answer, std::int64_t sequence, int expires_days,
    const std::vector<SigningKey>& keys);

// Publishes `data` as the channel answer of `version`: signed with `keys` (and the
// sequence and expiry) when given, otherwise unsigned, removing a signature left by
// an earlier signed answer once the new answer is in place. Paths written, relative to out_dir.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> write_answer(
    const std::filesystem::path& out_dir, nlohmann::ordered_json data, const std::string& version,
    const std::vector<SigningKey>* keys, std::int64_t sequence, int expires_days);

// `kestro-release sign`: signs the answer published in `dir` again with a new
// sequence and expiry, adding the inline digest of every download whose file lies
// in dir/files and that has none yet. The archives are left as they are.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> sign_release(
    const std::filesystem::path& dir, const std::vector<std::filesystem::path>& key_files, int expires_days);

// Adds the inline sha256 of every download of `data` that has none, from its file in dir/files.
[[nodiscard]] std::expected<void, std::string> add_inline_digests(const std::filesystem::path& dir,
                                                                  nlohmann::ordered_json& data);

// The file below out_dir/files that a published URL names (its last path segment).
std::filesystem::path published_file(const std::filesystem::path& out_dir, const std::string& url);

}  // namespace kestro::release_tool
