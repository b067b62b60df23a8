// The window's own widgets: the push button, the hyperlink and the spinner, plus
// the record of clickable items that headless drivers use. Window thread only.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/textures.hpp"

namespace kestro::gui {

enum class ButtonStyle { Normal, Primary };

struct ButtonResult {
    bool clicked = false;
    bool hovered = false;
};

inline constexpr float kButtonHeight = 28.0f;

// Width of an icon_button: label + 24, plus 24 when an icon is drawn.
float icon_button_width(const char* label, bool with_icon);

// A push button at the cursor, 28 points high; the icon is drawn only when
// `icon` is given and the set is present (16-point variant of the theme).
// A label "Text###id" shows Text and keeps the identity id across label changes.
ButtonResult icon_button(std::optional<IconKind> icon, const char* label, ButtonStyle style,
                         const std::optional<IconSet>& icons, bool dark);

// A text link at the cursor in the theme's link colour, underlined while hovered.
// A click opens `url` in the browser when it is an http or https address.
bool hyperlink(const char* text, const std::string& url, bool dark);

// True for an absolute http:// or https:// address (scheme in any case) with a host.
bool is_web_url(std::string_view url);

// A spinning arc `size` points square at the cursor, in `colour`; asks for animation frames.
void spinner(float size, ImU32 colour);

// Something on screen moves: the frame asks the window for another frame soon.
void request_animation_frame();
bool take_animation_request();

// What was drawn where in the current frame (texts, buttons, links, check box,
// progress bar with its text), so a headless driver (tests) can read the window
// and aim real mouse clicks at its items.
enum class ItemKind { Text, Button, Link, CheckBox, ProgressBar, Selectable };
struct DrawnItem {
    ItemKind kind;
    std::string label;
    ImVec2 min;
    ImVec2 max;
};
const std::vector<DrawnItem>& drawn_items();
void record_drawn_item(ItemKind kind, std::string_view label, ImVec2 min, ImVec2 max);

// A click that a headless driver adds to the next frame, for the item with
// this label, on top of the real ones (two buttons clicked in one frame).
void inject_click(std::string label);

// The one hook of a clickable item: records it and tells whether a click was
// injected for it (to be taken on top of the item's own click).
[[nodiscard]] bool record_clickable_item(ItemKind kind, std::string_view label, ImVec2 min, ImVec2 max);

// Frame bracket for the two records above.
void widgets_begin_frame();
void widgets_end_frame();

}  // namespace kestro::gui
