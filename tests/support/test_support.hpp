// Shared test fixtures of the Linux tests: environment overrides, loopback HTTP
// servers, ZIP archives by libarchive; the core of files and waiting with them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "crypto/sha256.hpp"
#include "support/files.hpp"
#include "support/waiting.hpp"

namespace kestro::test {

// Sets (or unsets, with nullopt) an environment variable for the fixture's lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points the data directory at a temporary folder: data_dir() is dir/KestroLauncher.
class TempDataHome {
public:
    TempDataHome() : env_("XDG_DATA_HOME", dir_.path().string()) {}
    std::filesystem::path data_dir() const { return dir_.path() / "KestroLauncher"; }
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// An HTTP server on 127.0.0.1 with a free port, running on its own thread.
// Register routes on server() before calling start().
class LoopbackServer {
public:
    LoopbackServer();
    // An HTTPS server with the given PEM certificate and key.
    LoopbackServer(const std::filesystem::path& cert, const std::filesystem::path& key);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return *server_; }
    void start();
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:{port}" followed by path.
    std::string url(const std::string& path = "") const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
};

// `size` bytes from a generator seeded with `seed`: the same every run, and
// nothing Deflate can shrink.
std::string random_bytes(std::size_t size, unsigned seed);

// SHA-256 of `data` as 64 lower-case hex digits: the launcher's own digest.
using crypto::sha256_hex;

// A Deflate ZIP archive written by libarchive, entries in the given order; names
// ending in "/" become directory entries. Files get `file_mode` (0755 for builds
// whose programs must run), directories 0755. A libarchive failure fails the calling test.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries, unsigned file_mode = 0644);

}  // namespace kestro::test
