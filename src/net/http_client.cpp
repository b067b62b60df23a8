// The HTTP client on libcurl's multi interface: our own loop drives the transfer,
// so the head deadline, the body limits and the cancel flag are checked here
// instead of relying on libcurl's timers (none for the head, a late low-speed one).
#include "net/http_client.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/body_limit.hpp"
#include "net/http_status.hpp"
#include "platform/clock.hpp"
#include "text/ascii_case.hpp"

namespace kestro::net {

namespace {

using Clock = platform::MonotonicClock;

// The cancel flag is looked at least this often while a wait is pending.
constexpr std::chrono::milliseconds kPollSlice{50};
// libcurl's receive buffer: far larger than its 16 KiB default so a fast link
// needs fewer trips through the loop and the writer gets whole large pieces.
constexpr long kReceiveBuffer = 512 * 1024;
// Body bytes that arrive together with the head, before anyone streams them.
// When this is full the transfer pauses until stream() is called.
constexpr std::size_t kEarlyBodyCapacity = 64 * 1024;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::once_flag g_init_once;
CURLcode g_init_result = CURLE_OK;

long to_ms(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 0)); }

}  // namespace

// One request and its response: the handles and what the callbacks have gathered.
// Heap-allocated so that the callbacks' pointer to it survives moves of the response.
struct Transfer {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<curl_slist, HeaderListDeleter> request_headers;
    bool attached = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
    ClientOptions options;
    const std::atomic<bool>* cancel = nullptr;

    // Header block being received: its status and whether it names a Location.
    long block_status = 0;
    bool block_has_location = false;
    bool head_complete = false;
    // The header lines of the block being received, raw; the last block's stay.
    std::vector<std::string> block_lines;

    bool done = false;
    CURLcode result = CURLE_OK;

    // Until stream() sets a sink, body bytes are kept in `early` (reserved once);
    // the transfer pauses when it is full and libcurl keeps the rest.
    std::vector<char> early;
    bool paused = false;
    const BodySink* sink = nullptr;
    std::size_t max_piece = 0;
    bool stopped = false;
    std::uint64_t received = 0;
    // Pieces end at multiples of max_piece in the body, so a writer's file writes stay
    // page-aligned (a misaligned stream of small writes costs the page cache half as
    // much again). `carry` joins what libcurl split across callbacks; it is handed
    // over early only when no more data is at hand.
    std::vector<char> carry;
    std::uint64_t offset = 0;
    // An exception from the sink must not unwind through libcurl: it is kept here
    // and rethrown once libcurl has returned.
    std::exception_ptr sink_failure;
    std::optional<BodyTimer> body_timer;  // set once the head has arrived

    long status = 0;
    std::optional<std::uint64_t> length;

    ~Transfer() {
        if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    }

    std::string describe(CURLcode code) const {
        if (error_buffer[0] != '\0') return error_buffer;
        return curl_easy_strerror(code);
    }

