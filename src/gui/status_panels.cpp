// The logo and the panel of each state, with the transfer details and the progress bar.
#include "gui/status_panels.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "gui/assets.hpp"
#include "gui/formatters.hpp"
#include "gui/theme.hpp"
#include "gui/update_dialog.hpp"
#include "gui/widgets.hpp"
#include "text/byte_size.hpp"

namespace kestro::gui {

namespace {

// Draws one frame of the central panel. draw_content places the logo, measures the column left
// under it and passes that to draw_state_panel, which picks the branch for the state held in the
// variant. Text flows down from the cursor, while the progress area is placed from the column's
// bottom edge, so its position does not depend on the text above. Button clicks come back as a
// PanelAction, except Cancel, which raises a shared flag. No panel data is kept here between
// frames.
constexpr float kProgressBarHeight = 18.0f;
constexpr float kBottomMargin = 10.0f;

void heading(const Area& area, const std::string& text, bool dark) {
    centred_label(area, text, TextStyle::Heading, theme_palette(dark).text.u32());
}

void body(const Area& area, const std::string& text, ImU32 colour) {
    centred_label(area, text, TextStyle::Body, colour);
}

// Failure titles: body size, bold, in the error colour.
void failure_title(const Area& area, const char* text, bool dark) {
    centred_label(area, text, TextStyle::Strong, theme_palette(dark).error.u32());
}

// The transfer lines of Downloading and UpdatingLauncher.
void detail_lines(const Area& area, std::uint64_t d, std::uint64_t t, double s, bool dark) {
    ImU32 colour = theme_palette(dark).text.u32();
    if (t > 0) {
        body(area, fmt::format("{} of {}", text::format_bytes(d), text::format_bytes(t)), colour);
        // Below one byte per second the speed and the time left are omitted, which also keeps the
        // division away from zero.
        if (s >= 1.0) {
            add_space(4.0f);
            // The counts are unsigned, so they become doubles before the subtraction. With 1200 of
            // 1000 bytes received the difference is -200 and the time left 0, where an unsigned
            // subtraction would wrap to a huge number.
            double left = std::max(static_cast<double>(t) - static_cast<double>(d), 0.0) / s;
            body(area, fmt::format("{}  \u00b7  {} remaining", format_speed(s), format_duration(left)), colour);
        }
    } else if (s >= 1.0) {
        body(area, format_speed(s), colour);
    }
}

// A failure text from outside may be any length; it gets what is left of the
// column above `below` points of the panel's own items, so those stay on screen.
// A cut text leaves the items below at the foot of the column, always at the same place.
void outside_text(const Area& area, const std::string& text, ImU32 colour, float below) {
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    // ImGui adds `spacing` after the text, so it is taken off as well. With the bottom at 400, the
    // cursor at 200, spacing 4 and `below` 80, the room is 106: the text ends at 306 and the next
    // item starts at 310, which is also where the cursor is put after a cut.
    float room = area.bottom - ImGui::GetCursorScreenPos().y - spacing - below - kBottomMargin;
    if (centred_label_clipped(area, text, TextStyle::Body, colour, room)) {
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, area.bottom - kBottomMargin - below));
    }
}

// A recorded version is the service's text: a button label keeps only its start.
std::string short_version(std::string version) {
    constexpr std::size_t kMaxBytes = 32;
    if (version.size() <= kMaxBytes) return version;
    // `version[cut]` is the first byte to be dropped. If it continues a UTF-8 character, the cut
    // moves back to that character's first byte, so no half character stays: with a two-byte
    // character at bytes 31 and 32, 31 bytes are kept. The ellipsis comes on top of the limit.
    std::size_t cut = kMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(version[cut]) & 0xC0) == 0x80) --cut;
    version.resize(cut);
    return version + "\u2026";
}

// Height of `count` buttons, each on its own line.
float button_stack_height(int count) {
    // Spacing lies only between buttons, so three buttons take three heights and two gaps.
    return static_cast<float>(count) * kButtonHeight + static_cast<float>(count - 1) * ImGui::GetStyle().ItemSpacing.y;
}

// Callers check that `t` is above zero first. A count beyond the total gives 1: 25 of 200 is
// 0.125, 250 of 200 is 1.
float fraction_of(std::uint64_t d, std::uint64_t t) {
    return static_cast<float>(std::min(1.0, static_cast<double>(d) / static_cast<double>(t)));
}

