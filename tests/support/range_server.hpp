// A loopback HTTP/1.1 server of one file that answers range requests the way a
// test asks: an ETag and If-Range, a connection dropped or held part-way, ranges
// ignored, later answers failing. Every request is logged with what it was sent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestro::test {

class RangeServer {
public:
    struct Behaviour {
        std::string body;
        std::string etag = "\"v1\"";  // empty: no ETag (nor Last-Modified)
        bool ranges = true;           // false: every answer is a 200 with the whole body
        // The first `drops` answers close the connection after sending this many
        // body bytes.
        std::optional<std::size_t> drop_after = std::nullopt;
        int drops = 1;
        // The first answer stops sending at this offset and waits: after release()
        // it sends the rest, at the server's end it closes the connection.
        std::optional<std::size_t> hold_at = std::nullopt;
        // Answers after the first get this status and no body (0: answer normally).
        int later_status = 0;
        // A 206 that covers only this many bytes from where it was asked (0: the rest).
        std::size_t range_length = 0;
        // A 206 that sends this many bytes more than its Content-Range states.
        std::size_t range_surplus = 0;
    };

    struct Request {
        std::string range;     // the Range header, empty when absent
        std::string if_range;  // the If-Range header, empty when absent
        int status = 0;
        std::size_t body_bytes = 0;  // body bytes actually written
    };

    explicit RangeServer(Behaviour behaviour);
    ~RangeServer();
    RangeServer(const RangeServer&) = delete;
    RangeServer& operator=(const RangeServer&) = delete;

    // http://127.0.0.1:{port}{path}; any path serves the one file.
    std::string url(const std::string& path = "/file.zip") const;
    std::vector<Request> log();
    std::size_t body_bytes_served();
    // True once the held answer has sent its part.
    bool holding();
    void release();
    // Changes the file (and its ETag) for the answers that follow.
    void replace(std::string body, std::string etag);
    // From now on answers neither drop nor fail.
    void heal();

private:
    void accept_loop();
    void answer(int fd);

    Behaviour behaviour_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool holding_ = false;
    bool released_ = false;
    int answers_ = 0;
    std::vector<Request> log_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace kestro::test
