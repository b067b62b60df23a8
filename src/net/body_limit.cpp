// The body limit's time rule.
#include "net/body_limit.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kestro::net {

// Keeps the start and the last arrival of data as separate moments, so one deadline comparison
// serves both kinds of limit.
BodyTimer::BodyTimer(BodyLimit kind, std::chrono::milliseconds limit, TimePoint start)
    : kind_(kind), limit_(limit), start_(start), last_data_(start) {}

BodyTimer::TimePoint BodyTimer::deadline() const {
    return (kind_ == BodyLimit::EachRead ? last_data_ : start_) + limit_;
}

std::optional<std::string> BodyTimer::expired(TimePoint now) const {
    // The deadline itself counts as late: with a limit of 100 ms, 99 ms still passes and 100 ms
    // fails.
    if (now < deadline()) return std::nullopt;
    const auto ms = std::max<std::int64_t>(limit_.count(), 0);
    if (kind_ == BodyLimit::EachRead) return fmt::format("timed out: no data received for {} ms", ms);
    return fmt::format("timed out: body not complete after {} ms", ms);
}

}  // namespace kestro::net
