// The context of a real run.
#include "state/context.hpp"

#include "state/paths.hpp"

namespace kestro::state {

Context default_context() {
    auto dir = data_dir();
    auto lock = std::make_shared<LauncherLock>(dir);
    return Context{std::move(dir), platform::temp_dir(), platform::utc_now, platform::monotonic_now, std::move(lock)};
}

}  // namespace kestro::state
