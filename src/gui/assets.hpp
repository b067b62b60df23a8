// Decoding the embedded images into textures, once at window creation.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gui/textures.hpp"

namespace kestro::gui {

struct DecoderFree {
    void operator()(std::uint8_t* pixels) const;
};

// RGBA pixels, 8 bits a channel, straight alpha, rows top to bottom, in the
// decoder's own buffer (no copy: the logos are megabytes).
struct DecodedImage {
    int width = 0;
    int height = 0;
    std::unique_ptr<std::uint8_t[], DecoderFree> pixels;

    std::span<std::uint8_t> rgba() const {
        return {pixels.get(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4};
    }
};

// Decodes a PNG to 8-bit RGBA; the error is the decoder's reason.
[[nodiscard]] std::expected<DecodedImage, std::string> decode_png(std::span<const unsigned char> png);

// The panels draw a logo this many points high, as wide as its aspect gives.
inline constexpr float kLogoHeight = 100.0f;

// The pixels a logo of `width` x `height` covers when drawn at `content_scale`
// pixels per point: 100 points high, round(100 x width / height) points wide.
struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};
PixelSize logo_pixel_size(int width, int height, float content_scale);

// A copy of straight-alpha `image` at `size`: a Mitchell filter in linear light,
// weighted by alpha, so a transparent neighbour neither darkens nor bleeds into
// an edge. Never enlarges: a size at or above the image's returns a plain copy.
DecodedImage resize_image(const DecodedImage& image, PixelSize size);

// Multiplies each pixel's colour by its alpha, in place.
void premultiply_alpha(std::span<std::uint8_t> rgba);

// Owns every texture it made and deletes them when it goes, so it must go
// while the GL context that made them is still current. Window thread only.
class TextureStore {
public:
    TextureStore() = default;
    TextureStore(const TextureStore&) = delete;
    TextureStore& operator=(const TextureStore&) = delete;
    ~TextureStore();

    // Uploads an image whose alpha is already premultiplied: linear filtering,
    // clamped edges, no mipmaps.
    Texture create(DecodedImage premultiplied);

private:
    std::vector<std::uint32_t> names_;
};

struct LoadedAssets {
    std::optional<Texture> logo_light;
    std::optional<Texture> logo_dark;
    std::optional<IconSet> icons;  // absent as a whole when any icon fails
};

// Every embedded image decoded and premultiplied, the logos reduced to the
// pixels they are drawn at for `content_scale` (decoded one at a time, so only
// one full-size logo is ever in memory). This needs no GL context, so it can
// run on any thread while the window is being made.
struct DecodedAssets {
    std::expected<DecodedImage, std::string> window_icon = std::unexpected(std::string("not decoded"));
    std::optional<DecodedImage> logo_light;
    std::optional<DecodedImage> logo_dark;
    std::optional<std::vector<DecodedImage>> icons;  // 24 in IconSet order; absent when any failed
};
DecodedAssets decode_assets(float content_scale);

// Turns decoded images into textures (GL context current), freeing each image as it goes.
LoadedAssets upload_assets(TextureStore& store, DecodedAssets decoded);

// Paints a texture (premultiplied) into [min, max] untinted, with coordinates 0 to 1.
// Switches the blend to premultiplied alpha for this image only.
void draw_texture(ImDrawList* draw_list, const Texture& texture, ImVec2 min, ImVec2 max);

}  // namespace kestro::gui
