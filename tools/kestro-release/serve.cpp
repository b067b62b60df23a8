// `kestro-release serve`: cpp-httplib on 127.0.0.1, files read at request time.
#include "serve.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <expected>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace kestro::release_tool {

namespace fs = std::filesystem;

namespace {

// Answers GET requests with files from one folder over HTTP, or HTTPS when a certificate and key
// are given. serve_release checks the options, blocks the stop signals, binds the port, announces
// it and then blocks in the accept loop, while a second thread waits for a signal to end that
// loop. Each request goes through serve_file, which has resolve_request_path map the URL to a path
// under the root and then streams the file. Handlers share no file state, but the log lines of all
// threads pass through the one lock in print_line.
constexpr const char* kLoopback = "127.0.0.1";

// Request paths come from the network: control characters must not forge log lines.
std::string printable(std::string_view text) {
    std::string out;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, compare below 0x20 and be logged as a question mark.
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out;
}

// The logger may call this from several server threads at once, so the lock keeps text and newline
// together. The flush lets a program reading stdout through a pipe see each line at once,
// including the "listening on" line it may be waiting for.
void print_line(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Compares whole path components, not characters: with outer /srv/rel, the path /srv/rel/a is
// inside but /srv/release is not, because "release" differs from "rel". Equal paths count as
// inside. Both paths must already be canonical, since ".." and links are not interpreted here.
bool is_inside(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

// Writes a sibling file first and renames it over the target, so a process polling for the port
// file finds either no new file or a complete number. The inner block closes the stream before the
// rename.
[[nodiscard]] std::expected<void, std::string> write_port_file(const fs::path& path, int port) {
    fs::path partial = path;
    partial += fmt::format(".partial-{}", ::getpid());
    {
        std::ofstream out(partial, std::ios::trunc);
        out << port << "\n";
        out.flush();
        if (!out) return std::unexpected(fmt::format("cannot write port file {}", path.string()));
    }
    std::error_code ec;
    fs::rename(partial, path, ec);
    if (ec) return std::unexpected(fmt::format("cannot write port file {}: {}", path.string(), ec.message()));
    return {};
}

void serve_file(const fs::path& root, std::uint64_t rate, const httplib::Request& req, httplib::Response& res) {
    auto path = resolve_request_path(root, req.path);
    if (!path) {
        res.status = 403;
        res.set_content("Forbidden\n", "text/plain");
        return;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) {
        res.status = 404;
        res.set_content("Not Found\n", "text/plain");
        return;
    }
    auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
    auto size = fs::file_size(*path, ec);
    if (!*file || ec) {
        res.status = 500;
        res.set_content("Cannot read the file\n", "text/plain");
        return;
    }
    // Status left to the library: 200, or 206 for a range request.
    std::string type = content_type_for(req.path);
    if (size == 0) {
        res.set_content("", type);
        return;
    }
    // Streamed (the open stream keeps a file that a new pack replaces meanwhile).
    // With a rate, chunks of a twentieth of a second's worth, each but the last followed
    // by its share of time (the request is logged once the last is sent; a client that
    // has it whole must not be able to finish its work before that).
    std::size_t chunk = 65536;
    if (rate > 0) chunk = static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 20, 1, chunk));
    res.set_content_provider(
        size, type, [file, rate, chunk, size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[65536];
            file->clear();
            file->seekg(static_cast<std::streamoff>(offset));
            file->read(buffer, static_cast<std::streamsize>(std::min(length, chunk)));
            auto got = file->gcount();
            if (got <= 0) return false;
            if (!sink.write(buffer, static_cast<std::size_t>(got))) return false;
            if (rate > 0 && offset + static_cast<std::size_t>(got) < size) {
                std::this_thread::sleep_for(
                    std::chrono::microseconds(static_cast<std::uint64_t>(got) * 1'000'000 / rate));
            }
            return true;
        });
}

}  // namespace

