// Content-Range reader: what it accepts is a consistent range that reads back
// the same from its plain form, and every plain form of a consistent range with
// a total is accepted.
#include "checks.hpp"

#include <cstring>

#include <fmt/format.h>

#include "download/content_range.hpp"

namespace kestro::fuzz {

namespace {

std::string plain_form(const download::ContentRange& r) {
    return r.total ? fmt::format("bytes {}-{}/{}", r.first, r.last, *r.total)
                   : fmt::format("bytes {}-{}/*", r.first, r.last);
}

bool same(const download::ContentRange& a, const download::ContentRange& b) {
    return a.first == b.first && a.last == b.last && a.total == b.total;
}

std::optional<std::string> check_accepted(const download::ContentRange& r, std::string_view from) {
    if (r.last < r.first) return fmt::format("{:?} gives a range that ends before it starts", from);
    if (r.total && r.last >= *r.total) return fmt::format("{:?} gives a range that ends at or past its total", from);
    std::string plain = plain_form(r);
    auto again = download::parse_content_range(plain);
    if (!again || !same(*again, r)) return fmt::format("{:?} reads as {:?}, which reads back differently", from, plain);
    return std::nullopt;
}

std::uint64_t number_at(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint64_t v = 0;
    if (at < in.size()) std::memcpy(&v, in.data() + at, std::min<std::size_t>(8, in.size() - at));
    return v;
}

}  // namespace

std::optional<std::string> check_content_range(std::span<const std::uint8_t> input) {
    if (input.empty()) return std::nullopt;
    auto rest = input.subspan(1);
    if (input[0] % 4 != 0) {
        std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        auto parsed = download::parse_content_range(text);
        return parsed ? check_accepted(*parsed, text) : std::nullopt;
    }
    // Three numbers (small ones often, so that they meet), written the plain way:
    // accepted exactly when the range is consistent.
    std::uint64_t first = number_at(rest, 1), last = number_at(rest, 9), total = number_at(rest, 17);
    std::uint8_t shape = rest.empty() ? 0 : rest[0];
    if (shape & 1) first %= 1024;
    if (shape & 2) last %= 1024;
    if (shape & 4) total %= 1024;
    bool star = shape & 8;
    download::ContentRange wanted{first, last, star ? std::nullopt : std::optional<std::uint64_t>(total)};
    std::string text = plain_form(wanted);
    bool consistent = first <= last && (star || last < total);
    auto parsed = download::parse_content_range(text);
    // A reader may refuse an unknown total: a 206 without one cannot be checked against its file.
    if (star && !parsed) return std::nullopt;
    if (parsed.has_value() != consistent)
        return fmt::format("{:?} is {}, yet {}", text, consistent ? "consistent" : "inconsistent",
                           parsed ? "accepted" : "refused");
    if (parsed && !same(*parsed, wanted)) return fmt::format("{:?} reads as {:?}", text, plain_form(*parsed));
    return std::nullopt;
}

}  // namespace kestro::fuzz
