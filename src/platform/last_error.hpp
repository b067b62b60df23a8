// For the platform layer's own files: the failure text of the OS call that just failed.
#pragma once

#include <string>

namespace kestro::platform {

// error_text() of this thread's last OS error (errno on POSIX, GetLastError on Windows).
std::string last_error();

}  // namespace kestro::platform
