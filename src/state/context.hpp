// What a task or the window takes from its surroundings: where the launcher keeps
// its files and what time it is. main.cpp builds one; tests and ports set it there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/platform.hpp"

namespace kestro::state {

struct Context {
    std::filesystem::path data_dir;  // settings.json, instances/
    std::filesystem::path temp_dir;  // the system's temporary folder
    std::function<std::chrono::system_clock::time_point()> utc_now;
    std::function<platform::MonotonicClock::time_point()> monotonic_now;
};

// data_dir(), the system temporary directory and the platform clocks.
[[nodiscard]] Context default_context();

}  // namespace kestro::state