// A bar `width` wide at `min`: the track, the fill, and the text or the animation.
void progress_bar(ImVec2 min, float width, std::optional<float> fraction, bool dark) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImVec2 size(width, kProgressBarHeight);
    ImGui::SetCursorScreenPos(min);
    if (fraction) {
        float f = std::clamp(*fraction, 0.0f, 1.0f);
        std::string text = fmt::format("{:.1f}%", static_cast<double>(f) * 100.0);
        ImGui::ProgressBar(f, size, text.c_str());
        record_drawn_item(ItemKind::ProgressBar, text, min, ImVec2(min.x + width, min.y + kProgressBarHeight));
        return;
    }
    ImGui::ProgressBar(0.5f, size, "");
    record_drawn_item(ItemKind::ProgressBar, "", min, ImVec2(min.x + width, min.y + kProgressBarHeight));
    // A soft highlight sweeps across the filled half so the bar reads as busy.
    const float fill_w = std::round(width * 0.5f);
    const float band_w = std::max(8.0f, fill_w * 0.35f);
    // One sweep takes 1.25 seconds. The remainder is taken in double, so the motion stays smooth
    // when the running time grows large.
    const auto phase = static_cast<float>(std::fmod(ImGui::GetTime() * 0.8, 1.0));
    // The band starts wholly left of the bar and ends wholly right of the fill, so its jump back
    // is hidden by the clip. For a width of 400 the fill is 200 and the band 70, and x runs from
    // -70 to 200 relative to the bar.
    const float x = min.x - band_w + (fill_w + band_w) * phase;
    ImDrawList* dl = window->DrawList;
    dl->PushClipRect(ImVec2(min.x + 1, min.y + 1), ImVec2(min.x + fill_w, min.y + kProgressBarHeight - 1), true);
    // White with zero alpha, so the gradient changes only in opacity and not in hue.
    const ImU32 clear = IM_COL32(255, 255, 255, 0);
    ImU32 shine = dark ? IM_COL32(255, 255, 255, 70) : IM_COL32(255, 255, 255, 110);
    ImVec2 a(x, min.y);
    ImVec2 m(x + band_w / 2.0f, min.y + kProgressBarHeight);
    ImVec2 b(x + band_w, min.y + kProgressBarHeight);
    // Colours go clockwise from the upper left corner. The two halves mirror each other and meet
    // at `m.x`, where the highlight is strongest.
    dl->AddRectFilledMultiColor(a, m, clear, shine, shine, clear);
    dl->AddRectFilledMultiColor(ImVec2(m.x, min.y), b, shine, clear, clear, shine);
    dl->PopClipRect();
    // The band's place depends on the time, so it needs a new frame to move. The branch with a
    // fraction returns earlier and asks for none.
    request_animation_frame();
}

}  // namespace

void draw_progress_area(std::optional<float> fraction, bool show_cancel, bool dark, const std::optional<IconSet>& icons,
                        const messages::CancelFlag& cancel_flag, const Area& area) {
    const float line_h = show_cancel ? kButtonHeight : kProgressBarHeight;
    const float line_top = std::round(area.bottom - kBottomMargin - line_h);
    float x = area.left;
    if (show_cancel) {
        ImGui::SetCursorScreenPos(ImVec2(area.left, line_top));
        ButtonResult cancel = icon_button(IconKind::Close, "Cancel", ButtonStyle::Normal, icons, dark);
        // A click only raises the flag, and only if there is one; no PanelAction reports it.
        if (cancel.clicked && cancel_flag) cancel_flag->store(true);
        // The width is computed with the same icon condition as the drawn button, so the bar
        // starts 8 points after its real edge.
        x = area.left + icon_button_width("Cancel", icons.has_value()) + 8.0f;
    }
    // Centres the bar on the button's line: a 28-point button would put it 5 points lower. Without
    // the button both heights are equal and the offset is 0.
    float bar_top = std::round(line_top + (line_h - kProgressBarHeight) / 2.0f);
    // ImGui reads a zero or negative width as a request for automatic sizing, so a narrow column
    // still gets 1 point.
    progress_bar(ImVec2(std::round(x), bar_top), std::max(1.0f, area.right - x), fraction, dark);
}

