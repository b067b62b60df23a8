// TEMPORARY stand-ins for the download and extraction code until it lands; removed then.
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "download/checksum.hpp"
#include "download/download.hpp"
#include "install/extract.hpp"

namespace kestro::download {

namespace {
struct Ctx {
    std::FILE* f;
    const std::atomic<bool>* cancel;
    const ProgressCallback* progress;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool cancelled = false;
};
size_t write_cb(char* p, size_t s, size_t n, void* u) {
    auto* c = static_cast<Ctx*>(u);
    if (c->cancel->load()) {
        c->cancelled = true;
        return 0;
    }
    size_t w = std::fwrite(p, 1, s * n, c->f);
    c->done += w;
    (*c->progress)(c->done, c->total, 0.0);
    return w;
}
size_t str_cb(char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
}
}  // namespace

std::expected<DownloadResult, std::string> download_file(const std::string& url, const std::filesystem::path& dest,
                                                         const std::atomic<bool>& cancel,
                                                         const ProgressCallback& progress, const DownloadLimits&) {
    std::FILE* f = std::fopen(dest.c_str(), "wb");
    if (!f) return std::unexpected(std::string("Failed to create file"));
    Ctx c{f, &cancel, &progress};
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    std::fclose(f);
    if (c.cancelled || (rc == CURLE_OK && cancel.load())) {
        std::remove(dest.c_str());
        return std::unexpected(std::string("Download cancelled"));
    }
    if (rc != CURLE_OK) return std::unexpected(fmt::format("Failed to download from {}: {}", url, curl_easy_strerror(rc)));
    progress(c.done, c.total, 0.0);
    return DownloadResult{dest, c.done};
}

std::expected<DownloadResult, std::string> download_with_fallback(const std::string& primary,
                                                                  const std::optional<std::string>& mirror,
                                                                  const std::filesystem::path& dest,
                                                                  const std::atomic<bool>& cancel,
                                                                  const ProgressCallback& progress,
                                                                  const DownloadLimits& limits) {
    auto r = download_file(primary, dest, cancel, progress, limits);
    if (r || !mirror) return r;
    return download_file(*mirror, dest, cancel, progress, limits);
}

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("Failed to open"));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

std::expected<void, std::string> verify_sha256(const std::filesystem::path& path, std::string_view expected) {
    auto d = sha256_file(path);
    if (!d) return std::unexpected(d.error());
    std::string e(expected);
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.pop_back();
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.front()))) e.erase(0, 1);
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e == *d) return {};
    return std::unexpected(fmt::format("checksum mismatch: expected {}, got {}", e, *d));
}

std::expected<std::string, std::string> fetch_checksum(const std::string& url, std::chrono::milliseconds) {
    std::string body;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, str_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) return std::unexpected(fmt::format("Failed to fetch checksum from {}: {}", url, curl_easy_strerror(rc)));
    if (code / 100 != 2) return std::unexpected(fmt::format("Checksum URL {} returned HTTP {}", url, code));
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
    return body;
}

}  // namespace kestro::download

namespace kestro::install {

std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination) {
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, archive.c_str(), 8192) != ARCHIVE_OK) {
        std::string e = archive_error_string(a) ? archive_error_string(a) : "?";
        archive_read_free(a);
        return std::unexpected(fmt::format("Failed to read zip archive: {}", e));
    }
    std::filesystem::create_directories(destination);
    struct archive_entry* entry;
    std::string err;
    while (true) {
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            err = fmt::format("Failed to read zip entry: {}", archive_error_string(a));
            break;
        }
        std::string name = archive_entry_pathname(entry);
        if (name.find("..") != std::string::npos || name.starts_with("/")) continue;
        auto out = destination / name;
        if (name.ends_with("/")) {
            std::filesystem::create_directories(out);
            continue;
        }
        std::filesystem::create_directories(out.parent_path());
        std::ofstream o(out, std::ios::binary);
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) o.write(buf, n);
        if (n < 0) {
            err = fmt::format("Failed to extract file {}: {}", out.string(), archive_error_string(a));
            break;
        }
    }
    archive_read_free(a);
    if (!err.empty()) return std::unexpected(err);
    return {};
}

std::expected<void, std::string> extract_tar_gz(const std::filesystem::path&, const std::filesystem::path&) {
    return std::unexpected(std::string("not yet"));
}

std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination) {
    return extract_zip(archive, destination);
}

}  // namespace kestro::install
