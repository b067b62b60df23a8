// Release key files, and the signed channel answer.
#include "signing.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "atomic_file.hpp"
#include "crypto/sha256.hpp"
#include "pack.hpp"
#include "signature/expiry.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Loads and creates release keys, and writes the channel answer with or without signatures.
// write_answer wraps data into a new answer and hands it to write_signed_answer when there are
// keys, while sign_release takes the answer already published and signs it again. A signature
// covers the exact bytes of the serialized answer, so inline digests, sequence and expiry have to
// be in place before it is turned into text. next_sequence counts on from the answer on disk and
// must therefore run before that file is replaced.
std::expected<SigningKey, std::string> load_key(const fs::path& file) {
    // Whoever can read the key can publish to every launcher built with it.
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        return std::unexpected(fmt::format(
            "key file {} can be read or written by others (mode {:04o}): a release key must be its owner's alone. "
            "Run chmod 600 {}",
            file.string(), st.st_mode & 07777, file.string()));
    }
    auto read = read_text(file);
    if (!read) return std::unexpected(fmt::format("cannot read key file {}", file.string()));
    return SigningKey::from_pem(*read, file.string());
}

// Returns the public half; the private half goes to the file alone. The key and its PEM text are
// made before the file is opened, so a failure there leaves no file behind.
std::expected<std::string, std::string> generate_key(const fs::path& file) {
    auto key = SigningKey::generate();
    if (!key) return std::unexpected(key.error());
    auto pem = key->private_pem();
    if (!pem) return std::unexpected(pem.error());

    // O_EXCL: a key is never overwritten, and the file is private from its first byte.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", file.string(), std::strerror(errno)));
    // A short write counts as a failure, just like an error: a truncated PEM would be a useless
    // key.
    bool written = ::write(fd, pem->data(), pem->size()) == static_cast<ssize_t>(pem->size());
    // Checked because some file systems report a failed write only on close.
    bool closed = ::close(fd) == 0;
    // The file was created by this call, and leaving it would make the next attempt fail on
    // O_EXCL.
    if (!written || !closed) {
        ::unlink(file.c_str());
        return std::unexpected(fmt::format("cannot write {}", file.string()));
    }
    return key->public_base64();
}

// One bad key rejects the whole list. An empty list is valid and gives an empty result, which
// promote_release takes as publishing unsigned.
std::expected<std::vector<SigningKey>, std::string> load_keys(const std::vector<fs::path>& files) {
    if (files.size() > 2) return std::unexpected(std::string("at most two --sign-key (a launcher trusts two keys)"));
    std::vector<SigningKey> keys;
    for (const auto& file : files) {
        auto key = load_key(file);
        if (!key) return std::unexpected(key.error());
        keys.push_back(std::move(*key));
    }
    return keys;
}

std::expected<std::int64_t, std::string> next_sequence(const fs::path& out_dir) {
    fs::path file = out_dir / kChannelAnswerPath;
    std::error_code ec;
    if (!fs::exists(file, ec)) return 1;
    auto text = read_text(file);
    // The discarded value stands for a failed read, so unreadable and unparsable answers end in
    // the same error instead of restarting the count at 1.
    ojson answer = text ? ojson::parse(*text, nullptr, /*allow_exceptions=*/false) : ojson(ojson::value_t::discarded);
    if (answer.is_discarded()) {
        return std::unexpected(
            fmt::format("cannot read the published answer {} to continue its sequence", file.string()));
    }
    // operator[] on a const value needs the key to exist, hence the contains() tests ahead of each
    // step.
    const ojson* sequence = answer.contains("data") && answer["data"].is_object() && answer["data"].contains("sequence")
                                ? &answer["data"]["sequence"]
                                : nullptr;
    // No sequence, or null, means numbering has not begun, as after an answer written without
    // keys.
    if (sequence == nullptr || sequence->is_null()) return 1;
    // Refuses 0, negatives, fractions such as 1.5 and text such as "7".
    if (!sequence->is_number_integer() || sequence->get<std::int64_t>() < 1) {
        return std::unexpected(fmt::format("the published answer {} has an unusable sequence", file.string()));
    }
    return sequence->get<std::int64_t>() + 1;
}

