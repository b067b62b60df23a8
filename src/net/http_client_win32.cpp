// The HTTP client on WinHTTP in asynchronous mode: our own loop waits for each
// completion in short slices, so the head deadline, the body limits and the
// cancel flag are checked here, and closing the request handle ends whatever is
// pending. WinHTTP's own timers are set out of the way.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "net/body_limit.hpp"
#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "platform/clock.hpp"
#include "platform/os_error.hpp"
#include "text/ascii_case.hpp"

namespace kestro::net {

namespace {

using Clock = platform::MonotonicClock;

// The cancel flag is looked at least this often while a wait is pending.
constexpr std::chrono::milliseconds kPollSlice{50};
// WinHTTP's resolve, connect, send and receive timers: far beyond any limit of
// ours, which the loop enforces by closing the request.
constexpr int kWinHttpTimeout = 24 * 60 * 60 * 1000;
// One read never asks for more than this, whatever piece size the reader wants.
constexpr std::size_t kMaxRead = 16 * 1024 * 1024;
// Answers to a proxy's 407 before its challenge counts as the response.
constexpr int kProxyAuthAttempts = 2;

struct HandleCloser {
    void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

long to_ms(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 0)); }

std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// What a certificate failure was, from WINHTTP_CALLBACK_STATUS_SECURE_FAILURE's flags.
std::string certificate_problem(DWORD flags) {
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "certificate not issued by a trusted authority";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "certificate does not name the host";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "certificate expired or not yet valid";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "certificate revoked";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) return "certificate revocation could not be checked";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "certificate invalid";
    return "secure channel error";
}

// WinHTTP's errors have no text in the system message table.
std::string describe(DWORD code, DWORD secure_flags = 0) {
    const char* text = nullptr;
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT: text = "the operation timed out"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "could not resolve the host name"; break;
    case ERROR_WINHTTP_CANNOT_CONNECT: text = "could not connect to the server"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: text = "the connection was reset or closed"; break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: text = "the server's response is not valid HTTP"; break;
    case ERROR_WINHTTP_REDIRECT_FAILED: text = "redirect not followed (more than 10, or not to http or https)"; break;
    case ERROR_WINHTTP_INVALID_URL: text = "invalid URL"; break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: text = "not an http or https URL"; break;
    case ERROR_WINHTTP_OPERATION_CANCELLED: text = "the operation was cancelled"; break;
    case ERROR_WINHTTP_LOGIN_FAILURE: text = "the proxy refused the login"; break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return fmt::format("TLS failure: the secure channel could not be set up (WinHTTP error {})", code);
    case ERROR_WINHTTP_SECURE_FAILURE:
        return fmt::format("TLS failure: {} (WinHTTP error {})", certificate_problem(secure_flags), code);
    default: return platform::error_text(static_cast<int>(code));
    }
    return fmt::format("{} (WinHTTP error {})", text, code);
}

// What WinHTTP's callback reports to the loop waiting for the pending call.
// WinHTTP keeps a reference (the request's context) until the handle closes,
// so a read that completes after the loop has given up still writes into a
// living buffer.
struct Completion {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    DWORD error = 0;
    DWORD secure_flags = 0;
    DWORD bytes = 0;
    std::vector<char> buffer;
};
using CompletionRef = std::shared_ptr<Completion>;

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    if (context == 0) return;
    auto* ref = reinterpret_cast<CompletionRef*>(context);
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        delete ref;
        return;
    }
    Completion& c = **ref;
    std::lock_guard lock(c.mutex);
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: c.done = true; break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        c.bytes = info != nullptr ? *static_cast<const DWORD*>(info) : 0;
        c.done = true;
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        c.bytes = length;
        c.done = true;
        break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info != nullptr) c.secure_flags = *static_cast<const DWORD*>(info);
        return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        c.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
        if (c.error == 0) c.error = ERROR_WINHTTP_INTERNAL_ERROR;
        c.done = true;
        break;
    default: return;
    }
    c.changed.notify_all();
}

enum class Wait { Done, Cancelled, TimedOut };

// A proxy chosen for one session: WINHTTP_PROXY_INFO's two strings.
struct ProxyChoice {
    std::wstring proxy;
    std::wstring bypass;
};

struct IeConfig {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    bool read = false;
    IeConfig() { read = ::WinHttpGetIEProxyConfigForCurrentUser(&config) != FALSE; }
    ~IeConfig() {
        for (wchar_t* s : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
            if (s != nullptr) ::GlobalFree(s);
        }
    }
    bool discovers() const { return read && (config.fAutoDetect || config.lpszAutoConfigUrl != nullptr); }
    std::optional<ProxyChoice> named() const {
        if (!read || config.lpszProxy == nullptr || config.lpszProxy[0] == L'\0') return std::nullopt;
        return ProxyChoice{config.lpszProxy, config.lpszProxyBypass ? config.lpszProxyBypass : L""};
    }
};

