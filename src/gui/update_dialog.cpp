// The update dialog drawn inside the state panel's area.
#include "gui/update_dialog.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "gui/assets.hpp"
#include "gui/status_panels.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"

namespace kestro::gui {

namespace {

// Lays out and draws the offer of a new version and reports which button was pressed.
// draw_update_dialog stacks centred rows from the top by moving the ImGui cursor, then places the
// buttons by absolute position at the bottom. The row helpers draw straight into the window's draw
// list, so they also have to record their text and move the cursor on themselves. A click on the
// check box takes effect at once through set_auto_update, while Cancel, Update and Skip only come
// back as a PanelAction for the caller to act on.
constexpr float kIconSize = 24.0f;
constexpr float kBoxSize = 16.0f;

// Null while app.icons is empty; the row functions then lay out and centre the text alone. The
// second argument is true here for icons drawn at 24 points, while icon_button passes false for
// its 16-point ones.
const Texture* line_icon(const LauncherApp& app, bool dark, IconKind kind) {
    return app.icons ? &app.icons->get(dark, true, kind) : nullptr;
}

void draw_icon(const Texture& icon, ImVec2 min) {
    // A centred row rarely starts on a whole coordinate, so the corner is rounded and the size
    // added afterwards, which keeps the icon exactly 24 points wide and high.
    ImVec2 a(std::round(min.x), std::round(min.y));
    draw_texture(ImGui::GetWindowDrawList(), icon, a, ImVec2(a.x + kIconSize, a.y + kIconSize));
}

// "Read more about the update" with its link, the items 4 points apart.
void changelog_row(const Area& area, const Texture* icon, const std::string& url, bool dark) {
    const char* text = "Read more about the update";
    const char* link = "here";
    const float gap = 4.0f;
    const float text_h = text_size(TextStyle::Body);
    const float row_h = icon ? std::max(kIconSize, text_h) : text_h;
    // The full width is summed before anything is drawn, because centring needs it. Any change to
    // the gaps or items below must be repeated in this sum.
    float w = text_width(text, TextStyle::Body) + gap + text_width(link, TextStyle::Body);
    if (icon) w += kIconSize + gap;
    const float top = ImGui::GetCursorScreenPos().y;
    // The max keeps a row wider than the area starting at the left edge instead of to the left of
    // it.
    float x = std::round(area.left + std::max(0.0f, (area.width() - w) / 2.0f));
    // With an icon the row is 24 high and the text 12, so the text starts 6 points below the top;
    // without one the row is as high as the text and the offset is 0.
    const float text_y = std::round(top + (row_h - text_h) / 2.0f);
    if (icon) {
        draw_icon(*icon, ImVec2(x, top + (row_h - kIconSize) / 2.0f));
        x += kIconSize + gap;
    }
    ImGui::GetWindowDrawList()->AddText(text_font(TextStyle::Body), text_h, ImVec2(x, text_y),
                                        theme_palette(dark).text.u32(), text);
    // Text added through the draw list is not an ImGui item, so it is recorded by hand. The link
    // needs no such call, since hyperlink records itself.
    record_drawn_item(ItemKind::Text, text, ImVec2(x, text_y),
                      ImVec2(x + text_width(text, TextStyle::Body), text_y + text_h));
    x += text_width(text, TextStyle::Body) + gap;
    // hyperlink draws at the cursor, so the cursor has to be moved behind the text and onto the
    // same y first.
    ImGui::SetCursorScreenPos(ImVec2(x, text_y));
    hyperlink(link, url, dark);
    finish_row(top, row_h);
}

}  // namespace

// The time is read anew on each call, so a caller that both measures and draws the label should
// call this once and reuse the string.
std::string update_button_label(const LauncherApp& app) {
    if (!app.update_countdown) return "Update";
    return fmt::format("Update ({}s)", countdown_seconds_left(*app.update_countdown, app.services.now()));
}

void icon_row(const Area& area, const Texture* icon, const std::string& text) {
    const float text_h = text_size(TextStyle::Body);
    const float row_h = icon ? std::max(kIconSize, text_h) : text_h;
    float w = text_width(text, TextStyle::Body) + (icon ? kIconSize + 2.0f : 0.0f);
    const float top = ImGui::GetCursorScreenPos().y;
    float x = std::round(area.left + std::max(0.0f, (area.width() - w) / 2.0f));
    if (icon) {
        draw_icon(*icon, ImVec2(x, top + (row_h - kIconSize) / 2.0f));
        x += kIconSize + 2.0f;
    }
    const ImVec2 text_at(x, std::round(top + (row_h - text_h) / 2.0f));
    ImGui::GetWindowDrawList()->AddText(text_font(TextStyle::Body), text_h, text_at, ImGui::GetColorU32(ImGuiCol_Text),
                                        text.c_str());
    record_drawn_item(ItemKind::Text, text, text_at,
                      ImVec2(text_at.x + text_width(text, TextStyle::Body), text_at.y + text_h));
    // Drawing did not move the cursor. Going back to the row's start and adding a Dummy of its
    // size makes ImGui count the row as one item, so the next one lands below it.
    ImGui::SetCursorScreenPos(ImVec2(area.left, top));
    ImGui::Dummy(ImVec2(w, row_h));
}

// The 24 is the 16-point box plus the 8-point gap before the label; it has to change together with
// kBoxSize and the label offset in auto_update_checkbox.
float auto_update_checkbox_width(const char* label) { return text_width(label, TextStyle::Body) + 24.0f; }

// Keeps no state of its own: it shows `value` and reports a click, and the caller must store the
// flipped value, or the box falls back to the old one in the next frame.
bool auto_update_checkbox(const char* label, bool value, bool dark) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    const ThemePalette& p = theme_palette(dark);
    const float label_h = text_size(TextStyle::Body);
    const float h = std::max(label_h, kBoxSize);
    ImVec2 min(std::round(window->DC.CursorPos.x), std::round(window->DC.CursorPos.y));
    ImRect bb(min, ImVec2(min.x + auto_update_checkbox_width(label), min.y + h));
    ImGuiID id = window->GetID(label);
    // ItemSize moves the cursor on before ItemAdd may reject a clipped box, so the layout below
    // stays the same whether or not the box is visible.
    ImGui::ItemSize(bb);
    if (!ImGui::ItemAdd(bb, id)) return false;
    const bool injected = record_clickable_item(ItemKind::CheckBox, label, bb.Min, bb.Max);

