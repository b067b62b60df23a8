// The frame procedure of normal mode and of mockup mode.
#include "gui/frame.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "gui/status_panels.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"

namespace kestro::gui {

namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoFocusOnAppearing;

// The central panel: the toolkit's default frame (8 points of margin) over `height` points from the top.
PanelAction central_panel(LauncherApp& app, const UiState& state, bool dark, float height) {
    ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(ImVec2(viewport->Size.x, height));
    // No border or rounding, so the panel fills its part of the viewport right to the edges.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    PanelAction action = PanelAction::None;
    if (ImGui::Begin("##central", nullptr, kPanelFlags)) action = draw_content(app, state, dark);
    // ImGui requires End() after Begin() even when Begin() returned false, so it stays outside the
    // condition.
    ImGui::End();
    ImGui::PopStyleVar(2);
    return action;
}

// Places items left to right and starts a new line when the next would overflow.
class FlowRow {
public:
    FlowRow(float left, float right, float top, float line_height, float spacing)
        : left_(left), right_(right), x_(left), y_(top), line_h_(line_height), spacing_(spacing) {}

    ImVec2 place(float width) {
        if (!fits(width)) new_line();
        ImVec2 at(std::round(x_), std::round(y_));
        x_ += width + spacing_;
        return at;
    }
    bool at_line_start() const { return x_ == left_; }
    bool fits(float width) const { return at_line_start() || x_ + width <= right_; }
    void new_line() {
        x_ = left_;
        y_ += line_h_ + 1.0f;
    }
    float spacing() const { return spacing_; }

private:
    float left_, right_, x_, y_, line_h_, spacing_;
};

void muted_word(FlowRow& row, const char* word, const ThemePalette& p) {
    ImVec2 at = row.place(text_width(word, TextStyle::Small));
    ImGui::SetCursorScreenPos(at);
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted.vec4());
    ImGui::TextUnformatted(word);
    ImGui::PopStyleColor();
}

// Selectable labels have this much room on either side of their text.
constexpr float kLabelPad = 3.0f;

// Width of a group: a separator, its muted word and its labels, with the spacing between.
float group_width(FlowRow& row, const char* word, std::initializer_list<const char*> labels) {
    float width = 1.0f + row.spacing() + text_width(word, TextStyle::Small);
    for (const char* label : labels) width += row.spacing() + text_width(label, TextStyle::Small) + 2 * kLabelPad;
    return width;
}

// A group that would not fit on the line starts the next one, where no separator is needed.
void separator(FlowRow& row, const ThemePalette& p, float line_h, float group = 0.0f) {
    if (!row.fits(group)) row.new_line();
    if (row.at_line_start()) return;
    ImVec2 at = row.place(1.0f);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x + 0.5f, at.y + 1), ImVec2(at.x + 0.5f, at.y + line_h - 1),
                                        p.border.u32(), 1.0f);
}

bool selectable(FlowRow& row, const char* label, bool selected, const ThemePalette& p) {
    const float pad = kLabelPad;
    ImVec2 at = row.place(text_width(label, TextStyle::Small) + 2 * pad);
    ImGui::SetCursorScreenPos(ImVec2(at.x + pad, at.y));
    ImGui::PushID(label);
    // Selected labels sit on the selection colour, hovered or not; dark text keeps
    // them readable in both themes.
    if (selected) {
        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 255));
        ImGui::PushStyleColor(ImGuiCol_HeaderHovered, p.selection.vec4());
        ImGui::PushStyleColor(ImGuiCol_HeaderActive, p.selection.vec4());
    }
    ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));
    bool clicked = ImGui::Selectable(label, selected, 0, ImVec2(text_width(label, TextStyle::Small), 0));
    ImGui::PopStyleVar();
    if (selected) ImGui::PopStyleColor(3);
    ImGui::PopID();
    ImVec2 min = ImGui::GetItemRectMin();
    ImVec2 max = ImGui::GetItemRectMax();
    // Hovered and pressed labels: widget_fill (the style) with the border outline.
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
        ImGui::GetWindowDrawList()->AddRect(min, max, p.border.u32(), ImGui::GetStyle().FrameRounding, 0, 1.0f);
    }
    if (record_clickable_item(ItemKind::Selectable, label, min, max)) clicked = true;
    return clicked;
}

