// Decoding the embedded images into textures, once at window creation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

#include "gui/textures.hpp"

namespace kestro::gui {

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // straight alpha, rows top to bottom
};

// Decodes a PNG to 8-bit RGBA; the error is the decoder's reason.
std::expected<DecodedImage, std::string> decode_png(std::span<const unsigned char> png);

// Multiplies each pixel's colour by its alpha, in place.
void premultiply_alpha(std::vector<std::uint8_t>& rgba);

// Owns every texture it made and deletes them when it goes, so it must go
// while the GL context that made them is still current. Window thread only.
class TextureStore {
public:
    TextureStore() = default;
    TextureStore(const TextureStore&) = delete;
    TextureStore& operator=(const TextureStore&) = delete;
    ~TextureStore();

    // Premultiplies and uploads: linear filtering, clamped edges, no mipmaps.
    Texture create(DecodedImage image);
    void release(const Texture& texture);

private:
    std::vector<std::uint32_t> names_;
};

struct LoadedAssets {
    std::optional<Texture> logo_light;
    std::optional<Texture> logo_dark;
    std::optional<IconSet> icons;  // absent as a whole when any icon fails
};

// Needs the window's GL context current. Failures only leave pieces absent.
LoadedAssets load_assets(TextureStore& store);

// Paints a texture (premultiplied) into [min, max] untinted, with coordinates 0 to 1.
// Switches the blend to premultiplied alpha for this image only.
void draw_texture(ImDrawList* draw_list, const Texture& texture, ImVec2 min, ImVec2 max);

}  // namespace kestro::gui
