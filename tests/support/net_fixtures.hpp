// Helpers for tests against loopback servers: a gate that holds stalling handlers,
// a self-signed certificate, a bound loopback socket, and a port that refuses connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "support/test_support.hpp"

namespace kestro::test {

// Handlers that must stall wait on the gate; the test opens it before its server
// stops (a server waits for its handlers).
class Gate {
public:
    void open();
    // True once opened; false when `limit` passed first.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Answers with a body of `length` announced bytes that sends `first_piece`, then
// stalls until the gate opens, and then drops the connection.
void serve_stalled_body(httplib::Response& res, std::size_t length, const char* content_type, std::string first_piece,
                        Gate& gate);

// A key and a certificate for 127.0.0.1 signed by nothing the system trusts.
class SelfSignedCertificate {
public:
    SelfSignedCertificate();  // runs the openssl command
    std::filesystem::path cert() const { return dir_ / "cert.pem"; }
    std::filesystem::path key() const { return dir_ / "key.pem"; }

private:
    TempDir dir_;
};

// A TCP socket bound to a free 127.0.0.1 port, not yet listening, and that port.
struct BoundSocket {
    int socket;
    int port;
};
BoundSocket bind_loopback_socket();

// A 127.0.0.1 port that refuses connections for as long as this object lives: a
// socket is bound to it but never listens. Holding the port keeps another test's
// server, started at the same time, from being given it.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort();
    ~RefusingLoopbackPort();
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

    std::string url(const std::string& path = "") const;

private:
    int socket_ = -1;
    int port_ = 0;
};

}  // namespace kestro::test
