// The whole body of a response, for both clients: read through stream(), so the
// limits and the cancel flag work as they do for a streamed body.
#include <fmt/format.h>

#include "net/http_client.hpp"

namespace kestro::net {

namespace {

// The pieces the body is gathered in: few trips through the sink, little memory
// beyond the body itself.
constexpr std::size_t kReadAllPiece = 64 * 1024;

}  // namespace

std::expected<std::string, std::string> HttpResponse::read_all(std::size_t max_size) {
    auto too_large = [&] { return std::unexpected(fmt::format("body larger than the limit of {} bytes", max_size)); };
    if (content_length() && *content_length() > max_size) return too_large();
    std::string body;
    bool over = false;
    auto end = stream(kReadAllPiece, [&](std::span<const char> piece) {
        over = piece.size() > max_size - body.size();
        if (!over) body.append(piece.data(), piece.size());
        return !over;
    });
    if (over) return too_large();
    if (!end) return std::unexpected(end.error());
    return body;
}

}  // namespace kestro::net
