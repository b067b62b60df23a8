// Push button, hyperlink and spinner drawn with the draw list, and the frame's item record.
#include "gui/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "gui/assets.hpp"
#include "gui/theme.hpp"
#include "platform/process.hpp"
#include "text/ascii_case.hpp"

namespace kestro::gui {

namespace {

// Draws the push button, the link and the spinner by hand and keeps one shared record per frame
// beside them. A widget reserves its rectangle, stops if ImGui clips it, and otherwise draws
// itself. The button and the link also report to the record, which answers whether a queued click
// is meant for them. Clicks are queued before a frame, matched by shown text while it is drawn,
// and dropped at its end; the items stay readable until the next frame begins.
struct FrameRecord {
    std::vector<DrawnItem> items;
    std::vector<std::string> injected;
    bool animation = false;
};

// One record for the whole process, made on first use and held without a lock, so its callers must
// stay on one thread.
FrameRecord& record() {
    static FrameRecord r;
    return r;
}

// Hovered and pressed buttons: in the light theme each channel times 0.7,
// truncated; in the dark one divided by 0.7 (at most 255), since the dark fills
// are near black and darkening them would show no change.
ImU32 active_fill(Color c, bool dark) {
    // The arithmetic runs in int, so it cannot wrap before the cap: in the dark theme 40 becomes
    // 57 and 200 gives 285, cut to 255; in the light one 200 becomes 140.
    auto scale = [dark](std::uint8_t v) {
        return static_cast<std::uint8_t>(dark ? std::min(255, v * 10 / 7) : v * 7 / 10);
    };
    return IM_COL32(scale(c.r), scale(c.g), scale(c.b), 255);
}

ImVec2 rounded(ImVec2 p) { return ImVec2(std::round(p.x), std::round(p.y)); }

}  // namespace

// Measures only the text before "##", so a hidden id adds no width. The 24 points are 12 of
// padding on each side; an icon adds its 16 points and a gap of 8. A 40-point label gives 64, or
// 88 with an icon.
float icon_button_width(const char* label, bool with_icon) {
    ImFont* font = text_font(TextStyle::Button);
    float label_w =
        font->CalcTextSizeA(text_size(TextStyle::Button), FLT_MAX, 0.0f, label, ImGui::FindRenderedTextEnd(label)).x;
    return label_w + 24.0f + (with_icon ? 24.0f : 0.0f);
}

ButtonResult icon_button(std::optional<IconKind> icon, const char* label, ButtonStyle style,
                         const std::optional<IconSet>& icons, bool dark) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const ThemePalette& p = theme_palette(dark);
    // Also guards the dereferences of `icon` and `icons` below.
    const bool with_icon = icon.has_value() && icons.has_value();
    ImFont* font = text_font(TextStyle::Button);
    const float font_size = text_size(TextStyle::Button);

    // "Text###id" keeps one identity while the shown text changes.
    const char* label_end = ImGui::FindRenderedTextEnd(label);
    const std::string_view shown(label, static_cast<std::size_t>(label_end - label));
    ImVec2 min = rounded(window->DC.CursorPos);
    ImVec2 max = rounded(ImVec2(min.x + icon_button_width(label, with_icon), min.y + kButtonHeight));
    ImRect bb(min, max);
    ImGuiID id = window->GetID(label);
    // Advances the layout before the clipping test, so a button scrolled out of view still takes
    // up its space.
    ImGui::ItemSize(bb);
    if (!ImGui::ItemAdd(bb, id)) return {};
    // Past the clipping test, so a button out of view is neither recorded nor clickable by
    // injection. The match uses the shown text, without the "###id" part.
    const bool injected = record_clickable_item(ItemKind::Button, shown, min, max);

    bool hovered = false;
    bool held = false;
    // Keyboard focus shows as the ring alone; counted as hovering, it would look pressed.
    bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_NoHoveredOnFocus);
    // Only the result changes: `hovered` and `held` keep their real values, so an injected click
    // does not alter the fill.
    if (injected) pressed = true;
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    Color fill = style == ButtonStyle::Primary ? p.accent_fill : p.widget_fill;
    Color outline = style == ButtonStyle::Primary ? p.accent_fill : p.border;
    Color text = style == ButtonStyle::Primary ? p.text_strong : p.text;
    ImDrawList* dl = window->DrawList;
    dl->AddRectFilled(min, max, (hovered || held) ? active_fill(fill, dark) : fill.u32(), 5.0f);
    dl->AddRect(min, max, outline.u32(), 5.0f, 0, 1.0f);
    ImGui::RenderNavHighlight(bb, id);

    float label_x = min.x + 12.0f;
    if (with_icon) {
        const Texture& tex = icons->get(dark, false, *icon);
        ImVec2 icon_min(min.x + 12.0f, std::round(min.y + (kButtonHeight - 16.0f) / 2.0f));
        draw_texture(dl, tex, icon_min, ImVec2(icon_min.x + 16.0f, icon_min.y + 16.0f));
        label_x += 24.0f;
    }
    // Centres by font size: (28 - 12) / 2 puts the text 8 points below the top edge, rounded to a
    // whole coordinate.
    float label_y = std::round(min.y + (kButtonHeight - font_size) / 2.0f);
    dl->AddText(font, font_size, ImVec2(label_x, label_y), text.u32(), label, label_end);
    return ButtonResult{pressed, hovered};
}