    // One trip through libcurl; fails only when the multi interface itself does.
    [[nodiscard]] std::expected<void, std::string> step() {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) return std::unexpected(std::string(curl_multi_strerror(mc)));
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE) {
                done = true;
                result = msg->data.result;
            }
        }
        return {};
    }

    [[nodiscard]] std::expected<void, std::string> wait(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int timeout = static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kPollSlice).count());
        CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, timeout, nullptr);
        if (mc != CURLM_OK) return std::unexpected(std::string(curl_multi_strerror(mc)));
        return {};
    }

    bool hand_over(const char* data, std::size_t length) {
        try {
            if (!(*sink)(std::span<const char>(data, length))) stopped = true;
        } catch (...) {
            sink_failure = std::current_exception();
            stopped = true;
        }
        return !stopped;
    }

    // Gives the sink whole pieces up to the next multiple of max_piece and keeps a
    // short tail in `carry`. False once the sink has asked to stop.
    bool feed(const char* data, std::size_t length) {
        while (length > 0) {
            std::size_t room = max_piece - static_cast<std::size_t>(offset % max_piece);
            std::size_t n = std::min(room, length);
            if (carry.empty() && n == room) {
                if (!hand_over(data, n)) return false;
            } else {
                carry.insert(carry.end(), data, data + n);
                if (n == room && !flush()) return false;
            }
            offset += n;
            data += n;
            length -= n;
        }
        return true;
    }

    bool flush() {
        if (carry.empty()) return true;
        bool go_on = hand_over(carry.data(), carry.size());
        carry.clear();
        return go_on;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        std::size_t length = size * count;
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 301 Moved Permanently" or "HTTP/2 200": the code follows the first space.
            self->block_status = 0;
            self->block_has_location = false;
            self->block_lines.clear();
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                    self->block_status = self->block_status * 10 + (line[i] - '0');
                }
            }
        } else if (line == "\r\n" || line == "\n") {
            // End of a header block: interim answers and followed redirects are not the head.
            bool interim = self->block_status >= 100 && self->block_status <= 199;
            bool redirect = self->block_status >= 300 && self->block_status <= 399 && self->block_has_location;
            if (!interim && !redirect) self->head_complete = true;
        } else {
            if (text::starts_with_ignoring_ascii_case(line, "location:")) {
                // libcurl ignores an empty Location, and so does not follow it.
                self->block_has_location =
                    line.find_first_not_of(" \t\r\n", std::string_view("location:").size()) != std::string_view::npos;
            }
            if (!self->head_complete) self->block_lines.emplace_back(line);
        }
        return length;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        std::size_t length = size * count;
        if (self->stopped) return 0;  // anything short of `length` aborts the transfer
        if (self->sink == nullptr) {
            if (!self->early.empty() && self->early.size() + length > kEarlyBodyCapacity) {
                // libcurl keeps this piece and hands it over again once unpaused.
                self->paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            self->early.insert(self->early.end(), data, data + length);
            self->received += length;
            return length;
        }
        self->received += length;
        return self->feed(data, length) ? length : 0;
    }
};

namespace {

// The body of HttpResponse::stream, with the sink in place.
[[nodiscard]] std::expected<StreamEnd, std::string> stream_to_sink(Transfer& t) {
    if (!t.early.empty()) {
        bool go_on = t.feed(t.early.data(), t.early.size());
        t.early.clear();
        if (!go_on) return StreamEnd::Stopped;
    }
    if (t.paused) {
        // Unpausing hands what libcurl held back to the sink at once.
        t.paused = false;
        CURLcode rc = curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
        if (t.stopped) return StreamEnd::Stopped;
        if (rc != CURLE_OK) return std::unexpected(t.describe(rc));
    }

    BodyTimer& timer = *t.body_timer;
    timer.data_arrived(Clock::now());
    for (;;) {
        if (t.stopped) return StreamEnd::Stopped;
        if (t.done) {
            // What arrived before the end (or before a failure) still goes to the sink.
            if (!t.flush()) return StreamEnd::Stopped;
            if (t.result != CURLE_OK) return std::unexpected(t.describe(t.result));
            return StreamEnd::Complete;
        }
        const std::uint64_t before = t.received;
        if (auto s = t.step(); !s) return std::unexpected(s.error());
        if (t.stopped || t.done) continue;
        const auto now = Clock::now();
        const bool got_data = t.received != before;
        if (got_data) {
            timer.data_arrived(now);
        } else if (!t.flush()) {
            // Nothing more at hand, so the reader gets the short tail now rather than later.
            return StreamEnd::Stopped;
        }
        if (t.cancel != nullptr && t.cancel->load()) return std::unexpected(std::string("cancelled"));
        if (auto late = timer.expired(now)) return std::unexpected(std::move(*late));
        if (!got_data) {
            if (auto w = t.wait(timer.deadline()); !w) return std::unexpected(w.error());
        }
    }
}

}  // namespace

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const { return transfer_->status; }
std::string HttpResponse::status_line() const { return status_text(transfer_->status); }
std::optional<std::uint64_t> HttpResponse::content_length() const { return transfer_->length; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const std::string& line : transfer_->block_lines) {
        std::string_view text(line);
        if (text.size() <= name.size() || text[name.size()] != ':') continue;
        if (!text::starts_with_ignoring_ascii_case(text, name)) continue;
        text.remove_prefix(name.size() + 1);
        auto first = text.find_first_not_of(" \t");
        auto last = text.find_last_not_of(" \t\r\n");
        if (first == std::string_view::npos || last < first) return std::string();
        return std::string(text.substr(first, last - first + 1));
    }
    return std::nullopt;
}

