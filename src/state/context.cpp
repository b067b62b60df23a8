// The context of a real run.
#include "state/context.hpp"

#include "state/paths.hpp"

namespace kestro::state {

Context default_context() {
    return Context{data_dir(), platform::temp_dir(), platform::utc_now, platform::monotonic_now};
}

}  // namespace kestro::state
