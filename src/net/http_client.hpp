// The launcher's one HTTP(S) client, on libcurl (http_client.cpp) or on WinHTTP
// (http_client_win32.cpp): a GET with a limit on the wait for the response head
// and a separate limit on the body, redirects followed, the system's TLS
// verification and proxy, and the body streamed to the caller in pieces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::net {

// How the body limit counts.
enum class BodyLimit {
    WholeBody,  // the whole body must have arrived within the limit, counted from the head
    EachRead,   // each wait for more data may last at most the limit; a steady transfer never ends
};

struct ClientOptions {
    // From sending the request until the final response head is complete,
    // connection set-up, TLS handshake and redirect hops included.
    std::chrono::milliseconds head_limit = std::chrono::seconds(30);
    std::chrono::milliseconds body_limit = std::chrono::seconds(30);
    BodyLimit body_limit_kind = BodyLimit::WholeBody;
};

struct Transfer;

// Receives the body piece by piece; returns false to stop the transfer there.
// The piece is only valid during the call.
using BodySink = std::function<bool(std::span<const char>)>;

enum class StreamEnd {
    Complete,  // the whole body went to the sink
    Stopped,   // the sink returned false
};

// An accepted response head with its body still on the wire. Move-only; dropping
// it closes the connection. Used on one thread.
class HttpResponse {
public:
    explicit HttpResponse(std::unique_ptr<Transfer> transfer);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    long status() const;
    bool is_success() const { return status() >= 200 && status() <= 299; }
    // "404 Not Found", see status_text().
    std::string status_line() const;
    // The exact length the response announced (Content-Length), none otherwise.
    std::optional<std::uint64_t> content_length() const;
    // The value of a header of the final head (name without regard to case, the
    // first if repeated, surrounding blanks removed); none when absent.
    std::optional<std::string> header(std::string_view name) const;

    // Hands the body to `sink` in order, in pieces of at most `max_piece` bytes,
    // mostly straight from where the library received them. Pieces end at multiples of
    // `max_piece` in the body except when no more data is at hand. Fails on a
    // transfer error (after handing over what came before it), when the body limit
    // passes, or when the cancel flag given to get() is seen set while waiting for
    // data (within about 50 ms). Call once.
    [[nodiscard]] std::expected<StreamEnd, std::string> stream(std::size_t max_piece, const BodySink& sink);
    // The whole body. A body larger than `max_size` fails without being read further
    // (at once when its announced length says so), so a hostile server cannot fill memory;
    // every caller names its cap.
    [[nodiscard]] std::expected<std::string, std::string> read_all(std::size_t max_size);

private:
    std::unique_ptr<Transfer> transfer_;
};

class HttpClient {
public:
    // Fails when libcurl cannot be initialised or has no TLS support (WinHTTP: never).
    [[nodiscard]] static std::expected<HttpClient, std::string> create(const ClientOptions& options);

    // Sends a GET without a body, with `headers` ("Name: value") added to the library's
    // own (none by default); returns once the final head (after
    // at most 10 redirects, http and https only) has arrived, whatever its status.
    // Only an absolute http:// or https:// URL is sent; any other text fails at once.
    // `cancel` (may be null) must outlive the response. When it becomes set during
    // the head wait the call fails promptly; a flag already set at the call is left
    // to the caller's own test, so the request still goes out.
    [[nodiscard]] std::expected<HttpResponse, std::string> get(const std::string& url,
                                                               const std::atomic<bool>* cancel = nullptr,
                                                               const std::vector<std::string>& headers = {}) const;

private:
    explicit HttpClient(const ClientOptions& options) : options_(options) {}
    ClientOptions options_;
};

}  // namespace kestro::net