std::optional<fs::path> resolve_request_path(const fs::path& root, std::string_view request_path) {
    if (!request_path.starts_with('/')) return std::nullopt;
    fs::path path = root;
    std::size_t start = 1;
    while (start <= request_path.size()) {
        std::size_t end = request_path.find('/', start);
        if (end == std::string_view::npos) end = request_path.size();
        std::string_view segment = request_path.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        // Hidden names are never part of a release: the staging folder and partial files.
        if (segment.starts_with('.') || segment.find('\\') != std::string_view::npos ||
            segment.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        path /= std::string(segment);
    }
    // A link inside the folder must not lead out of it.
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    if (ec || !is_inside(real, root)) return std::nullopt;
    return real;
}

// Works on the URL path rather than the file name, because the channel answer has no extension and
// is recognised only by its "/api/" prefix. That test comes first and so wins over the suffixes.
std::string content_type_for(std::string_view request_path) {
    auto ends_with = [&](std::string_view suffix) { return request_path.ends_with(suffix); };
    if (request_path.starts_with("/api/") || ends_with(".json")) return "application/json";
    if (ends_with(".zip")) return "application/zip";
    if (ends_with(".sha256") || ends_with(".txt")) return "text/plain; charset=utf-8";
    if (ends_with(".html")) return "text/html; charset=utf-8";
    return "application/octet-stream";
}

int serve_release(const ServeOptions& options) {
    std::error_code ec;
    // resolve_request_path compares resolved paths with this root, so it has to be canonical too;
    // a relative or linked folder would make each comparison fail.
    fs::path root = fs::canonical(options.dir, ec);
    if (ec || !fs::is_directory(root, ec)) {
        std::cerr << fmt::format("kestro-release: {} is not a folder\n", options.dir.string());
        return 2;
    }
    if (options.cert.has_value() != options.key.has_value()) {
        std::cerr << "kestro-release: --cert and --key go together\n";
        return 2;
    }

    // Stop signals are taken by one thread with sigwait; every thread started
    // later (the server's pool) inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // A signal that arrives during the setup below stays pending until the waiter thread collects
    // it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::unique_ptr<httplib::Server> server;
    if (options.cert) {
        server = std::make_unique<httplib::SSLServer>(options.cert->c_str(), options.key->c_str());
    } else {
        server = std::make_unique<httplib::Server>();
    }
    // A plain HTTP server always reports itself valid, so this branch is reached only with a
    // certificate and key, and both can be dereferenced in the message.
    if (!server->is_valid()) {
        std::cerr << fmt::format("kestro-release: cannot load certificate {} with key {}\n", options.cert->string(),
                                 options.key->string());
        return 1;
    }
    // The library's default adds SO_REUSEPORT, with which a second server would
    // silently share a port that is already taken; keep only SO_REUSEADDR.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The root is captured by reference, which holds because listen_after_bind returns before this
    // function's locals go away.
    server->Get(".*", [&root, rate = options.rate](const httplib::Request& req, httplib::Response& res) {
        serve_file(root, rate, req, res);
    });
    server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
        print_line(fmt::format("{} {} {}", printable(req.method), printable(req.path), res.status));
    });

    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port(kLoopback);
    } else if (!server->bind_to_port(kLoopback, port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << fmt::format("kestro-release: cannot listen on {}:{}\n", kLoopback, options.port);
        return 1;
    }
    // Bound sockets already queue connections, so the port may be announced before the accept loop runs.
    if (options.port_file) {
        if (auto w = write_port_file(*options.port_file, port); !w) {
            std::cerr << "kestro-release: " << w.error() << "\n";
            return 1;
        }
    }
    // Printed after the port file is written, so whoever waits for this line can read the file
    // straight away.
    print_line(fmt::format("listening on {}://{}:{}", options.cert ? "https" : "http", kLoopback, port));

    std::atomic<bool> done = false;
    std::thread waiter([&] {
        // The wait is cut into 100 ms ticks so that the thread also notices when the accept loop
        // ended by itself. An unlimited wait would then leave the join below hanging until a
        // signal came.
        timespec tick{0, 100'000'000};
        while (!done) {
            if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
                // stop() does nothing until the accept loop runs, so repeat it until the loop has ended.
                while (!done) {
                    server->stop();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return;
            }
        }
    });
    bool listened = server->listen_after_bind();
    // Has to be set before the join, since both loops in the waiter end only on this flag.
    done = true;
    waiter.join();
    if (!listened) {
        std::cerr << "kestro-release: the server stopped on an error\n";
        return 1;
    }
    print_line("stopped");
    return 0;
}

}  // namespace kestro::release_tool
