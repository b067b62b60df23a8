// The text of an operating-system error, as every failure of the platform layer gives it.
#pragma once

#include <string>
#include <system_error>

namespace kestro::platform {

// Readable text of an OS error number (errno on POSIX, GetLastError on Windows).
std::string error_text(int code);
std::string error_text(const std::error_code& ec);

}  // namespace kestro::platform
