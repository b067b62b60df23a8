// Placeholder until the self-update lands.
#include "self_update/self_update.hpp"

namespace kestro::self_update {

// Resets the pending record of the caller's config in memory, and answers a child run with exit
// status 1 without reading its arguments.
void clear_pending_launcher_update(state::Config& config) { config.pending_launcher_update.reset(); }

int run_self_update_child(const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&,
                          std::uint32_t, const std::vector<std::string>&) {
    return 1;
}

}  // namespace kestro::self_update
