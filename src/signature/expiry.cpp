// Reading and writing the UTC times of signed answers.
#include "signature/expiry.hpp"

#include <fmt/format.h>

namespace kestro::signature {

namespace {

// The digits of text[at, at + count), or -1 when any is not a digit.
int number_at(std::string_view text, std::size_t at, std::size_t count) {
    // The caller has checked the text's length, so the indexes are in range, and at most four
    // digits are read, so the int cannot overflow.
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_utc_time(std::string_view text) {
    using namespace std::chrono;
    // 2027-01-20T00:00:00Z
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    int y = number_at(text, 0, 4), mo = number_at(text, 5, 2), d = number_at(text, 8, 2);
    int h = number_at(text, 11, 2), mi = number_at(text, 14, 2), s = number_at(text, 17, 2);
    // Month and day need only be non-negative before the unsigned casts; date.ok() checks their
    // ranges and the month's length, so 2028-02-29 passes and 2027-02-29 fails. A second of 60 is
    // refused.
    if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
    year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + hours{h} + minutes{mi} + seconds{s};
}

std::string format_utc_time(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    // Rounds down for times before 1970 too: -1 second belongs to 1969-12-31 and leaves 86399
    // seconds, 23:59:59. Truncation would give 1970-01-01 and a negative rest.
    sys_days day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss clock{time - day};
    // Years 0 to 9999 give the 20 characters that parse_utc_time requires.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

}  // namespace kestro::signature