// The bottom bar of mockup mode; returns true when its "Close" button was clicked.
bool mockup_bar(LauncherApp& app, bool dark) {
    const ThemePalette& p = theme_palette(dark);
    ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x, viewport->Pos.y + viewport->Size.y - kMockupBarHeight));
    ImGui::SetNextWindowSize(ImVec2(viewport->Size.x, kMockupBarHeight));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 3.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f, 2.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    bool close = false;
    if (ImGui::Begin("##mockup", nullptr, kPanelFlags | ImGuiWindowFlags_NoScrollbar)) {
        ImGui::PushFont(text_font(TextStyle::Small));
        ImVec2 wpos = ImGui::GetWindowPos();
        ImGui::GetWindowDrawList()->AddLine(wpos, ImVec2(wpos.x + viewport->Size.x, wpos.y),
                                            ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
        Area area = remaining_area();
        const float line_h = text_size(TextStyle::Small) + 1.0f;
        // The Close button stands at the right end, as high as a button, and the
        // labels wrap to their left on up to three lines.
        const char* close_label = "Close";
        const float close_w = std::round(text_width(close_label, TextStyle::Small) + 24.0f);
        const float close_h = 24.0f;
        FlowRow row(area.left, area.right - close_w - 8.0f, area.top, line_h, 4.0f);

        muted_word(row, "MOCKUP", p);
        separator(row, p, line_h);
        muted_word(row, "State", p);
        for (int i = 0; i < kMockupStateCount; ++i) {
            if (selectable(row, mockup_state_label(i), app.mockup_state == i, p) && app.mockup_state != i) {
                app.mockup_state = i;
                // Each visit to a sample starts afresh (the dialog's countdown).
                app.update_countdown.reset();
            }
        }
        separator(row, p, line_h, group_width(row, "Theme", {"System", "Light", "Dark"}));
        muted_word(row, "Theme", p);
        static constexpr const char* kThemes[] = {"System", "Light", "Dark"};
        for (int i = 0; i < 3; ++i) {
            if (selectable(row, kThemes[i], app.theme_override == i, p)) app.theme_override = i;
        }
        separator(row, p, line_h, group_width(row, "Mode", {"Kestro", "ImageJ"}));
        muted_word(row, "Mode", p);
        if (selectable(row, "Kestro", !app.launch_mode, p)) app.launch_mode = false;
        if (selectable(row, "ImageJ", app.launch_mode, p)) app.launch_mode = true;

        const float bar_middle = viewport->Pos.y + viewport->Size.y - kMockupBarHeight / 2.0f;
        ImGui::SetCursorScreenPos(ImVec2(std::round(area.right - close_w), std::round(bar_middle - close_h / 2.0f)));
        ImGui::PushID("mockup-close");
        close = ImGui::Button(close_label, ImVec2(close_w, close_h));
        ImGui::PopID();
        if (record_clickable_item(ItemKind::Button, "Close", ImGui::GetItemRectMin(), ImGui::GetItemRectMax())) {
            close = true;
        }
        ImGui::PopFont();
    }
    ImGui::End();
    ImGui::PopStyleVar(6);
    return close;
}

bool escape_pressed() {
    int key = ImGui::GetKeyIndex(ImGuiKey_Escape);
    // A negative index means the key has no mapping and must not be passed on. The false turns off
    // key repeat, so holding Escape counts once.
    return key >= 0 && ImGui::IsKeyPressed(key, false);
}

// Call this after the panels are drawn, since drawing them is what can ask for another animation
// frame.
void request_animation_repaint(const UiContextPtr& ctx) {
    if (take_animation_request()) ctx->request_repaint_after(kAnimationFrameDelay);
}

FrameResult mockup_frame(LauncherApp& app, const UiContextPtr& ctx, bool system_dark) {
    // The override wins over the system's setting for 1 and 2; other values follow the system. The
    // choice is made before the bar is drawn, so a theme clicked in this frame shows in the next.
    bool dark = app.theme_override == 1 ? false : app.theme_override == 2 ? true : system_dark;
    FrameResult result{apply_theme(dark)};
    ImGui::NewFrame();
    widgets_begin_frame();
    // The bar comes before the sample is built, so a newly clicked state is already the one drawn
    // in this frame.
    bool close = mockup_bar(app, dark);
    UiState sample = mockup_sample_state(app.mockup_state, app.mockup_version);
    // Buttons of the sample work as in normal mode but their actions are dropped.
    (void)central_panel(app, sample, dark, ImGui::GetMainViewport()->Size.y - kMockupBarHeight);
    if (escape_pressed() || close) ctx->request_close();
    widgets_end_frame();
    ImGui::Render();

    // The dialog's label counts down here too; an expired countdown just rests at 0s.
    if (app.update_countdown && std::holds_alternative<ui::UpdateAvailable>(sample)) {
        auto left = *app.update_countdown - app.services.now();
        if (left > Instant::duration::zero()) {
            // The remainder is the time until the label's next whole second: with 4.3 s left, the
            // next frame is due in 300 ms. With exactly 4 s left, or a remainder below a
            // millisecond, it is 0, and the minimum of 1 ms avoids asking for an immediate
            // repaint.
            auto sub = std::chrono::duration_cast<std::chrono::milliseconds>(left % std::chrono::seconds(1));
            ctx->request_repaint_after(std::max(sub, std::chrono::milliseconds(1)));
        }
    }
    request_animation_repaint(ctx);
    return result;
}

FrameResult normal_frame(LauncherApp& app, const UiContextPtr& ctx, bool system_dark) {
    FrameStart start = begin_frame(app, ctx);
    bool dark = system_dark;
    FrameResult result{apply_theme(dark)};
    ImGui::NewFrame();
    widgets_begin_frame();
    // The panel draws from a copy, so replacing app.state during the frame does not change what is
    // being drawn.
    UiState copy = app.state;
    PanelAction action = central_panel(app, copy, dark, ImGui::GetMainViewport()->Size.y);
    widgets_end_frame();
    ImGui::Render();
    // The action chosen in the panel is handed on only after rendering, together with what
    // begin_frame returned, so the two calls must stay paired around the drawing.
    end_frame(app, ctx, action, start);
    request_animation_repaint(ctx);
    return result;
}

}  // namespace

// The mode is looked up anew for each frame; both procedures run one complete ImGui frame, from
// NewFrame() to Render().
FrameResult run_frame(LauncherApp& app, const UiContextPtr& ctx, bool system_dark) {
    return app.mockup ? mockup_frame(app, ctx, system_dark) : normal_frame(app, ctx, system_dark);
}

}  // namespace kestro::gui
