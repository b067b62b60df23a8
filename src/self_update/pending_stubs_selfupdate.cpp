// TEMPORARY: stand-ins for functions of other areas until they land on main.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "download/checksum.hpp"
#include "download/download.hpp"
#include "install/extract.hpp"
#include "install/launch.hpp"
#include "platform/platform.hpp"
#include "text/unicode_text.hpp"

namespace kestro {

namespace {

std::string status_text(long code) {
    if (code == 404) return "404 Not Found";
    if (code == 500) return "500 Internal Server Error";
    return fmt::format("{} <unknown status code>", code);
}

struct Sink {
    std::string* body = nullptr;
    std::ofstream* file = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled = false;
};

size_t on_data(char* p, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    if (sink->cancel && sink->cancel->load()) {
        sink->cancelled = true;
        return 0;
    }
    if (sink->body) sink->body->append(p, size * n);
    if (sink->file) sink->file->write(p, static_cast<std::streamsize>(size * n));
    return size * n;
}

}  // namespace

namespace download {

std::expected<DownloadResult, std::string> download_file(const std::string& url, const std::filesystem::path& dest,
                                                         const std::atomic<bool>& cancel,
                                                         const ProgressCallback& progress, const DownloadLimits&) {
    std::string body;
    Sink sink{&body, nullptr, &cancel};
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(c);
    if (sink.cancelled || cancel.load()) return std::unexpected(std::string("Download cancelled"));
    if (rc != CURLE_OK) return std::unexpected(fmt::format("Failed to download from {}: {}", url, curl_easy_strerror(rc)));
    if (code < 200 || code > 299) return std::unexpected(fmt::format("Download from {} returned HTTP {}", url, status_text(code)));
    std::ofstream out(dest, std::ios::binary);
    out << body;
    if (progress) progress(body.size(), body.size(), 0.0);
    return DownloadResult{dest, body.size()};
}

std::expected<DownloadResult, std::string> download_with_fallback(const std::string& primary,
                                                                  const std::optional<std::string>& mirror,
                                                                  const std::filesystem::path& dest,
                                                                  const std::atomic<bool>& cancel,
                                                                  const ProgressCallback& progress,
                                                                  const DownloadLimits& limits) {
    auto r = download_file(primary, dest, cancel, progress, limits);
    if (r || !mirror) return r;
    std::cerr << fmt::format("Primary download failed ({}), trying mirror: {}\n", r.error(), *mirror);
    return download_file(*mirror, dest, cancel, progress, limits);
}

std::expected<std::string, std::string> fetch_checksum(const std::string& url, std::chrono::milliseconds) {
    std::string body;
    Sink sink{&body, nullptr, nullptr};
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return std::unexpected(fmt::format("Failed to fetch checksum from {}: {}", url, curl_easy_strerror(rc)));
    if (code < 200 || code > 299) return std::unexpected(fmt::format("Checksum URL {} returned HTTP {}", url, status_text(code)));
    return text::trim_white_space(body);
}

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("Failed to open {}: no such file", path.string()));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buf[8192];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount()));
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

std::expected<void, std::string> verify_sha256(const std::filesystem::path& path, std::string_view expected) {
    auto actual = sha256_file(path);
    if (!actual) return std::unexpected(actual.error());
    std::string want = text::to_lower(text::trim_white_space(expected));
    if (want == *actual) return {};
    return std::unexpected(fmt::format("checksum mismatch: expected {}, got {}", want, *actual));
}

}  // namespace download

namespace install {

std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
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
    int r;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        std::ofstream out(destination / archive_entry_pathname(entry), std::ios::binary);
        const void* buf;
        size_t size;
        la_int64_t off;
        while (archive_read_data_block(a, &buf, &size, &off) == ARCHIVE_OK) out.write(static_cast<const char*>(buf), static_cast<std::streamsize>(size));
    }
    std::string e = r != ARCHIVE_EOF && archive_error_string(a) ? archive_error_string(a) : "";
    archive_read_free(a);
    if (r != ARCHIVE_EOF) return std::unexpected(fmt::format("Failed to read zip archive: {}", e));
    return {};
}

std::expected<void, std::string> launch_application(const std::filesystem::path& instance_dir, bool launch_mode) {
    auto exe = instance_dir / (launch_mode ? IMAGEJ_EXECUTABLE : APPLICATION_EXECUTABLE);
    std::error_code ec;
    (void)std::filesystem::status(exe, ec);
    if (ec || !std::filesystem::exists(exe)) return std::unexpected(fmt::format("Executable not found: {}", exe.string()));
    auto child = platform::spawn_process(exe, launch_mode ? std::vector<std::string>{} : std::vector<std::string>{"--display-mode=ordune"});
    if (!child) return std::unexpected(fmt::format("Failed to launch {}: {}", exe.string(), child.error()));
    return {};
}

}  // namespace install

}  // namespace kestro