std::expected<StreamEnd, std::string> HttpResponse::stream(std::size_t max_piece, const BodySink& sink) {
    Transfer& t = *transfer_;
    t.max_piece = std::max<std::size_t>(max_piece, 1);
    t.carry.reserve(t.max_piece);
    t.sink = &sink;
    auto end = stream_to_sink(t);
    t.sink = nullptr;
    if (t.sink_failure) std::rethrow_exception(t.sink_failure);
    return end;
}

std::expected<HttpClient, std::string> HttpClient::create(const ClientOptions& options) {
    std::call_once(g_init_once, [] { g_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_init_result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(g_init_result)));
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
        return std::unexpected(std::string("libcurl was built without TLS support"));
    }
    return HttpClient(options);
}

std::expected<HttpResponse, std::string> HttpClient::get(const std::string& url, const std::atomic<bool>* cancel,
                                                         const std::vector<std::string>& headers) const {
    // libcurl guesses "http://" for a URL without a scheme ("host/path", "127.0.0.1:8080/x"),
    // which would send a request nobody asked for in plain text; such a URL is refused.
    if (!text::is_http_url(url)) return std::unexpected(std::string("not an absolute http:// or https:// URL"));
    auto t = std::make_unique<Transfer>();
    t->options = options_;
    t->cancel = cancel;
    t->easy.reset(curl_easy_init());
    t->multi.reset(curl_multi_init());
    if (!t->easy || !t->multi) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    t->early.reserve(kEarlyBodyCapacity);

    CURL* e = t->easy.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_ERRORBUFFER, t->error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A proxy's CONNECT answer is not the response; keep it out of the header callback.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, t.get());
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, t.get());
    for (const std::string& header : headers) {
        curl_slist* grown = curl_slist_append(t->request_headers.get(), header.c_str());
        if (grown == nullptr) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
        (void)t->request_headers.release();  // now owned through `grown`
        t->request_headers.reset(grown);
    }
    if (t->request_headers) set(CURLOPT_HTTPHEADER, t->request_headers.get());
    if (rc != CURLE_OK) return std::unexpected(t->describe(rc));

    if (CURLMcode mc = curl_multi_add_handle(t->multi.get(), e); mc != CURLM_OK) {
        return std::unexpected(std::string(curl_multi_strerror(mc)));
    }
    t->attached = true;

    // A flag set before the call is the caller's to test; only a new Cancel ends the wait.
    const bool cancel_at_start = cancel != nullptr && cancel->load();
    const auto deadline = Clock::now() + options_.head_limit;
    for (;;) {
        if (auto s = t->step(); !s) return std::unexpected(s.error());
        if (t->head_complete || t->done) break;
        if (cancel != nullptr && !cancel_at_start && cancel->load()) {
            return std::unexpected(std::string("cancelled"));
        }
        if (Clock::now() >= deadline) {
            return std::unexpected(fmt::format("timed out: no response within {} ms", to_ms(options_.head_limit)));
        }
        if (auto w = t->wait(deadline); !w) return std::unexpected(w.error());
    }
    // A transfer that failed after its head (a dropped body) is the reader's to report.
    if (t->done && !t->head_complete && t->result != CURLE_OK) return std::unexpected(t->describe(t->result));

    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t->status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        t->length = static_cast<std::uint64_t>(length);
    }
    t->body_timer.emplace(options_.body_limit_kind, options_.body_limit, Clock::now());
    return HttpResponse(std::move(t));
}

}  // namespace kestro::net