// WPAD or the PAC file of the user's settings for `url`: the proxy it names, none
// for DIRECT; a failed discovery gives the settings' named proxy, as Windows'
// own programs fall back. Bounded by `limit`; WinHTTP runs it on this thread.
std::optional<ProxyChoice> discover_proxy(const IeConfig& ie, const std::wstring& url,
                                          std::chrono::milliseconds limit) {
    Handle lookup(
        ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!lookup) return ie.named();
    const int ms = static_cast<int>(std::clamp<std::int64_t>(limit.count(), 1, kWinHttpTimeout));
    ::WinHttpSetTimeouts(lookup.get(), ms, ms, ms, ms);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (ie.config.fAutoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (ie.config.lpszAutoConfigUrl != nullptr) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = ie.config.lpszAutoConfigUrl;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!::WinHttpGetProxyForUrl(lookup.get(), url.c_str(), &options, &info)) return ie.named();
    std::optional<ProxyChoice> choice;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
        choice = ProxyChoice{info.lpszProxy, info.lpszProxyBypass ? info.lpszProxyBypass : L""};
    }
    if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
    return choice;
}

Handle open_async(DWORD access, const ProxyChoice* proxy = nullptr) {
    // No user agent: the request carries WinHTTP's own headers only.
    return Handle(::WinHttpOpen(nullptr, access, proxy ? proxy->proxy.c_str() : WINHTTP_NO_PROXY_NAME,
                                proxy && !proxy->bypass.empty() ? proxy->bypass.c_str() : WINHTTP_NO_PROXY_BYPASS,
                                WINHTTP_FLAG_ASYNC));
}

// A session with the system proxy for `url`. A proxy named in the user's Internet
// settings is given to the session as it stands: the automatic proxy would take the
// same one, and a WinHTTP that accepts the automatic flag without acting on it
// (Wine's) would otherwise go direct. Discovery (WPAD, PAC) is left to the
// automatic proxy (Windows 8.1 and later) and done here where it is missing.
Handle open_session(const std::wstring& url, std::chrono::milliseconds limit) {
    const IeConfig ie;
    if (!ie.discovers()) {
        if (auto named = ie.named()) return open_async(WINHTTP_ACCESS_TYPE_NAMED_PROXY, &*named);
    }
    if (Handle automatic = open_async(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY)) return automatic;
    if (ie.discovers()) {
        if (auto found = discover_proxy(ie, url, limit)) return open_async(WINHTTP_ACCESS_TYPE_NAMED_PROXY, &*found);
    }
    return open_async(WINHTTP_ACCESS_TYPE_NO_PROXY);
}

// Integrated authentication for a proxy that asked for it: Negotiate or NTLM with
// the user's logon. False when the proxy offers neither.
bool answer_proxy_challenge(HINTERNET request) {
    DWORD supported = 0, first = 0, target = 0;
    if (!::WinHttpQueryAuthSchemes(request, &supported, &first, &target)) return false;
    DWORD scheme = 0;
    if (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) {
        scheme = WINHTTP_AUTH_SCHEME_NEGOTIATE;
    } else if (supported & WINHTTP_AUTH_SCHEME_NTLM) {
        scheme = WINHTTP_AUTH_SCHEME_NTLM;
    } else {
        return false;
    }
    // The default credentials go to the proxy the user configured; WinHTTP's
    // default policy would keep them for intranet hosts only.
    DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    ::WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy);
    return ::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr) != FALSE;
}

std::optional<std::wstring> query_header(HINTERNET request, DWORD which) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    return value;
}

std::optional<std::uint64_t> parse_length(const std::wstring& text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    return value;
}

}  // namespace

// One request and its response. Handles close in reverse order: request first.
struct Transfer {
    Handle session;
    Handle connect;
    Handle request;
    CompletionRef completion = std::make_shared<Completion>();
    DWORD_PTR context = 0;  // the callback's CompletionRef
    const std::atomic<bool>* cancel = nullptr;
    std::optional<BodyTimer> body_timer;  // set once the head has arrived

    long status = 0;
    std::optional<std::uint64_t> length;
    std::string head;  // the final head's header lines, CRLF-separated
    std::uint64_t received = 0;

    // Before a call that completes through the callback (perhaps before it returns).
    void begin() {
        std::lock_guard lock(completion->mutex);
        completion->done = false;
        completion->error = 0;
        completion->bytes = 0;
    }

    Wait wait(Clock::time_point deadline, const std::atomic<bool>* watched) {
        Completion& c = *completion;
        std::unique_lock lock(c.mutex);
        for (;;) {
            if (c.done) return Wait::Done;
            if (watched != nullptr && watched->load()) return Wait::Cancelled;
            const auto now = Clock::now();
            if (now >= deadline) return Wait::TimedOut;
            c.changed.wait_for(lock, std::min<Clock::duration>(kPollSlice, deadline - now));
        }
    }