// Each alternative compiles only its own branch, so a branch may use fields the other states lack.
// The last `else` takes every state not named before it, so a new alternative of UiState goes to
// draw_update_dialog unless it gets a branch. Branches that return nothing themselves end in
// PanelAction::None.
PanelAction draw_state_panel(LauncherApp& app, const UiState& state, bool dark, const Area& area) {
    const ThemePalette& p = theme_palette(dark);
    const std::string product = kProductName;
    return std::visit(
        [&](const auto& s) -> PanelAction {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, ui::Checking>) {
                heading(area, fmt::format("Checking for the latest {} build...", product), dark);
                add_space(10.0f);
                float size = ImGui::GetFrameHeight();
                centre_next(area, size);
                spinner(size, p.text.u32());
            } else if constexpr (std::is_same_v<T, ui::Downloading>) {
                heading(area, fmt::format("Downloading {} {}", product, s.version), dark);
                add_space(12.0f);
                detail_lines(area, s.downloaded, s.total, s.bytes_per_second, dark);
                // Stays empty while the total is unknown, which selects the animated bar.
                std::optional<float> f;
                if (s.total > 0) f = fraction_of(s.downloaded, s.total);
                draw_progress_area(f, true, dark, app.icons, app.cancel_flag, area);
            } else if constexpr (std::is_same_v<T, ui::Extracting>) {
                heading(area, fmt::format("Installing {} {}...", product, s.version), dark);
                add_space(12.0f);
                // A given fraction, so the bar stands at 50.0% without the animation.
                draw_progress_area(0.5f, true, dark, app.icons, app.cancel_flag, area);
            } else if constexpr (std::is_same_v<T, ui::Launching>) {
                heading(area, fmt::format("Launching {} {}...", product, s.version), dark);
            } else if constexpr (std::is_same_v<T, ui::Offline>) {
                heading(area, "Offline mode", dark);
                add_space(10.0f);
                body(area, "Launching installed version " + s.version, p.text.u32());
            } else if constexpr (std::is_same_v<T, ui::Error>) {
                std::string start_label;
                // The fixed prefix keeps the label non-empty whenever a version is recorded, so an
                // empty label can mean that there is no start button.
                if (s.installed_version) start_label = "Start installed version " + short_version(*s.installed_version);
                failure_title(area, "Error", dark);
                add_space(10.0f);
                // Must equal what follows the message: the 20-point space and two or three
                // buttons. A change to either has to be made here too.
                outside_text(area, s.message, p.text.u32(), 20.0f + button_stack_height(start_label.empty() ? 2 : 3));
                add_space(20.0f);
                auto button = [&](std::optional<IconKind> icon, const std::string& label) {
                    centre_next(area, icon_button_width(label.c_str(), app.icons.has_value() && icon.has_value()));
                    return icon_button(icon, label.c_str(), ButtonStyle::Normal, app.icons, dark).clicked;
                };
                // All buttons are drawn before a click is acted on; returning at the first one
                // would leave the later buttons out of that frame.
                bool start = !start_label.empty() && button(std::nullopt, start_label);
                bool retry = button(IconKind::Reload, "Retry");
                bool close = button(IconKind::Close, "Close");
                if (start) return PanelAction::StartInstalled;
                if (retry) return PanelAction::Retry;
                if (close) return PanelAction::Close;
            } else if constexpr (std::is_same_v<T, ui::UpToDate>) {
                heading(area, fmt::format("{} {} is up to date.", product, s.version), dark);
                add_space(10.0f);
                body(area, "Launching...", p.text.u32());
            } else if constexpr (std::is_same_v<T, ui::UpdatingLauncher>) {
                heading(area, fmt::format("Updating launcher to {}\u2026", s.version), dark);
                add_space(12.0f);
                detail_lines(area, s.downloaded, s.total, s.bytes_per_second, dark);
                // Cancel is offered only while the total is unknown; once it is known, the bar
                // takes the full width.
                if (s.total > 0) {
                    draw_progress_area(fraction_of(s.downloaded, s.total), false, dark, app.icons, app.cancel_flag,
                                       area);
                } else {
                    draw_progress_area(0.5f, true, dark, app.icons, app.cancel_flag, area);
                }
            } else if constexpr (std::is_same_v<T, ui::UpdateFailed>) {
                failure_title(area, "Launcher update failed", dark);
                add_space(10.0f);
                outside_text(area, s.message, p.text.u32(), 10.0f + text_size(TextStyle::Body));
                add_space(10.0f);
                body(area, "Continuing with Kestro\u2026", p.text_muted.u32());
            } else {
                return draw_update_dialog(app, s, dark, area);
            }
            return PanelAction::None;
        },
        state);
}

PanelAction draw_content(LauncherApp& app, const UiState& state, bool dark) {
    Area area = remaining_area();
    const std::optional<Texture>& logo = dark ? app.logo_dark : app.logo_light;
    // The height check protects the division below. Without a logo the panel moves up, but the
    // 64-point gap stays.
    if (logo && logo->height > 0) {
        add_space(24.0f);
        float w = std::round(kLogoHeight * static_cast<float>(logo->width) / static_cast<float>(logo->height));
        float top = ImGui::GetCursorScreenPos().y;
        // A logo wider than the column starts at its left edge instead of left of it.
        ImVec2 min(std::round(area.left + std::max(0.0f, (area.width() - w) / 2.0f)), std::round(top));
        ImVec2 max(min.x + w, std::round(top + kLogoHeight));
        ImGui::SetCursorScreenPos(min);
        // Drawing to the draw list does not move the cursor, so the Dummy reserves the logo's
        // space in the layout.
        ImGui::Dummy(ImVec2(max.x - min.x, max.y - min.y));
        draw_texture(ImGui::GetWindowDrawList(), *logo, min, max);
        ImGui::SetCursorScreenPos(ImVec2(area.left, ImGui::GetCursorScreenPos().y));
    }
    add_space(64.0f);
    // Measured again after the logo and the gap, so the panels centre and clip within what is
    // really left.
    Area column = remaining_area();
    return draw_state_panel(app, state, dark, column);
}

}  // namespace kestro::gui
