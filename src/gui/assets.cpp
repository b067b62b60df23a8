// Embedded PNGs to GL textures, and drawing them with premultiplied alpha.
#include "gui/assets.hpp"

#include <GL/gl.h>
#include <fmt/format.h>
#include <stb_image.h>
#include <stb_image_resize.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "gui/embedded_assets.hpp"

// Names from OpenGL 1.2, which some gl.h headers lack.
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif
#ifndef GL_TEXTURE_MAX_LEVEL
#define GL_TEXTURE_MAX_LEVEL 0x813D
#endif

namespace kestro::gui {

namespace {

// The order is part of the layout: decode_assets appends icons in this order and upload_assets
// turns the position back into an index within each group. The names also form the asset names, as
// in "icon-info-light-16".
constexpr std::array<const char*, 6> kIconNames{"info", "download", "search", "close", "gear", "reload"};

// The backend blends straight alpha; our textures are premultiplied.
void use_premultiplied_blend(const ImDrawList*, const ImDrawCmd*) { glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); }

// A missing asset arrives as an empty span, which decode_png reports as an error; the reason is
// dropped here and only the absence is passed on.
std::optional<DecodedImage> decode_premultiplied(const std::string& name) {
    auto image = decode_png(find_embedded_asset(name));
    if (!image) return std::nullopt;
    premultiply_alpha(image->rgba());
    return std::move(*image);
}

// The full-size image lives only until its reduced copy exists.
std::optional<DecodedImage> decode_logo(const std::string& name, float content_scale) {
    auto image = decode_png(find_embedded_asset(name));
    if (!image) return std::nullopt;
    // Resizing comes before premultiplying because the filter does its own weighting by alpha;
    // premultiplied input would be weighted twice and its edges would darken.
    DecodedImage reduced = resize_image(*image, logo_pixel_size(image->width, image->height, content_scale));
    image->pixels.reset();
    premultiply_alpha(reduced.rgba());
    return reduced;
}

}  // namespace

std::expected<DecodedImage, std::string> decode_png(std::span<const unsigned char> png) {
    if (png.empty()) return std::unexpected(std::string("no image data"));
    int w = 0;
    int h = 0;
    int channels = 0;
    // The final 4 makes the decoder deliver RGBA whatever the file holds, so channels, the file's
    // own count, goes unused.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4), stbi_image_free);
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        return std::unexpected(std::string(reason ? reason : "unknown error"));
    }
    DecodedImage image;
    image.width = w;
    image.height = h;
    // Hands the buffer over without copying; from here DecoderFree frees it.
    image.pixels.reset(pixels.release());
    return image;
}

// The decoder allocates with malloc, and so does resize_image: one deleter frees both.
void DecoderFree::operator()(std::uint8_t* pixels) const { stbi_image_free(pixels); }

// The width is rounded to whole points first and to pixels second. A 1000 x 300 logo at scale 2 is
// 333 points wide and so 666 pixels, where rounding once would give 667.
PixelSize logo_pixel_size(int width, int height, float content_scale) {
    if (width <= 0 || height <= 0) return {};
    // Zero, negative and NaN scales all fail this comparison and count as 1.
    const float scale = content_scale > 0.0f ? content_scale : 1.0f;
    const float points_wide = std::round(kLogoHeight * static_cast<float>(width) / static_cast<float>(height));
    return PixelSize{std::max(1, static_cast<int>(std::lround(points_wide * scale))),
                     std::max(1, static_cast<int>(std::lround(kLogoHeight * scale)))};
}

DecodedImage resize_image(const DecodedImage& image, PixelSize size) {
    DecodedImage out;
    // Reduces only when neither side grows and at least one shrinks. Asking for 200 x 150 from a
    // 400 x 100 image therefore gives a 400 x 100 copy, so callers must read the size from the
    // result.
    const bool reduce = size.width > 0 && size.height > 0 && size.width <= image.width && size.height <= image.height &&
                        (size.width < image.width || size.height < image.height);
    out.width = reduce ? size.width : image.width;
    out.height = reduce ? size.height : image.height;
    const std::size_t bytes = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4;
    out.pixels.reset(static_cast<std::uint8_t*>(std::malloc(bytes)));
    if (!out.pixels) return DecodedImage{};
    if (!reduce) {
        std::copy_n(image.pixels.get(), bytes, out.pixels.get());
        return out;
    }
    // Alpha channel 3: colours are weighted by their alpha while filtering.
    if (stbir_resize_uint8_srgb(image.pixels.get(), image.width, image.height, 0, out.pixels.get(), out.width,
                                out.height, 0, 4, 3, 0) == 0) {
        return DecodedImage{};
    }
    return out;
}