    // The failure of the call just completed; none when it succeeded.
    std::optional<std::string> failure() {
        std::lock_guard lock(completion->mutex);
        if (completion->error == 0) return std::nullopt;
        return describe(completion->error, completion->secure_flags);
    }

    // Ends whatever is pending; the callback still sees the handle close.
    void abandon() { request.reset(); }
};

namespace {

// One send and the wait for its final head (WinHTTP follows the redirects).
[[nodiscard]] std::expected<void, std::string> send_and_receive(Transfer& t, Clock::time_point deadline,
                                                                const std::atomic<bool>* watched,
                                                                std::chrono::milliseconds limit) {
    auto waited = [&](BOOL started) -> std::expected<void, std::string> {
        if (!started) return std::unexpected(describe(::GetLastError()));
        switch (t.wait(deadline, watched)) {
        case Wait::Cancelled: t.abandon(); return std::unexpected(std::string("cancelled"));
        case Wait::TimedOut:
            t.abandon();
            return std::unexpected(fmt::format("timed out: no response within {} ms", to_ms(limit)));
        case Wait::Done: break;
        }
        if (auto f = t.failure()) return std::unexpected(std::move(*f));
        return {};
    };
    t.begin();
    // The send sets the request's context anew: the same reference again.
    if (auto sent = waited(::WinHttpSendRequest(t.request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                WINHTTP_NO_REQUEST_DATA, 0, 0, t.context));
        !sent) {
        return sent;
    }
    t.begin();
    return waited(::WinHttpReceiveResponse(t.request.get(), nullptr));
}

// The wait for a body call's completion, within the body limit and the cancel flag.
[[nodiscard]] std::expected<void, std::string> wait_for_data(Transfer& t, const BodyTimer& timer) {
    switch (t.wait(timer.deadline(), t.cancel)) {
    case Wait::Cancelled: t.abandon(); return std::unexpected(std::string("cancelled"));
    case Wait::TimedOut: t.abandon(); return std::unexpected(timer.expired(Clock::now()).value_or("timed out"));
    case Wait::Done: break;
    }
    if (auto f = t.failure()) return std::unexpected(std::move(*f));
    return {};
}

[[nodiscard]] std::expected<StreamEnd, std::string> stream_to_sink(Transfer& t, std::size_t max_piece,
                                                                   const BodySink& sink) {
    BodyTimer& timer = *t.body_timer;
    timer.data_arrived(Clock::now());
    Completion& c = *t.completion;
    const std::size_t piece = std::min(max_piece, kMaxRead);
    if (c.buffer.size() < piece) c.buffer.resize(piece);
    for (;;) {
        if (!t.request) return std::unexpected(std::string("the transfer has already ended"));
        // Wait for data, then read no more than is at hand: a read of more than
        // that may wait for the rest (Wine's does, on the calling thread).
        t.begin();
        if (!::WinHttpQueryDataAvailable(t.request.get(), nullptr)) return std::unexpected(describe(::GetLastError()));
        if (auto w = wait_for_data(t, timer); !w) return std::unexpected(w.error());
        DWORD available = 0;
        {
            std::lock_guard lock(c.mutex);
            available = c.bytes;
        }
        if (available == 0) {
            // WinHTTP ends a body cut short before its announced length as if it were whole.
            if (t.length && t.received < *t.length) {
                return std::unexpected(
                    fmt::format("connection closed with {} of {} bytes received", t.received, *t.length));
            }
            return StreamEnd::Complete;
        }
        // A read never crosses a multiple of the piece size, so full pieces stay aligned.
        const std::size_t room = piece - static_cast<std::size_t>(t.received % piece);
        t.begin();
        if (!::WinHttpReadData(t.request.get(), c.buffer.data(),
                               static_cast<DWORD>(std::min<std::size_t>(room, available)), nullptr)) {
            return std::unexpected(describe(::GetLastError()));
        }
        if (auto w = wait_for_data(t, timer); !w) return std::unexpected(w.error());
        DWORD n = 0;
        {
            std::lock_guard lock(c.mutex);
            n = c.bytes;
        }
        if (n == 0) return std::unexpected(std::string("the connection ended during a read"));
        t.received += n;
        const auto now = Clock::now();
        timer.data_arrived(now);
        if (!sink(std::span<const char>(c.buffer.data(), n))) return StreamEnd::Stopped;
        if (t.cancel != nullptr && t.cancel->load()) {
            t.abandon();
            return std::unexpected(std::string("cancelled"));
        }
        if (auto late = timer.expired(now)) {
            t.abandon();
            return std::unexpected(std::move(*late));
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
    std::string_view rest(transfer_->head);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        if (!text::starts_with_ignoring_ascii_case(line, name)) continue;
        line.remove_prefix(name.size() + 1);
        const auto first = line.find_first_not_of(" \t");
        const auto last = line.find_last_not_of(" \t");
        if (first == std::string_view::npos) return std::string();
        return std::string(line.substr(first, last - first + 1));
    }
    return std::nullopt;
}

std::expected<StreamEnd, std::string> HttpResponse::stream(std::size_t max_piece, const BodySink& sink) {
    return stream_to_sink(*transfer_, std::max<std::size_t>(max_piece, 1), sink);
}

std::expected<HttpClient, std::string> HttpClient::create(const ClientOptions& options) { return HttpClient(options); }

std::expected<HttpResponse, std::string> HttpClient::get(const std::string& url, const std::atomic<bool>* cancel,
                                                         const std::vector<std::string>& headers) const {
    if (!text::is_http_url(url)) return std::unexpected(std::string("not an absolute http:// or https:// URL"));
    const std::wstring wide_url = to_wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts) ||
        parts.dwHostNameLength == 0) {
        return std::unexpected(fmt::format("invalid URL: {}", describe(::GetLastError())));
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty() || path.front() != L'/') path.insert(0, L"/");
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    auto t = std::make_unique<Transfer>();
    t->cancel = cancel;
    t->session = open_session(wide_url, options_.head_limit);
    if (!t->session) return std::unexpected(describe(::GetLastError()));
    t->connect.reset(::WinHttpConnect(t->session.get(), host.c_str(), parts.nPort, 0));
    if (!t->connect) return std::unexpected(describe(::GetLastError()));
    t->request.reset(::WinHttpOpenRequest(t->connect.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!t->request) return std::unexpected(describe(::GetLastError()));

    HINTERNET request = t->request.get();
    if (::WinHttpSetStatusCallback(request, &on_status,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                       WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return std::unexpected(describe(::GetLastError()));
    }
    // The callback's reference, released when WinHTTP reports the handle closing.
    auto* ref = new CompletionRef(t->completion);
    t->context = reinterpret_cast<DWORD_PTR>(ref);
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &t->context, sizeof t->context)) {
        delete ref;
        return std::unexpected(describe(::GetLastError()));
    }
    ::WinHttpSetTimeouts(request, kWinHttpTimeout, kWinHttpTimeout, kWinHttpTimeout, kWinHttpTimeout);
    // libcurl's rules: redirects between http and https either way, at most 10, no cookies kept.
    DWORD redirect_policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
    DWORD max_redirects = 10;
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &redirect_policy, sizeof redirect_policy);
    ::WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects, sizeof max_redirects);
    ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);

    for (const std::string& header : headers) {
        const std::wstring line = to_wide(header);
        if (!::WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(line.size()),
                                        WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
            return std::unexpected(describe(::GetLastError()));
        }
    }

    // A flag set before the call is the caller's to test; only a new Cancel ends the wait.
    const bool cancel_at_start = cancel != nullptr && cancel->load();
    const std::atomic<bool>* watched = cancel_at_start ? nullptr : cancel;
    const auto deadline = Clock::now() + options_.head_limit;

    for (int attempt = 0;; ++attempt) {
        if (auto head = send_and_receive(*t, deadline, watched, options_.head_limit); !head) {
            return std::unexpected(head.error());
        }
        DWORD status = 0;
        DWORD size = sizeof status;
        if (!::WinHttpQueryHeaders(t->request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            return std::unexpected(describe(::GetLastError()));
        }
        t->status = static_cast<long>(status);
        if (status != HTTP_STATUS_PROXY_AUTH_REQ || attempt == kProxyAuthAttempts ||
            !answer_proxy_challenge(t->request.get())) {
            break;
        }
    }

    // The header lines without the status line, as Latin-1 text the way they came.
    if (auto raw = query_header(t->request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
        const auto first_break = raw->find(L"\r\n");
        for (std::size_t i = first_break == std::wstring::npos ? raw->size() : first_break + 2; i < raw->size(); ++i) {
            const wchar_t c = (*raw)[i];
            t->head.push_back(c < 0x100 ? static_cast<char>(c) : '?');
        }
    }
    // A chunked body announces no length even if a Content-Length came with it.
    const bool chunked = query_header(t->request.get(), WINHTTP_QUERY_TRANSFER_ENCODING).has_value();
    if (!chunked) {
        if (auto text = query_header(t->request.get(), WINHTTP_QUERY_CONTENT_LENGTH)) t->length = parse_length(*text);
    }
    t->body_timer.emplace(options_.body_limit_kind, options_.body_limit, Clock::now());
    return HttpResponse(std::move(t));
}

}  // namespace kestro::net
