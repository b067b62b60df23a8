// Palette table, the stock style with our changes, and the font set.
#include "gui/theme.hpp"

#include <stb_truetype.h>

#include <array>
#include <cstring>
#include <string_view>

#include "gui/embedded_assets.hpp"

namespace kestro::gui {

namespace {

constexpr Color hex(std::uint32_t rgb) {
    return Color{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                 static_cast<std::uint8_t>(rgb)};
}

constexpr ThemePalette kDark{
    .window_fill = hex(0x26282b),
    .panel_fill = hex(0x191a1c),
    .widget_fill = hex(0x1a1b1d),
    .text = hex(0xced0d6),
    .text_muted = hex(0x77787b),
    .border = hex(0x43454a),
    .error = hex(0xe55765),
    .link = hex(0x67a5e0),
    .extreme_fill = hex(0x393b40),
    .selection = hex(0xa0bdf8),
    .accent_fill = hex(0x212837),
    .text_strong = hex(0xffffff),
    .accent = hex(0x65a4e3),
};

constexpr ThemePalette kLight{
    .window_fill = hex(0xebecf0),
    .panel_fill = hex(0xffffff),
    .widget_fill = hex(0xffffff),
    .text = hex(0x000000),
    .text_muted = hex(0x6c707e),
    .border = hex(0xdedee2),
    .error = hex(0xe55765),
    .link = hex(0x3459a3),
    .extreme_fill = hex(0xdfe1e5),
    .selection = hex(0xa0bdf8),
    .accent_fill = hex(0xc4d6fb),
    .text_strong = hex(0x000000),
    .accent = hex(0x65a4e3),
};

constexpr const char* kProportionalName = "ubuntu-variable";
constexpr const char* kBoldName = "ubuntu-bold";
constexpr const char* kMonospaceName = "monospace";

// Atlas order: the 12-point proportional font first (it is the default), then 11, 16,
// monospace 12 and the bold 12 of strong texts.
struct FontSlot {
    const char* name;
    float size;
};
constexpr std::array<FontSlot, 5> kFontSet{{
    {kProportionalName, 12.0f},
    {kProportionalName, 11.0f},
    {kProportionalName, 16.0f},
    {kMonospaceName, 12.0f},
    {kBoldName, 12.0f},
}};

int font_index(TextStyle style) {
    switch (style) {
    case TextStyle::Small: return 1;
    case TextStyle::Heading: return 2;
    case TextStyle::Monospace: return 3;
    case TextStyle::Strong: return 4;
    case TextStyle::Body:
    case TextStyle::Button: break;
    }
    return 0;
}

// The atlas scales a font so that its ascent and descent fill the size; its own
// line height adds the line gap on top (hhea table), so that descenders of one
// line clear the next. The factor is the same for Regular and Bold.
float proportional_line_factor() {
    static const float factor = [] {
        auto ttf = find_embedded_asset(kProportionalName);
        stbtt_fontinfo info;
        if (ttf.empty() || stbtt_InitFont(&info, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0)) == 0) {
            return 1.0f;
        }
        int ascent = 0;
        int descent = 0;
        int gap = 0;
        stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
        if (ascent - descent <= 0) return 1.0f;
        return static_cast<float>(ascent - descent + gap) / static_cast<float>(ascent - descent);
    }();
    return factor;
}

// Latin, Latin-1, Latin Extended-A, general punctuation (the ellipsis and dashes),
// and the replacement character.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x205E, 0xFFFD, 0xFFFD, 0};

bool font_set_installed(const ImFontAtlas& atlas) {
    if (atlas.ConfigData.Size != static_cast<int>(kFontSet.size()) || atlas.Fonts.Size != atlas.ConfigData.Size ||
        !atlas.IsBuilt()) {
        return false;
    }
    for (std::size_t i = 0; i < kFontSet.size(); ++i) {
        const ImFontConfig& cfg = atlas.ConfigData[static_cast<int>(i)];
        if (std::string_view(cfg.Name) != kFontSet[i].name || cfg.SizePixels != kFontSet[i].size) return false;
    }
    return true;
}

}  // namespace