bool is_web_url(std::string_view url) {
    std::size_t host_start = 0;
    if (text::starts_with_ignoring_ascii_case(url, "https://")) {
        host_start = 8;
    } else if (text::starts_with_ignoring_ascii_case(url, "http://")) {
        host_start = 7;
    } else {
        return false;
    }
    if (host_start >= url.size()) return false;
    char first = url[host_start];
    if (first == '/' || first == '?' || first == '#') return false;
    // Control characters and blanks have no place in an address handed to the opener.
    return std::none_of(url.begin(), url.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; the cast lets UTF-8 bytes pass.
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

// The result reports the click itself, whether or not the address was opened. An injected click
// takes the same path and opens the address too.
bool hyperlink(const char* text, const std::string& url, bool dark) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    ImFont* font = text_font(TextStyle::Body);
    const float size = text_size(TextStyle::Body);
    ImVec2 text_size_px = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
    ImVec2 min = window->DC.CursorPos;
    ImRect bb(min, ImVec2(min.x + text_size_px.x, min.y + size));
    ImGuiID id = window->GetID(text);
    ImGui::ItemSize(bb);
    if (!ImGui::ItemAdd(bb, id)) return false;
    const bool injected = record_clickable_item(ItemKind::Link, text, bb.Min, bb.Max);

    bool hovered = false;
    bool held = false;
    // Without the flag icon_button passes, keyboard focus counts as hovering, so a focused link is
    // underlined as well.
    bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    if (injected) pressed = true;
    ImU32 colour = theme_palette(dark).link.u32();
    window->DrawList->AddText(font, size, min, colour, text);
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        float y = std::floor(bb.Max.y) - 0.5f;
        window->DrawList->AddLine(ImVec2(bb.Min.x, y), ImVec2(bb.Max.x, y), colour, 1.0f);
    }
    ImGui::RenderNavHighlight(bb, id);
    // The address comes from the release service: only a web address reaches the opener.
    if (pressed && is_web_url(url)) (void)platform::open_url(url);  // no browser: the click does nothing
    return pressed;
}

void spinner(float size, ImU32 colour) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    ImVec2 min = window->DC.CursorPos;
    ImRect bb(min, ImVec2(min.x + size, min.y + size));
    ImGui::ItemSize(bb);
    // Id 0 makes it an item without interaction. When clipped it returns before asking for a
    // frame, so an unseen spinner does not keep the window repainting.
    if (!ImGui::ItemAdd(bb, 0)) return;
    // Half of the 2-point stroke lies outside the radius: at size 24 the radius is 10.5 and the
    // stroke ends at 11.5, inside the 12 available.
    const float radius = size / 2.0f - 1.5f;
    const ImVec2 centre((bb.Min.x + bb.Max.x) / 2.0f, (bb.Min.y + bb.Max.y) / 2.0f);
    const double t = ImGui::GetTime();
    // One full turn per second, taken from the clock rather than a frame count, so the speed does
    // not depend on the frame rate.
    const auto start = static_cast<float>(t * 2.0 * std::numbers::pi);
    // The arc breathes between a sliver and two thirds of the circle.
    const auto sweep = static_cast<float>((0.15 + 0.55 * (0.5 + 0.5 * std::sin(t * 1.7))) * 2.0 * std::numbers::pi);
    window->DrawList->PathArcTo(centre, radius, start, start + sweep, 24);
    window->DrawList->PathStroke(colour, 0, 2.0f);
    request_animation_frame();
}

void request_animation_frame() { record().animation = true; }

// Reading clears the flag, so whatever is still moving must ask again in each frame.
bool take_animation_request() {
    bool r = record().animation;
    record().animation = false;
    return r;
}

const std::vector<DrawnItem>& drawn_items() { return record().items; }

// Copies the label, since the view may point into a text the caller builds anew for each frame.
void record_drawn_item(ItemKind kind, std::string_view label, ImVec2 min, ImVec2 max) {
    record().items.push_back(DrawnItem{kind, std::string(label), min, max});
}

void inject_click(std::string label) { record().injected.push_back(std::move(label)); }

bool record_clickable_item(ItemKind kind, std::string_view label, ImVec2 min, ImVec2 max) {
    record_drawn_item(kind, label, min, max);
    auto& injected = record().injected;
    auto it = std::find(injected.begin(), injected.end(), label);
    if (it == injected.end()) return false;
    // Removes a single entry, so one injected click serves one item. With two items of the same
    // label, the first drawn takes it; queueing the label twice reaches both.
    injected.erase(it);
    return true;
}

// Leaves the injected clicks alone: they were queued before this frame and its items have yet to
// look for them.
void widgets_begin_frame() { record().items.clear(); }

// Drops clicks that matched nothing, so they cannot hit an item with the same label in a later
// frame.
void widgets_end_frame() { record().injected.clear(); }

}  // namespace kestro::gui
