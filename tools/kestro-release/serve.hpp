// `kestro-release serve`: a release folder over HTTP(S) on the loopback address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::release_tool {

struct ServeOptions {
    std::filesystem::path dir;
    int port = 0;                               // 0: any free port
    std::optional<std::filesystem::path> cert;  // PEM; with key, HTTPS
    std::optional<std::filesystem::path> key;
    std::optional<std::filesystem::path> port_file;
    // Bytes per second for each response body; 0: as fast as the network goes.
    // Slows a local demo down enough to watch the download progress.
    std::uint64_t rate = 0;
};

// Serves `dir` on 127.0.0.1 until SIGTERM or SIGINT. Prints "listening on
// {url}" once the socket accepts connections (and writes the port to the port
// file), then one line per request: method, path, status. Returns the exit status.
// Call before any other thread exists: it blocks the stop signals process-wide.
int serve_release(const ServeOptions& options);

// The file below `root` (canonical) that a decoded request path names, or
// nothing when the path climbs out of it ("..", a link leading elsewhere) or
// holds a backslash or NUL, or names something hidden (a name starting with
// "."). Missing files resolve to their would-be path.
std::optional<std::filesystem::path> resolve_request_path(const std::filesystem::path& root,
                                                          std::string_view request_path);

// application/json for the channel answers (below "api/") and .json files.
std::string content_type_for(std::string_view request_path);

}  // namespace kestro::release_tool
