// The images and the typeface compiled into the executable (generated at build time).
#pragma once

#include <span>
#include <string_view>

namespace kestro::gui {

// The bytes of an embedded file by name ("kestro-logo-light", "icon-info-dark-24",
// "window-icon", "ubuntu-variable"); empty when there is no such asset.
std::span<const unsigned char> find_embedded_asset(std::string_view name);

}  // namespace kestro::gui
