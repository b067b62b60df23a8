// Waiting in tests for something another thread or process does, never longer
// than a limit.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/process.hpp"

namespace kestro::test {

// Polls `condition` every `every` until it holds; false when `limit` passes first
// (the condition is asked once more at the deadline).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(5));

// The child's exit once it has ended; nothing when `limit` passes first or its
// state cannot be read.
std::optional<platform::ExitInfo> wait_for(platform::ChildProcess& child,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace kestro::test
