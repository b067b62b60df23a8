// `kestro-release pack`: archives, digests, changelog page and the channel answer.
#include "pack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "atomic_file.hpp"
#include "content_store.hpp"
#include "sha256.hpp"
#include "signing.hpp"
#include "zip_writer.hpp"

namespace kestro::release_tool {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Lead bytes and continuation bytes only; the JSON writer checks the finer rules.
bool is_valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

std::string utf8_of(const fs::path& p) {
    std::u8string u = p.generic_u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string utc_text(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, format, &tm);
    return buffer;
}

std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

[[nodiscard]] std::expected<void, std::string> write_archive(const fs::path& target,
                                                             const std::vector<ZipSource>& entries) {
    fs::path partial = partial_name(target);
    auto written = write_zip(partial, entries);
    if (!written) {
        std::error_code ec;
        fs::remove(partial, ec);
        return written;
    }
    return commit(partial, target);
}

std::int64_t mtime_of(const fs::directory_entry& entry) {
    std::error_code ec;
    auto t = entry.last_write_time(ec);
    if (ec) return 0;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

unsigned mode_of(const fs::directory_entry& entry) {
    std::error_code ec;
    auto perms = entry.status(ec).permissions();
    return static_cast<unsigned>(perms & fs::perms::all);
}

// The build folder's files and folders, sorted so each folder precedes its content.
[[nodiscard]] std::expected<std::vector<ZipSource>, std::string> collect_build(const fs::path& build,
                                                                               const std::string& prefix) {
    std::vector<ZipSource> entries;
    std::error_code ec;
    fs::recursive_directory_iterator it(build, ec), end;
    if (ec) return std::unexpected(fmt::format("cannot read build folder {}: {}", build.string(), ec.message()));
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(fmt::format("cannot read build folder {}: {}", build.string(), ec.message()));
        const fs::directory_entry& entry = *it;
        fs::path rel = entry.path().lexically_relative(build);
        std::string name = utf8_of(rel);
        if (!is_valid_utf8(name)) {
            return std::unexpected(fmt::format("{} has a name that is not valid UTF-8", entry.path().string()));
        }
        auto status = entry.symlink_status(ec);
        if (ec) return std::unexpected(fmt::format("cannot read {}: {}", entry.path().string(), ec.message()));
        ZipSource source;
        source.name = prefix + name;
        source.mode = mode_of(entry);
        source.mtime = mtime_of(entry);
        if (fs::is_symlink(status)) {
            // An archive link could point anywhere on the user's machine once unpacked.
            return std::unexpected(fmt::format("{} is a symbolic link; a release holds only files and folders", name));
        } else if (fs::is_directory(status)) {
            source.name += "/";
        } else if (fs::is_regular_file(status)) {
            source.file = entry.path();
        } else {
            return std::unexpected(fmt::format("{} is neither a file nor a folder", name));
        }
        entries.push_back(std::move(source));
    }
    if (entries.empty()) return std::unexpected(fmt::format("build folder {} is empty", build.string()));
    std::sort(entries.begin(), entries.end(), [](const ZipSource& a, const ZipSource& b) { return a.name < b.name; });
    return entries;
}

bool is_inside(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

struct Published {
    std::string url;
    std::optional<std::string> mirror_url;
    std::optional<std::string> sha256_url;
    std::optional<std::string> sha256;  // inline, in a signed answer
    // The build file by file (every pack writes it), for launchers that update by delta.
    std::optional<std::string> manifest_url;
    std::optional<std::string> manifest_mirror_url;
    std::optional<std::string> manifest_sha256;
    std::optional<std::string> manifest_zst_url;
    std::optional<std::string> manifest_zst_sha256;
};

std::string join_url(const std::string& base, const std::string& rel) { return base + "/" + rel; }

[[nodiscard]] std::expected<void, std::string> validate(const PackOptions& o) {
    if (!is_safe_version_text(o.version)) {
        return std::unexpected(fmt::format(
            "version \"{}\" must be letters, digits, '.', '_', '+' or '-' (it names files and URLs)", o.version));
    }
    if (o.launcher_version && !is_safe_version_text(*o.launcher_version)) {
        return std::unexpected(
            fmt::format("launcher version \"{}\" must be letters, digits, '.', '_', '+' or '-'", *o.launcher_version));
    }
    if (o.launcher && !o.launcher_version) return std::unexpected(std::string("--launcher needs --launcher-version"));
    if (trim_trailing_slashes(o.base_url).empty()) return std::unexpected(std::string("--base-url is empty"));
    if (o.mirror_base_url && trim_trailing_slashes(*o.mirror_base_url).empty()) {
        return std::unexpected(std::string("--mirror-base-url is empty"));
    }
    std::error_code ec;
    if (!fs::is_directory(o.build_dir, ec)) {
        return std::unexpected(fmt::format("build folder {} is not a folder", o.build_dir.string()));
    }
    if (o.launcher && !fs::is_regular_file(*o.launcher, ec)) {
        return std::unexpected(fmt::format("launcher {} is not a file", o.launcher->string()));
    }
    // The archive would otherwise swallow earlier releases, and itself.
    fs::path build = fs::canonical(o.build_dir, ec);
    fs::path out = fs::weakly_canonical(o.out_dir, ec);
    if (!ec && is_inside(out, build)) {
        return std::unexpected(std::string("the release folder must not lie inside the build folder"));
    }
    for (const auto* text : {&o.version, &o.base_url}) {
        if (!is_valid_utf8(*text)) return std::unexpected(std::string("options must be valid UTF-8"));
    }
    if (o.expires_days < 1 || o.expires_days > 3650) {
        return std::unexpected(std::string("--expires-days needs a number of days from 1 to 3650"));
    }
    for (const auto* text : {&o.changelog_url, &o.mirror_base_url, &o.release_date, &o.summary}) {
        if (*text && !is_valid_utf8(**text)) return std::unexpected(std::string("options must be valid UTF-8"));
    }
    return {};
}

}  // namespace

bool is_safe_version_text(const std::string& version) {
    if (version.empty() || version.size() > 64 || version.front() == '.') return false;
    return std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '-';
    });
}

