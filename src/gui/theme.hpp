// The window's look: the palette of each theme, the visual style and the text sizes.
// Everything here runs on the window's thread.
#pragma once

#include <imgui.h>

#include <cstdint>

namespace kestro::gui {

struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    ImU32 u32() const { return IM_COL32(r, g, b, 255); }
    ImVec4 vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }
    bool operator==(const Color&) const = default;
};

// The named colours of one theme; all opaque.
struct ThemePalette {
    Color window_fill;
    Color panel_fill;
    Color widget_fill;
    Color text;
    Color text_muted;
    Color border;
    Color error;
    Color link;
    Color extreme_fill;
    Color selection;
    Color accent_fill;
    Color text_strong;
    Color accent;
};

const ThemePalette& theme_palette(bool dark);

// Strong is the body size in bold (the failure titles).
enum class TextStyle { Small, Body, Button, Heading, Monospace, Strong };

// Points of each text style: 11, 12, 12, 16, monospace 12 and strong 12.
float text_size(TextStyle style);

// Distance between the baselines of two wrapped lines of a style: the font's own
// line height (ascent, descent and line gap) at the style's size.
float line_height(TextStyle style);

// The atlas font of a style once apply_theme has installed the fonts, else the
// current default font. Body and Button share the 12-point font.
ImFont* text_font(TextStyle style);

// Builds our font set (the 12-point proportional font first, the default) into
// `atlas`, replacing what it held. Any thread, for an atlas no context uses yet.
void build_fonts(ImFontAtlas& atlas);

// Installs the visual style for `dark` into the current ImGui context and, when
// the context's font set differs from ours, rebuilds the atlas. Call outside a
// frame (before NewFrame). Returns true when the atlas was rebuilt, so the
// renderer must upload it again; installing an equal set changes nothing.
bool apply_theme(bool dark);

}  // namespace kestro::gui
