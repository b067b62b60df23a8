// Embedded PNGs to GL textures, and drawing them with premultiplied alpha.
#include "gui/assets.hpp"

#include <array>
#include <memory>
#include <thread>

#include <GL/gl.h>
#include <fmt/format.h>
#include <stb_image.h>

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

constexpr std::array<const char*, 6> kIconNames{"info", "download", "search", "close", "gear", "reload"};

// The backend blends straight alpha; our textures are premultiplied.
void use_premultiplied_blend(const ImDrawList*, const ImDrawCmd*) { glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); }

std::optional<Texture> load_texture(TextureStore& store, const std::string& name) {
    auto image = decode_png(find_embedded_asset(name));
    if (!image) return std::nullopt;
    return store.create(std::move(*image));
}

}  // namespace

std::expected<DecodedImage, std::string> decode_png(std::span<const unsigned char> png) {
    if (png.empty()) return std::unexpected(std::string("no image data"));
    int w = 0;
    int h = 0;
    int channels = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4), stbi_image_free);
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        return std::unexpected(std::string(reason ? reason : "unknown error"));
    }
    DecodedImage image;
    image.width = w;
    image.height = h;
    image.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    return image;
}

void premultiply_alpha(std::vector<std::uint8_t>& rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        unsigned a = rgba[i + 3];
        if (a == 255) continue;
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
    premultiply_alpha(image.rgba);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    names_.push_back(name);
    return Texture{name, image.width, image.height};
}

void TextureStore::release(const Texture& texture) {
    auto name = static_cast<std::uint32_t>(texture.id);
    std::erase(names_, name);
    GLuint n = name;
    glDeleteTextures(1, &n);
}

LoadedAssets load_assets(TextureStore& store) {
    LoadedAssets assets;
    // The two logos are the bulk of the decoding; the dark one decodes alongside.
    std::expected<DecodedImage, std::string> dark_image = std::unexpected(std::string());
    std::thread dark_decoder([&] { dark_image = decode_png(find_embedded_asset("kestro-logo-dark")); });
    assets.logo_light = load_texture(store, "kestro-logo-light");
    dark_decoder.join();
    if (dark_image) assets.logo_dark = store.create(std::move(*dark_image));

    IconSet set;
    std::vector<Texture> made;
    bool complete = true;
    for (int group = 0; group < 4 && complete; ++group) {
        const char* theme = (group % 2 == 0) ? "light" : "dark";
        int size = group < 2 ? 16 : 24;
        for (std::size_t kind = 0; kind < kIconNames.size(); ++kind) {
            // The close icon exists only at 16 pixels; the large group reuses that image.
            int file_size = std::string_view(kIconNames[kind]) == "close" ? 16 : size;
            auto texture = load_texture(store, fmt::format("icon-{}-{}-{}", kIconNames[kind], theme, file_size));
            if (!texture) {
                complete = false;
                break;
            }
            made.push_back(*texture);
            set.groups[static_cast<std::size_t>(group)][kind] = *texture;
        }
    }
    if (complete) {
        assets.icons = set;
    } else {
        for (const Texture& t : made) store.release(t);
    }
    return assets;
}

void draw_texture(ImDrawList* draw_list, const Texture& texture, ImVec2 min, ImVec2 max) {
    draw_list->AddCallback(use_premultiplied_blend, nullptr);
    draw_list->AddImage(reinterpret_cast<ImTextureID>(texture.id), min, max, ImVec2(0, 0), ImVec2(1, 1),
                        IM_COL32_WHITE);
    draw_list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

}  // namespace kestro::gui