std::expected<std::vector<std::string>, std::string> pack_release(const PackOptions& o) {
    if (auto valid = validate(o); !valid) return std::unexpected(valid.error());
    std::string base = trim_trailing_slashes(o.base_url);
    std::optional<std::string> mirror;
    if (o.mirror_base_url) mirror = trim_trailing_slashes(*o.mirror_base_url);

    // Keys and the sequence before anything is written, so a refused pack leaves nothing behind.
    auto keys = load_keys(o.sign_keys);
    if (!keys) return std::unexpected(keys.error());
    const bool signing = !keys->empty();
    std::int64_t sequence = 0;
    if (signing) {
        auto next = next_sequence(o.out_dir);
        if (!next) return std::unexpected(next.error());
        sequence = *next;
    }

    std::string top = o.top_folder ? fmt::format("KestroOrdune-{}/", o.version) : "";
    auto build = collect_build(o.build_dir, "");
    if (!build) return std::unexpected(build.error());
    auto entries = build;
    for (auto& entry : *entries) entry.name = top + entry.name;
    if (o.top_folder) entries->insert(entries->begin(), ZipSource{top, {}, 0755, entries->front().mtime});

    // Folders only once the input is known to be good, so a refused pack leaves nothing behind.
    std::error_code ec;
    for (const char* dir : {"files", "api/channels/ordune"}) {
        fs::create_directories(o.out_dir / dir, ec);
        if (ec) return std::unexpected(fmt::format("cannot create {}: {}", (o.out_dir / dir).string(), ec.message()));
    }
    std::vector<std::string> written;

    // Publishes one archive (and its digest) below files/.
    auto publish = [&](const std::string& file_name,
                       const std::vector<ZipSource>& entries) -> std::expected<Published, std::string> {
        std::string rel = "files/" + file_name;
        fs::path path = o.out_dir / "files" / file_name;
        if (auto w = write_archive(path, entries); !w) return std::unexpected(w.error());
        written.push_back(rel);
        Published p;
        p.url = join_url(base, rel);
        if (mirror) p.mirror_url = join_url(*mirror, rel);
        if (!o.sha256 && !signing) return p;
        auto digest = sha256_file(path);
        if (!digest) return std::unexpected(digest.error());
        if (signing) p.sha256 = *digest;
        if (o.sha256) {
            if (auto w = write_text(o.out_dir / "files" / (file_name + ".sha256"), *digest + "\n"); !w) {
                return std::unexpected(w.error());
            }
            written.push_back(rel + ".sha256");
            p.sha256_url = join_url(base, rel + ".sha256");
        }
        return p;
    };

    auto app = publish(fmt::format("KestroOrdune-{}-Win64.zip", o.version), *entries);
    if (!app) return std::unexpected(app.error());
    // The manifest describes the tree an install of the archive gives: without the top folder.
    auto manifest = publish_manifest(o.out_dir, o.version, *build);
    if (!manifest) return std::unexpected(manifest.error());
    written.insert(written.end(), manifest->written.begin(), manifest->written.end());
    app->manifest_url = join_url(base, manifest->rel);
    if (mirror) app->manifest_mirror_url = join_url(*mirror, manifest->rel);
    app->manifest_sha256 = manifest->sha256;
    app->manifest_zst_url = join_url(base, manifest->zst_rel);
    app->manifest_zst_sha256 = manifest->zst_sha256;

    std::optional<Published> launcher;
    if (o.launcher) {
        fs::directory_entry file(*o.launcher);
        // Executable whatever the source's mode: the staged launcher is started directly.
        std::vector<ZipSource> launcher_entries{{kLauncherEntryName, *o.launcher, 0755, mtime_of(file)}};
        auto p = publish(fmt::format("KestroLauncher-{}-Windows-x64.zip", *o.launcher_version), launcher_entries);
        if (!p) return std::unexpected(p.error());
        launcher = *p;
    }

    std::string summary = o.summary.value_or(fmt::format("Kestro Ordune {}", o.version));
    std::string changelog_url;
    if (o.changelog_url) {
        changelog_url = *o.changelog_url;
    } else {
        std::string rel = fmt::format("changelog/{}.html", o.version);
        std::string page = fmt::format(
            "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Kestro Ordune {0}</title></head>\n"
            "<body><h1>Kestro Ordune {0}</h1>\n<p>{1}</p></body></html>\n",
            html_escape(o.version), html_escape(summary));
        fs::create_directories(o.out_dir / "changelog", ec);
        if (auto w = write_text(o.out_dir / rel, page); !w) return std::unexpected(w.error());
        written.push_back(rel);
        changelog_url = join_url(base, rel);
    }

    auto download = [](const char* name, const Published& p) {
        ojson d = ojson::object();
        d["os"] = "windows";
        d["name"] = name;
        d["url"] = p.url;
        if (p.mirror_url) d["mirrorUrl"] = *p.mirror_url;
        if (p.sha256_url) d["sha256Url"] = *p.sha256_url;
        if (p.sha256) d["sha256"] = *p.sha256;
        if (p.manifest_url) d["manifestUrl"] = *p.manifest_url;
        if (p.manifest_mirror_url) d["manifestMirrorUrl"] = *p.manifest_mirror_url;
        if (p.manifest_sha256) d["manifestSha256"] = *p.manifest_sha256;
        if (p.manifest_zst_url) d["manifestZstUrl"] = *p.manifest_zst_url;
        if (p.manifest_zst_sha256) d["manifestZstSha256"] = *p.manifest_zst_sha256;
        return d;
    };
    ojson data = ojson::object();
    data["version"] = o.version;
    data["release-date"] = o.release_date.value_or(utc_text("%Y-%m-%d"));
    data["summary"] = summary;
    // The application first: the installer takes the first URL holding "Win64.zip".
    data["downloads"] = ojson::array({download(kAppDownloadName, *app)});
    if (launcher) data["downloads"].push_back(download(kLauncherDownloadName, *launcher));
    if (o.launcher_version) data["launcherVersion"] = *o.launcher_version;
    data["changelogUrl"] = changelog_url;
    ojson answer = ojson::object();
    answer["id"] = fmt::format("ordune-{}", o.version);
    answer["lastModified"] = utc_text("%Y-%m-%dT%H:%M:%SZ");
    answer["data"] = std::move(data);
    if (signing) {
        auto files = write_signed_answer(o.out_dir, std::move(answer), sequence, o.expires_days, *keys);
        if (!files) return std::unexpected(files.error());
        written.insert(written.end(), files->begin(), files->end());
        return written;
    }
    std::string text;
    try {
        text = answer.dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("cannot write the channel answer: {}", e.what()));
    }
    if (auto w = write_text(o.out_dir / kChannelAnswerPath, text); !w) return std::unexpected(w.error());
    written.push_back(kChannelAnswerPath);
    return written;
}

}  // namespace kestro::release_tool
