// What a task or the window takes from its surroundings: where the launcher keeps
// its files and what time it is. main.cpp builds one; tests and ports set it there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/clock.hpp"
#include "state/launcher_lock.hpp"

namespace kestro::state {

struct Context {
    std::filesystem::path data_dir;  // settings.json, instances/
    std::filesystem::path temp_dir;  // the system's temporary folder
    std::function<std::chrono::system_clock::time_point()> utc_now;
    std::function<platform::MonotonicClock::time_point()> monotonic_now;
    // The lock of data_dir, shared by every copy: held for as long as any
    // copy (a task's included) lives. Unset: no lock is taken.
    std::shared_ptr<LauncherLock> lock;
};

// The entry's context: data_dir(), the system temporary directory, the platform
// clocks and the (not yet taken) lock of that data directory. The only place
// that asks the environment where the files live.
[[nodiscard]] Context default_context();

}  // namespace kestro::state
