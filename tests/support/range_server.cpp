// The range server on plain POSIX sockets: one thread per connection, one
// request per connection ("Connection: close").
#include "support/range_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "support/net_fixtures.hpp"

namespace kestro::test {

namespace {

// Serves one in-memory body over loopback HTTP and misbehaves where the test asked it to. An
// acceptor thread hands each connection to a thread of its own, which reads the request head,
// chooses status and byte range under the mutex, and sends with the mutex released. The same mutex
// guards the behaviour, the log and the flags that tests read or change meanwhile. A held answer
// sleeps on the condition variable until release() or the destructor wakes it.
std::string header_value(std::string_view head, std::string_view name) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        // The last line has no CRLF after it; npos - at then exceeds what is left, and substr
        // stops at the end.
        std::string_view line = head.substr(at, head.find("\r\n", at) - at);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            std::equal(name.begin(), name.end(), line.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
    }
    return {};
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
        // would end the test program. One call may take only part of the data, hence the loop.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

RangeServer::RangeServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    auto bound = bind_loopback_socket();
    listener_ = bound.socket;
    port_ = bound.port;
    if (::listen(listener_, 16) != 0) throw std::runtime_error("range server: cannot listen on 127.0.0.1");
    acceptor_ = std::thread([this] { accept_loop(); });
}

RangeServer::~RangeServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor is joined before the connections, because only it adds to connections_; after
    // that the vector can be walked without the lock.
    acceptor_.join();
    ::close(listener_);
    for (auto& connection : connections_) connection.join();
}

std::string RangeServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RangeServer::Request> RangeServer::log() {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t RangeServer::body_bytes_served() {
    std::lock_guard lock(mutex_);
    std::size_t sum = 0;
    // body_bytes is filled in after sending, so an answer still writing its first part counts as
    // 0.
    for (const auto& r : log_) sum += r.body_bytes;
    return sum;
}

bool RangeServer::holding() {
    std::lock_guard lock(mutex_);
    return holding_;
}

void RangeServer::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void RangeServer::replace(std::string body, std::string etag) {
    std::lock_guard lock(mutex_);
    behaviour_.body = std::move(body);
    behaviour_.etag = std::move(etag);
}

void RangeServer::heal() {
    std::lock_guard lock(mutex_);
    // A hold, a shortened range or a surplus stays in force.
    behaviour_.drop_after.reset();
    behaviour_.later_status = 0;
}

void RangeServer::accept_loop() {
    for (;;) {
        // Wakes every 50 ms even without a client, so that stopping_ is checked again.
        pollfd p{listener_, POLLIN, 0};
        ::poll(&p, 1, 50);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        if ((p.revents & POLLIN) == 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] {
            answer(fd);
            ::close(fd);
        });
    }
}

void RangeServer::answer(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A client that leaves before the blank line gets no answer, no log entry and no answer
        // number.
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    Request request{header_value(head, "Range"), header_value(head, "If-Range"), 200, 0};

    std::unique_lock lock(mutex_);
    const int index = answers_++;
    // Copies, so that replace() during a slow send cannot change an answer already under way.
    const std::string base_body = behaviour_.body;
    const std::string etag = behaviour_.etag;
    const std::size_t size = base_body.size();
    std::size_t first = 0;
    std::string extra;
    if (index > 0 && behaviour_.later_status != 0) {
        request.status = behaviour_.later_status;
    } else if (behaviour_.ranges && request.range.starts_with("bytes=") && request.range.ends_with("-") &&
               (request.if_range.empty() || request.if_range == etag)) {
        // Skips the six characters of "bytes="; "bytes=100-" gives 100. An If-Range that differs
        // from the current ETag never gets here and receives the whole body as a 200.
        first = std::strtoull(request.range.c_str() + 6, nullptr, 10);
        if (first >= size) {
            request.status = 416;
            extra = "Content-Range: bytes */" + std::to_string(size) + "\r\n";
        } else {
            request.status = 206;
            // Content-Range ends are inclusive: from 100 with range_length 50 in a 1000-byte body,
            // the header says "bytes 100-149/1000".
            const std::size_t last =
                behaviour_.range_length > 0 ? std::min(first + behaviour_.range_length, size) - 1 : size - 1;
            extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                    std::to_string(size) + "\r\n";
        }
    }
    // end is exclusive. For other statuses it equals first, which makes the Content-Length 0.
    std::size_t end = request.status == 200 || request.status == 206 ? size : first;
    std::string body = base_body;
    if (request.status == 206) {
        // Continuing that example with a surplus of 10: the body is cut to 150 bytes, ten 'Z' are
        // added and end becomes 160. Content-Length then says 60 while Content-Range still covers
        // 50.
        if (behaviour_.range_length > 0) end = std::min(first + behaviour_.range_length, size);
        body.resize(end);
        body.append(behaviour_.range_surplus, 'Z');
        end += behaviour_.range_surplus;
    }
    std::size_t stop = end;
    // drop_after counts from the start of the range, so 20 on a range from 100 stops at 120.
    if (behaviour_.drop_after && index < behaviour_.drops) stop = std::min(first + *behaviour_.drop_after, end);
    const bool hold = behaviour_.hold_at && index == 0;
    // hold_at is an offset in the file, clamped into the range being sent; on the first answer it
    // overrides a drop.
    if (hold) stop = std::clamp(*behaviour_.hold_at, first, end);
    // An index rather than a reference, because other answers may grow log_ and move its entries
    // during the send.
    const std::size_t log_index = log_.size();
    log_.push_back(request);
    lock.unlock();

    std::string reason = request.status == 200   ? "OK"
                         : request.status == 206 ? "Partial Content"
                         : request.status == 416 ? "Range Not Satisfiable"
                                                 : "Error";
    // The full length is announced even when sending will stop early, which is how the client can
    // tell that the body was cut short.
    std::string response = "HTTP/1.1 " + std::to_string(request.status) + " " + reason + "\r\n" +
                           "Content-Length: " + std::to_string(end - first) + "\r\n" + extra +
                           (etag.empty() ? "" : "ETag: " + etag + "\r\n") +
                           "Accept-Ranges: bytes\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, response.data(), response.size())) return;
    std::size_t sent = 0;
    if (send_all(fd, body.data() + first, stop - first)) sent = stop - first;
    if (stop == end || sent == 0) {
        std::lock_guard relock(mutex_);
        log_[log_index].body_bytes = sent;
        return;
    }
    lock.lock();
    log_[log_index].body_bytes = sent;
    if (!hold) return;
    // Set after the first part is sent and logged, so a test that sees holding() also finds those
    // bytes in the log.
    holding_ = true;
    // released_ is never reset, so a release() that came earlier lets the answer pass straight
    // through.
    changed_.wait(lock, [&] { return stopping_ || released_; });
    if (stopping_) return;
    lock.unlock();
    const bool rest_sent = send_all(fd, body.data() + stop, end - stop);
    std::lock_guard relock(mutex_);
    if (rest_sent) log_[log_index].body_bytes += end - stop;
}

}  // namespace kestro::test
