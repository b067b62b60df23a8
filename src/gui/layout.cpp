// Cursor-based layout: ImGui lays items out top-down; centring and wrapping are ours.
#include "gui/layout.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "gui/widgets.hpp"

namespace kestro::gui {

namespace {

// A view of one wrapped line. The pointers lead into a buffer owned by someone else, which must
// live until the line is drawn; `width` leaves out trailing blanks.
struct Line {
    const char* begin;
    const char* end;
    float width;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits the text at line breaks, then wraps each paragraph. The result has at least one line: an
// empty text gives one empty line, and "a\n" gives two, because the loop also runs once with `s`
// at the end of the text. centred_label_clipped relies on this when it takes the last line.
std::vector<Line> wrap_lines(ImFont* font, float size, std::string_view text, float wrap_width) {
    std::vector<Line> lines;
    const char* s = text.data();
    const char* const text_end = text.data() + text.size();
    // ImGui's wrap function wants a factor, not a size: text of size 20 in a font of size 16 gives
    // 1.25.
    const float scale = size / font->FontSize;
    while (s <= text_end) {
        const char* para_end = std::find(s, text_end, '\n');
        if (s == para_end) {
            lines.push_back(Line{s, s, 0.0f});
        }
        while (s < para_end) {
            const char* line_end = font->CalcWordWrapPositionA(scale, s, para_end, wrap_width);
            if (line_end <= s) {
                // A word wider than the column: break it after one character.
                unsigned int c = 0;
                // At least one byte is taken, so the loop moves on even if no character could be
                // decoded.
                line_end = s + std::max(1, ImTextCharFromUtf8(&c, s, para_end));
            }
            // Blanks at the break are left out of the measured width; otherwise they would push
            // the centred line to the left.
            const char* trimmed = line_end;
            while (trimmed > s && is_blank(trimmed[-1])) --trimmed;
            float w = font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, trimmed).x;
            lines.push_back(Line{s, trimmed, w});
            // The next line starts after the blanks at the break, so it begins with a word.
            s = line_end;
            while (s < para_end && is_blank(*s)) ++s;
        }
        if (para_end == text_end) break;
        s = para_end + 1;
    }
    return lines;
}

// Baselines one line height apart; the block ends at the last line's size, so a
// single line takes exactly its text size.
float block_height(std::size_t lines, float size, float line_h) {
    // Three lines of size 16 with a line height of 20 take 16 + 2 * 20 = 56.
    return size + line_h * static_cast<float>(lines > 0 ? lines - 1 : 0);
}

// Draws wrapped lines as one centred block; `shown` is what the block reads as.
void draw_centred_lines(const Area& area, const std::vector<Line>& lines, std::string_view shown, ImFont* font,
                        float size, float line_h, ImU32 colour) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    float block_w = 0.0f;
    for (const Line& l : lines) block_w = std::max(block_w, l.width);
    const float block_h = block_height(lines.size(), size, line_h);

    ImVec2 top(area.left + std::max(0.0f, (area.width() - block_w) / 2.0f), window->DC.CursorPos.y);
    ImRect bb(top, ImVec2(top.x + block_w, top.y + block_h));
    // The space is claimed before the visibility test, so a block scrolled out of view still
    // pushes the following items down.
    ImGui::ItemSize(bb);
    if (!ImGui::ItemAdd(bb, 0)) return;
    record_drawn_item(ItemKind::Text, shown, bb.Min, bb.Max);
    float y = top.y;
    for (const Line& l : lines) {
        // Each line is centred in the area by its own width and rounded to a whole pixel. A line
        // wider than the area starts at its left edge.
        float x = std::round(area.left + std::max(0.0f, (area.width() - l.width) / 2.0f));
        // An empty line draws nothing but still moves `y` on, which keeps blank lines in the text
        // visible.
        if (l.end > l.begin) window->DrawList->AddText(font, size, ImVec2(x, std::round(y)), colour, l.begin, l.end);
        y += line_h;
    }
}

}  // namespace

Area remaining_area() {
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImVec2 avail = ImGui::GetContentRegionAvail();
    return Area{pos.x, pos.y, pos.x + avail.x, pos.y + avail.y};
}

void add_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

void centre_next(const Area& area, float width) {
    float x = area.left + std::max(0.0f, (area.width() - width) / 2.0f);
    ImGui::SetCursorScreenPos(ImVec2(std::round(x), ImGui::GetCursorScreenPos().y));
}

void centred_label(const Area& area, std::string_view text, TextStyle style, ImU32 colour) {
    if (ImGui::GetCurrentWindow()->SkipItems) return;
    ImFont* font = text_font(style);
    const float size = text_size(style);
    // The wrap width is kept at 1 or more, also in an area squeezed to nothing.
    draw_centred_lines(area, wrap_lines(font, size, text, std::max(1.0f, area.width())), text, font, size,
                       line_height(style), colour);
}

bool centred_label_clipped(const Area& area, std::string_view text, TextStyle style, ImU32 colour, float max_height) {
    if (ImGui::GetCurrentWindow()->SkipItems) return false;
    ImFont* font = text_font(style);
    const float size = text_size(style);
    const float width = std::max(1.0f, area.width());
    std::vector<Line> lines = wrap_lines(font, size, text, width);
    const float line_h = line_height(style);
    // The inverse of block_height: size 16, line height 20 and max_height 60 give floor(44 / 20) +
    // 1 = 3 lines, 56 high. A max_height below the text size still gives one line.
    const auto fitting = static_cast<std::size_t>(std::max(1.0f, std::floor((max_height - size) / line_h) + 1.0f));
    if (lines.size() <= fitting) {
        draw_centred_lines(area, lines, text, font, size, line_h, colour);
        return false;
    }
    lines.resize(fitting);
    // The last shown line gives up characters until it and the ellipsis fit.
    static constexpr std::string_view kEllipsis = "\u2026";
    Line& last = lines.back();
    // Declared outside the loop because the last line will point into it until draw_centred_lines
    // has returned.
    std::string cut;
    for (const char* end = last.end;;) {
        cut.assign(last.begin, end);
        cut += kEllipsis;
        float w = font->CalcTextSizeA(size, FLT_MAX, 0.0f, cut.data(), cut.data() + cut.size()).x;
        // The second test ends the search when no character is left; the ellipsis is then shown
        // alone, even if it is too wide.
        if (w <= width || end == last.begin) {
            last.width = w;
            break;
        }
        do --end;  // back to the start of the previous UTF-8 character
        while (end > last.begin && (static_cast<unsigned char>(*end) & 0xC0) == 0x80);
    }
    // Built while last.begin still points into `text`: everything before the last line, then the
    // shortened line. The two assignments below redirect that pointer into `cut`.
    std::string shown(text.data(), static_cast<std::size_t>(last.begin - text.data()));
    shown += cut;
    last.begin = cut.data();
    last.end = cut.data() + cut.size();
    draw_centred_lines(area, lines, shown, font, size, line_h, colour);
    return true;
}

float text_width(std::string_view text, TextStyle style) {
    return text_font(style)->CalcTextSizeA(text_size(style), FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

void finish_row(float row_top, float row_height) {
    // Measured from the row's own top and height, because the cursor left by the last item depends
    // on that item alone.
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, row_top + row_height + ImGui::GetStyle().ItemSpacing.y));
}

}  // namespace kestro::gui
