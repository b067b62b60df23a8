// Texture handles of the embedded images, as the window holds them.
#pragma once

#include <array>
#include <cstdint>

namespace kestro::gui {

struct Texture {
    std::uintptr_t id = 0;  // the renderer's texture name, used as ImTextureID
    int width = 0;          // pixels
    int height = 0;
};

enum class IconKind { Info = 0, Download = 1, Search = 2, Close = 3, Gear = 4, Reload = 5 };

// Four groups in this order: light 16, dark 16, light 24, dark 24; six icons each.
struct IconSet {
    std::array<std::array<Texture, 6>, 4> groups{};

    const Texture& get(bool dark, bool large, IconKind kind) const {
        return groups[(large ? 2 : 0) + (dark ? 1 : 0)][static_cast<int>(kind)];
    }
};

}  // namespace kestro::gui