void build_fonts(ImFontAtlas& atlas) {
    atlas.Clear();
    // The texture is as tall as its glyphs: rounding up to a power of two would
    // leave a third of it empty, in the driver's memory for the window's life.
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    for (const FontSlot& slot : kFontSet) {
        ImFontConfig cfg;
        std::strncpy(cfg.Name, slot.name, sizeof(cfg.Name) - 1);
        cfg.SizePixels = slot.size;
        if (std::string_view(slot.name) == kMonospaceName) {
            atlas.AddFontDefault(&cfg);
            continue;
        }
        // The build refuses to configure without the typeface, so the bytes are there;
        // they live in the executable and the atlas must not free them.
        auto ttf = find_embedded_asset(slot.name);
        auto* bytes = const_cast<unsigned char*>(ttf.data());
        cfg.FontDataOwnedByAtlas = false;
        atlas.AddFontFromMemoryTTF(bytes, static_cast<int>(ttf.size()), slot.size, &cfg, kGlyphRanges);
        // The atlas keeps a copy of bytes it does not own (a third of a megabyte per
        // size); the embedded ones outlive it, so it reads those instead.
        ImFontConfig& added = atlas.ConfigData.back();
        if (added.FontData != bytes && added.FontDataOwnedByAtlas) {
            IM_FREE(added.FontData);
            added.FontData = bytes;
            added.FontDataOwnedByAtlas = false;
        }
    }
    atlas.Build();
}

const ThemePalette& theme_palette(bool dark) { return dark ? kDark : kLight; }

float text_size(TextStyle style) { return kFontSet[static_cast<std::size_t>(font_index(style))].size; }

float line_height(TextStyle style) {
    return style == TextStyle::Monospace ? text_size(style) : text_size(style) * proportional_line_factor();
}

ImFont* text_font(TextStyle style) {
    ImGuiIO& io = ImGui::GetIO();
    int i = font_index(style);
    if (io.Fonts && i < io.Fonts->Fonts.Size && font_set_installed(*io.Fonts)) return io.Fonts->Fonts[i];
    return ImGui::GetFont();
}

bool apply_theme(bool dark) {
    const ThemePalette& p = theme_palette(dark);
    ImGuiStyle style;
    if (dark) {
        ImGui::StyleColorsDark(&style);
    } else {
        ImGui::StyleColorsLight(&style);
    }
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = p.text.vec4();
    c[ImGuiCol_WindowBg] = p.panel_fill.vec4();
    c[ImGuiCol_MenuBarBg] = p.panel_fill.vec4();
    c[ImGuiCol_PopupBg] = p.window_fill.vec4();
    c[ImGuiCol_Border] = p.border.vec4();
    c[ImGuiCol_TextSelectedBg] = p.selection.vec4();
    c[ImGuiCol_PlotHistogram] = p.selection.vec4();
    c[ImGuiCol_PlotHistogramHovered] = p.selection.vec4();
    // Text fields and the progress-bar track.
    c[ImGuiCol_FrameBg] = p.extreme_fill.vec4();
    // Every interactive element, hovered, pressed or open, sits on widget_fill with
    // the border outline (FrameBorderSize); none keeps the stock saturated blue.
    c[ImGuiCol_Button] = p.panel_fill.vec4();
    c[ImGuiCol_Header] = p.selection.vec4();
    for (ImGuiCol slot :
         {ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive,
          ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive, ImGuiCol_Tab, ImGuiCol_TabHovered, ImGuiCol_TabActive,
          ImGuiCol_TabUnfocused, ImGuiCol_TabUnfocusedActive}) {
        c[slot] = p.widget_fill.vec4();
    }
    for (ImGuiCol slot : {ImGuiCol_Separator, ImGuiCol_SeparatorHovered, ImGuiCol_SeparatorActive, ImGuiCol_ResizeGrip,
                          ImGuiCol_ResizeGripHovered, ImGuiCol_ResizeGripActive}) {
        c[slot] = p.border.vec4();
    }
    // Ticks, grabs and the keyboard-focus ring take the accent.
    for (ImGuiCol slot : {ImGuiCol_CheckMark, ImGuiCol_SliderGrab, ImGuiCol_SliderGrabActive, ImGuiCol_NavHighlight}) {
        c[slot] = p.accent.vec4();
    }
    style.FrameBorderSize = 1.0f;
    style.FrameRounding = 5.0f;
    ImGui::GetStyle() = style;

    ImGuiIO& io = ImGui::GetIO();
    if (io.Fonts->Locked || font_set_installed(*io.Fonts)) return false;
    build_fonts(*io.Fonts);
    io.FontDefault = io.Fonts->Fonts.Size > 0 ? io.Fonts->Fonts[0] : nullptr;
    return true;
}

}  // namespace kestro::gui
