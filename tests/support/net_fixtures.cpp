// Loopback server helpers.
#include "support/net_fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kestro::test {

// Supplies what loopback tests need to control timing and failure: a one-way gate, a throwaway
// certificate, and sockets on ports the system picks. A stalled response sends its first piece and
// then sits in the gate's wait until a test opens it or the wait's limit runs out.
void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a waiter between its check and its sleep cannot miss the
        // notification. Nothing sets it back, so later waits return at once.
        open_ = true;
    }
    changed_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_; });
}

SelfSignedCertificate::SelfSignedCertificate() {
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -keyout '" +
        key().string() + "' -out '" + cert().string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

BoundSocket bind_loopback_socket() {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) throw std::runtime_error("no socket for a loopback port");
    // The zeroed port asks the system for a free one, which getsockname then reads back into
    // address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(socket);
        throw std::runtime_error("could not bind a loopback port");
    }
    // From here the caller owns the socket and has to close it.
    return {socket, ntohs(address.sin_port)};
}

RefusingLoopbackPort::RefusingLoopbackPort() {
    auto bound = bind_loopback_socket();
    socket_ = bound.socket;
    port_ = bound.port;
}

RefusingLoopbackPort::~RefusingLoopbackPort() { ::close(socket_); }

std::string RefusingLoopbackPort::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void serve_stalled_body(httplib::Response& res, std::size_t length, const char* content_type, std::string first_piece,
                        Gate& gate) {
    // The provider runs after this function has returned, so it owns first_piece; gate is held by
    // reference and must outlive the response.
    res.set_content_provider(
        length, content_type,
        [&gate, first_piece = std::move(first_piece)](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write(first_piece.data(), first_piece.size());
            gate.wait();
            return false;
        });
}

}  // namespace kestro::test
