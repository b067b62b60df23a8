// Small layout helpers over ImGui's cursor: areas, vertical space and centred,
// wrapped labels. Window thread, inside a window.
#pragma once

#include <imgui.h>

#include <string_view>

#include "gui/theme.hpp"

namespace kestro::gui {

struct Area {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    float width() const { return right - left; }
    float height() const { return bottom - top; }
};

// The current window's content region from the cursor to its bottom-right corner.
Area remaining_area();

// Vertical space before the next item (on top of the item spacing).
void add_space(float points);

// Puts the cursor where an item `width` wide is centred in `area`, on the current line.
void centre_next(const Area& area, float width);

// One label centred in `area`: explicit line breaks kept, wrapped at the area's
// width, each line centred. Takes the layout space of the whole block.
void centred_label(const Area& area, std::string_view text, TextStyle style, ImU32 colour);

// centred_label for a text that comes from outside (a server's error, a path, a
// digest): at most the lines that fit in `max_height` (one at least) are shown,
// the last of them ending in "…" when the text is cut. True when it was cut.
bool centred_label_clipped(const Area& area, std::string_view text, TextStyle style, ImU32 colour, float max_height);

// Width of a single-line text in a style.
float text_width(std::string_view text, TextStyle style);

// Ends a row of items drawn side by side: the next item starts below the row.
void finish_row(float row_top, float row_height);

}  // namespace kestro::gui