std::expected<std::vector<std::string>, std::string> write_signed_answer(const fs::path& out_dir, ojson answer,
                                                                         std::int64_t sequence, int expires_days,
                                                                         const std::vector<SigningKey>& keys) {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Replaces the values of an earlier signing, if there are any; with expires_days 30 the answer
    // lapses 30 times 24 hours from now.
    answer["data"]["sequence"] = sequence;
    answer["data"]["expires"] = signature::format_utc_time(now + std::chrono::days(expires_days));
    std::string text;
    try {
        // The final newline is part of the signed bytes. This same string is signed and written,
        // so it must not be reformatted in between.
        text = answer.dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("cannot write the channel answer: {}", e.what()));
    }
    std::string signatures;
    // Signatures are finished before the first write, so a key that fails leaves the published
    // pair untouched. Each key adds one base64 line, in the order the keys were given.
    for (const auto& key : keys) {
        auto signature = key.sign_base64(text);
        if (!signature) return std::unexpected(signature.error());
        signatures += *signature + "\n";
    }
    // The answer first, its signature last: a launcher that reads in between
    // refuses the new answer with the old signature once, and trusts the next check.
    if (auto w = write_text(out_dir / kChannelAnswerPath, text); !w) return std::unexpected(w.error());
    if (auto w = write_text(out_dir / kChannelSignaturePath, signatures); !w) return std::unexpected(w.error());
    // Paths are relative to out_dir.
    return std::vector<std::string>{kChannelAnswerPath, kChannelSignaturePath};
}

// Null and empty keys both mean unsigned, and then sequence and expires_days are ignored.
std::expected<std::vector<std::string>, std::string> write_answer(const fs::path& out_dir, ojson data,
                                                                  const std::string& version,
                                                                  const std::vector<SigningKey>* keys,
                                                                  std::int64_t sequence, int expires_days) {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ojson answer = ojson::object();
    answer["id"] = fmt::format("ordune-{}", version);
    answer["lastModified"] = signature::format_utc_time(now);
    answer["data"] = std::move(data);
    if (keys != nullptr && !keys->empty()) {
        return write_signed_answer(out_dir, std::move(answer), sequence, expires_days, *keys);
    }
    std::string text;
    try {
        text = answer.dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("cannot write the channel answer: {}", e.what()));
    }
    if (auto w = write_text(out_dir / kChannelAnswerPath, text); !w) return std::unexpected(w.error());
    std::vector<std::string> written{kChannelAnswerPath};
    std::error_code ec;
    // A signature left from an earlier answer would not match the new text. Having none to remove
    // is not an error.
    fs::remove(out_dir / kChannelSignaturePath, ec);
    return written;
}

fs::path published_file(const fs::path& out_dir, const std::string& url) {
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole text is the
    // name; "a/files/b.zip" gives "b.zip". A URL ending in a slash yields the files folder itself,
    // which add_inline_digests and promote_release turn down as not a regular file.
    std::string name = url.substr(url.find_last_of('/') + 1);
    return out_dir / "files" / name;
}

// Fills in data in place. An entry that already has a sha256 keeps it without the archive being
// read again, and one without a text url is passed over. Both callers use this ahead of signing,
// so the signature also vouches for the archive's content.
std::expected<void, std::string> add_inline_digests(const fs::path& dir, ojson& data) {
    if (!data.contains("downloads") || !data["downloads"].is_array()) return {};
    for (ojson& d : data["downloads"]) {
        if (!d.is_object() || d.contains("sha256") || !d.contains("url") || !d["url"].is_string()) continue;
        fs::path archive = published_file(dir, d["url"].get<std::string>());
        std::error_code ec;
        if (!fs::is_regular_file(archive, ec)) {
            return std::unexpected(fmt::format("{} has no sha256 and its file {} is not in the release folder",
                                               d["url"].get<std::string>(), archive.string()));
        }
        auto digest = crypto::sha256_file(archive);
        if (!digest) return std::unexpected(digest.error());
        d["sha256"] = *digest;
    }
    return {};
}

std::expected<std::vector<std::string>, std::string> sign_release(const fs::path& dir,
                                                                  const std::vector<fs::path>& key_files,
                                                                  int expires_days) {
    // load_keys accepts an empty list, so signing has to refuse it here.
    if (key_files.empty()) return std::unexpected(std::string("missing option --sign-key"));
    auto keys = load_keys(key_files);
    if (!keys) return std::unexpected(keys.error());
    fs::path file = dir / kChannelAnswerPath;
    auto text = read_text(file);
    ojson answer = text ? ojson::parse(*text, nullptr, /*allow_exceptions=*/false) : ojson(ojson::value_t::discarded);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("data") || !answer["data"].is_object()) {
        return std::unexpected(fmt::format("{} is not a channel answer", file.string()));
    }
    // Both this and the digests can fail, so they come before staging begins.
    auto sequence = next_sequence(dir);
    if (!sequence) return std::unexpected(sequence.error());
    if (auto added = add_inline_digests(dir, answer["data"]); !added) return std::unexpected(added.error());
    if (auto staged = stage_partials_in(dir); !staged) return std::unexpected(staged.error());
    // The id and lastModified of the published answer stay as they were; the sequence, the expiry
    // and any missing digests are what changes.
    auto written = write_signed_answer(dir, std::move(answer), *sequence, expires_days, *keys);
    // Runs after a failed write too, which is why the result is held and returned afterwards.
    end_staging();
    return written;
}

}  // namespace kestro::release_tool