    bool hovered = false;
    bool held = false;
    bool toggled = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    if (injected) toggled = true;
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // In the frame of the click the box already shows the new state, although the caller changes
    // its setting only after this returns.
    const bool ticked = toggled ? !value : value;

    ImDrawList* dl = window->DrawList;
    ImVec2 box_min(bb.Min.x, std::round(bb.Min.y + (h - kBoxSize) / 2.0f));
    ImVec2 box_max(box_min.x + kBoxSize, box_min.y + kBoxSize);
    if (ticked) {
        dl->AddRectFilled(box_min, box_max, p.accent.u32(), 4.0f);
        // The tick is two strokes inset 3.5 points from the box edges. For a box at (0, 0) they
        // run from (3.5, 8) down to (8, 12.5) and up to (12.5, 3.5).
        ImVec2 a(box_min.x + 3.5f, (box_min.y + box_max.y) / 2.0f);
        ImVec2 b((box_min.x + box_max.x) / 2.0f, box_max.y - 3.5f);
        ImVec2 c(box_max.x - 3.5f, box_min.y + 3.5f);
        dl->AddLine(a, b, IM_COL32_WHITE, 2.0f);
        dl->AddLine(b, c, IM_COL32_WHITE, 2.0f);
    } else {
        dl->AddRectFilled(box_min, box_max, p.panel_fill.u32(), 4.0f);
        dl->AddRect(box_min, box_max, p.border.u32(), 4.0f, 0, 1.0f);
    }
    ImGui::RenderNavHighlight(bb, id);
    float label_y = std::round(box_min.y + (kBoxSize - label_h) / 2.0f);
    dl->AddText(text_font(TextStyle::Body), label_h, ImVec2(box_max.x + 8.0f, label_y), p.text.u32(), label);
    return toggled;
}

