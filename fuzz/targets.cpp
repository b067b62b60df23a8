// The table of fuzz targets.
#include "checks.hpp"

#include <array>

namespace kestro::fuzz {

namespace {
// Binds each check to the name that selects it, in one compile-time table that both accessors
// read.
constexpr std::array kTargets{
    Target{"settings", check_settings},
    Target{"release", check_release_answer},
    Target{"zip", check_zip_extract},
    Target{"deflate64", check_deflate64},
    Target{"tar_path", check_tar_path},
    Target{"manifest", check_manifest},
    Target{"signature", check_signature},
    Target{"resume_record", check_resume_record},
    Target{"content_range", check_content_range},
};
}  // namespace

std::span<const Target> targets() { return kTargets; }

const Target* find_target(std::string_view name) {
    for (const auto& t : kTargets) {
        // Bound by reference above, so this address points into the table and stays valid after
        // the return.
        if (t.name == name) return &t;
    }
    return nullptr;
}

}  // namespace kestro::fuzz