void premultiply_alpha(std::span<std::uint8_t> rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        unsigned a = rgba[i + 3];
        // Opaque pixels would come out unchanged, so they are skipped.
        if (a == 255) continue;
        // Adding 127 rounds to the nearest value instead of down: 201 at alpha 128 gives (25728 +
        // 127) / 255 = 101, where plain division gives 100.
        for (std::size_t c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * a + 127) / 255);
    }
}

TextureStore::~TextureStore() {
    for (std::uint32_t name : names_) {
        GLuint n = name;
        glDeleteTextures(1, &n);
    }
}

Texture TextureStore::create(DecodedImage image) {
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    // Unpack settings belong to the context and may have been changed by other uploads. These rows
    // are tightly packed, which row length 0 expresses.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.get());
    glBindTexture(GL_TEXTURE_2D, 0);
    // The store keeps the name for its destructor; the returned Texture must not be used after the
    // store is gone.
    names_.push_back(name);
    return Texture{name, image.width, image.height};
}

DecodedAssets decode_assets(float content_scale) {
    DecodedAssets decoded;
    // The window icon keeps its straight alpha, unlike the logos and icons, and keeps the
    // decoder's error too.
    decoded.window_icon = decode_png(find_embedded_asset("window-icon"));
    decoded.logo_light = decode_logo("kestro-logo-light", content_scale);
    decoded.logo_dark = decode_logo("kestro-logo-dark", content_scale);
    std::vector<DecodedImage> icons;
    // The groups run light 16, dark 16, light 24, dark 24: parity picks the theme and the half
    // picks the size.
    for (int group = 0; group < 4; ++group) {
        const char* theme = (group % 2 == 0) ? "light" : "dark";
        int size = group < 2 ? 16 : 24;
        for (const char* kind : kIconNames) {
            // The close icon exists only at 16 pixels; the large group reuses that image.
            int file_size = std::string_view(kind) == "close" ? 16 : size;
            auto image = decode_premultiplied(fmt::format("icon-{}-{}-{}", kind, theme, file_size));
            // One failed icon leaves icons unset, while the window icon and logos decoded before
            // it are still returned.
            if (!image) return decoded;
            icons.push_back(std::move(*image));
        }
    }
    decoded.icons = std::move(icons);
    return decoded;
}

LoadedAssets upload_assets(TextureStore& store, DecodedAssets decoded) {
    LoadedAssets assets;
    if (decoded.logo_light) assets.logo_light = store.create(std::move(*decoded.logo_light));
    decoded.logo_light.reset();
    if (decoded.logo_dark) assets.logo_dark = store.create(std::move(*decoded.logo_dark));
    decoded.logo_dark.reset();
    if (decoded.icons) {
        IconSet set;
        for (std::size_t i = 0; i < decoded.icons->size(); ++i) {
            // Undoes the flat order of decode_assets: image 13 goes to group 13 / 6 = 2, the light
            // 24 pixel one, at index 13 % 6 = 1, "download".
            set.groups[i / kIconNames.size()][i % kIconNames.size()] = store.create(std::move((*decoded.icons)[i]));
        }
        assets.icons = set;
    }
    return assets;
}

void draw_texture(ImDrawList* draw_list, const Texture& texture, ImVec2 min, ImVec2 max) {
    // Callbacks run when the draw list is rendered, not now, so the blend change, the image and
    // the reset must be added in exactly this order. Without the reset, later items in the list
    // would be drawn with the wrong blend.
    draw_list->AddCallback(use_premultiplied_blend, nullptr);
    draw_list->AddImage(reinterpret_cast<ImTextureID>(texture.id), min, max, ImVec2(0, 0), ImVec2(1, 1),
                        IM_COL32_WHITE);
    draw_list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

}  // namespace kestro::gui