PanelAction draw_update_dialog(LauncherApp& app, const ui::UpdateAvailable& state, bool dark, const Area& area) {
    // Runs before the button label is built, so a countdown started here already shows in this
    // frame.
    start_countdown_if_due(app);
    const ThemePalette& p = theme_palette(dark);
    const std::string product = kProductName;

    const float w = std::min(area.width(), DIALOG_MAX_WIDTH);
    // Both edges use the same rounded left value, so the column keeps its width. An area 500 wide
    // gives a 420 column starting 40 points in.
    const Area column{std::round(area.left + (area.width() - w) / 2.0f), area.top,
                      std::round(area.left + (area.width() - w) / 2.0f) + w, area.bottom};

    centred_label(column, "A new update is available", TextStyle::Heading, p.text.u32());
    add_space(18.0f);
    const std::string installed = state.installed_version.empty() ? "unknown" : state.installed_version;
    icon_row(column, line_icon(app, dark, IconKind::Info),
             fmt::format("The current version is {} {}", product, installed));
    add_space(6.0f);
    icon_row(column, line_icon(app, dark, IconKind::Download),
             fmt::format("You can update to {} {}", product, state.release.version));
    add_space(6.0f);
    // A release without a changelog address gets no row; the spaces before and after it remain.
    if (state.release.changelogUrl) {
        changelog_row(column, line_icon(app, dark, IconKind::Search), *state.release.changelogUrl, dark);
    }
    add_space(10.0f);
    const std::string box_label = fmt::format("Automatically update {}", product);
    centre_next(column, auto_update_checkbox_width(box_label.c_str()));
    if (auto_update_checkbox(box_label.c_str(), app.config.auto_update, dark)) {
        set_auto_update(app, !app.config.auto_update);
    }

    // The button row sits at the bottom of the whole panel area, not the column.
    const float row_top = std::round(area.bottom - 12.0f - kButtonHeight);
    // Must match icon_button's own test for drawing an icon, or the widths computed below would
    // differ from the buttons drawn and the right-aligned row would shift.
    const bool with_icons = app.icons.has_value();
    PanelAction result = PanelAction::None;

    ImGui::SetCursorScreenPos(ImVec2(area.left, row_top));
    if (icon_button(IconKind::Close, "Cancel", ButtonStyle::Normal, app.icons, dark).clicked) {
        result = PanelAction::Cancel;
    }
    const std::string update_label = update_button_label(app);
    // The label changes each second; the button keeps one identity.
    const std::string update_id = update_label + "###update";
    // Measured afresh each frame: when the countdown drops from 10 to 9 the label gets shorter,
    // the right edge stays put, and the left edge and Skip move.
    const float update_w = icon_button_width(update_label.c_str(), with_icons);
    const float update_x = area.right - update_w;
    ImGui::SetCursorScreenPos(ImVec2(update_x, row_top));
    if (icon_button(IconKind::Download, update_id.c_str(), ButtonStyle::Primary, app.icons, dark).clicked) {
        result = PanelAction::StartUpdate;
    }
    // Skip is placed leftwards from Update. With Update at x 310, a spacing of 8 and a Skip button
    // 62 wide, it starts at 240.
    const float skip_x = update_x - ImGui::GetStyle().ItemSpacing.x - icon_button_width("Skip", with_icons);
    ImGui::SetCursorScreenPos(ImVec2(skip_x, row_top));
    if (icon_button(IconKind::Gear, "Skip", ButtonStyle::Normal, app.icons, dark).clicked) {
        // The buttons are tested in the order Cancel, Update, Skip and each overwrites the result,
        // so with several clicks in one frame the last one tested wins.
        result = PanelAction::SkipVersion;
    }
    return result;
}

}  // namespace kestro::gui
