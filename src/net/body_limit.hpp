// When waiting for a response body has lasted too long: the time rule of the
// body limit, kept apart from the transfer loop so it can be checked with any clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "platform/clock.hpp"

namespace kestro::net {

class BodyTimer {
public:
    using TimePoint = platform::MonotonicClock::time_point;

    // `start` is when the head arrived (WholeBody counts from there) and, until
    // data_arrived is called, the last moment data was seen (EachRead).
    BodyTimer(BodyLimit kind, std::chrono::milliseconds limit, TimePoint start);

    void data_arrived(TimePoint now) { last_data_ = now; }
    // The failure text once the limit has passed at `now`; none before.
    std::optional<std::string> expired(TimePoint now) const;
    // The moment the limit passes if no data arrives, for bounding a wait.
    TimePoint deadline() const;

private:
    BodyLimit kind_;
    std::chrono::milliseconds limit_;
    TimePoint start_;
    TimePoint last_data_;
};

}  // namespace kestro::net
