/*
 * Opens the library once, during the first lookup on whichever thread makes it, then resolves
 * names against the stored handle; either failure writes a diagnostic line and ends the process,
 * so a returned address is not null.
 */
#include "platform/on_demand_library.hpp"

#include <fmt/format.h>

#include "platform/diagnostics.hpp"
#include "platform/process.hpp"
#include "platform/shared_library.hpp"

namespace kestro::platform {

void* OnDemandLibrary::address(const char* name) {
    std::call_once(opened_, [this] {
        auto opened = open_shared_library(file_name_);
        if (!opened) {
            write_diagnostic_line(fmt::format("cannot load {}: {}", file_name_, opened.error()));
            exit_process(127);
        }
        library_ = *opened;
    });
    void* found = shared_library_function(library_, name);
    if (found == nullptr) {
        write_diagnostic_line(fmt::format("{}: no function {}", file_name_, name));
        exit_process(127);
    }
    return found;
}

}  // namespace kestro::platform
