// The cancel flag shared between the window and one task: the window stores
// true, the download engine reads it before every read.
#pragma once

#include <atomic>
#include <memory>

namespace kestro::messages {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace kestro::messages
