// The text of an errno value.
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/last_error.hpp"

namespace kestro::platform {

std::string error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::string error_text(const std::error_code& ec) {
    // An errno value can arrive under either category, and both get the errno format; other
    // categories number their errors differently, so they keep their own message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return error_text(ec.value());
    }
    return ec.message();
}

std::string last_error() { return error_text(errno); }

}  // namespace kestro::platform
