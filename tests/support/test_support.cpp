// Shared test fixtures.
#include "support/test_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kestro::test {

namespace fs = std::filesystem;

// Fixtures that change or serve the test process's surroundings, and generators for test data.
// ScopedEnv saves a variable, overrides it and puts it back on destruction. LoopbackServer binds a
// port, listens on its own thread and joins that thread in stop(), which the destructor also
// calls; url() needs the port that start() obtains. random_bytes and make_zip return their bytes
// in a string.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the change below, since setenv may invalidate the pointer. A variable that was
    // not set leaves old_ empty, and the destructor then unsets it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const fs::path& cert, const fs::path& key)
    : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
    // Binding happens on the calling thread, so the port is known before the server thread exists
    // and url() is right once start() returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    if (!wait_until([&] { return server_->is_running(); }, std::chrono::seconds(20), std::chrono::milliseconds(1))) {
        throw std::runtime_error("the loopback server did not start");
    }
}

void LoopbackServer::stop() {
    // A server that was not started, or is already stopped, has no joinable thread, so a repeated
    // stop() does nothing.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string LoopbackServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    // Keeps the low 8 bits of each 32-bit draw.
    for (char& c : out) c = static_cast<char>(generator());
    return out;
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries, unsigned file_mode) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_deflate(a);
    // libarchive hands its output to this callback block by block; returning the full size tells
    // it that the whole block was taken.
    auto append = [](archive*, void* sink, const void* buffer, size_t size) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(buffer), size);
        return static_cast<la_ssize_t>(size);
    };
    EXPECT_EQ(archive_write_open(a, &out, nullptr, append, nullptr), ARCHIVE_OK) << archive_error_string(a);
    for (const auto& [name, content] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        const bool is_dir = name.ends_with("/");
        archive_entry_set_filetype(e, is_dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, is_dir ? 0755 : file_mode);
        // The size belongs to the entry's header, so it is set before archive_write_header; a
        // directory's content is ignored.
        archive_entry_set_size(e, is_dir ? 0 : static_cast<la_int64_t>(content.size()));
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        if (!is_dir) {
            EXPECT_EQ(archive_write_data(a, content.data(), content.size()), static_cast<la_ssize_t>(content.size()))
                << archive_error_string(a);
        }
        archive_entry_free(e);
    }
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
    archive_write_free(a);
    return out;
}

}  // namespace kestro::test
