// The colours the window draws: every state in both themes, at rest, with the
// pointer over each item, pressed and with keyboard focus, comes from the palette.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "gui/frame.hpp"
#include "gui/launcher_app.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"
#include "headless_ui.hpp"

namespace kestro::gui {
namespace {

using test::HeadlessUi;
using test::RecordingContext;
using test::ServiceLog;

ImU32 rgb(std::uint32_t hex) { return IM_COL32(hex >> 16, (hex >> 8) & 0xff, hex & 0xff, 255); }

// The hovered (and pressed) fills of the two button styles: darker in the light
// theme, lighter in the dark one, where darker would not show on near-black.
struct ActiveFills {
    ImU32 normal;
    ImU32 primary;
};
ActiveFills active_fills(bool dark) {
    // widget_fill #1a1b1d and accent_fill #212837 over 0.7; #ffffff and #c4d6fb times 0.7.
    return dark ? ActiveFills{rgb(0x252629), rgb(0x2f394e)} : ActiveFills{rgb(0xb2b2b2), rgb(0x8995af)};
}

// The palette, the hovered fills of the two button styles, white (check mark,
// untinted images, the bar's shine) and black (selected labels, shadows).
std::set<ImU32> allowed_colours(bool dark) {
    const ThemePalette& p = theme_palette(dark);
    std::set<ImU32> out{IM_COL32_WHITE, IM_COL32_BLACK, active_fills(dark).normal, active_fills(dark).primary};
    for (Color c : {p.window_fill, p.panel_fill, p.widget_fill, p.text, p.text_muted, p.border, p.error, p.link,
                    p.extreme_fill, p.selection, p.accent_fill, p.text_strong, p.accent}) {
        out.insert(c.u32());
    }
    return out;
}

std::string hex(ImU32 c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c & 0xff, (c >> 8) & 0xff, (c >> 16) & 0xff);
    return buf;
}

void expect_only_palette_colours(const HeadlessUi& ui, bool dark) {
    const std::set<ImU32> allowed = allowed_colours(dark);
    for (ImU32 c : ui.drawn_colours()) {
        EXPECT_TRUE(allowed.contains(c)) << "drawn colour " << hex(c) << " is not from the palette";
    }
}

class PaletteDrawing : public ::testing::Test {
protected:
    LauncherApp mockup_app(bool dark) {
        LauncherApp app = create_launcher_app(state::Config{}, false, true, ctx, test::fake_services(log));
        app.theme_override = dark ? 2 : 1;
        return app;
    }

    HeadlessUi ui;
    std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
    std::shared_ptr<RecordingContext> ctx = std::make_shared<RecordingContext>();
};

TEST_F(PaletteDrawing, EveryStateHoveredAndPressedDrawsOnlyPaletteColours) {
    for (bool dark : {false, true}) {
        for (int state = 0; state < kMockupStateCount; ++state) {
            SCOPED_TRACE(std::string(dark ? "dark " : "light ") + mockup_state_label(state));
            LauncherApp app = mockup_app(dark);
            app.mockup_state = state;
            ui.frame(app, ctx);
            expect_only_palette_colours(ui, dark);
            const std::vector<DrawnItem> items = ui.items();
            for (const DrawnItem& item : items) {
                if (item.kind == ItemKind::Text || item.kind == ItemKind::ProgressBar) continue;
                SCOPED_TRACE(item.label);
                ui.move_to(item);
                ui.frame(app, ctx);
                expect_only_palette_colours(ui, dark);
                ui.press();
                ui.frame(app, ctx);
                expect_only_palette_colours(ui, dark);
                // Let go off the item: nothing is clicked, so the sample stays.
                ImGui::GetIO().MousePos = ImVec2(-100.0f, -100.0f);
                ui.frame(app, ctx);
                ui.release();
                ui.frame(app, ctx);
                app.mockup_state = state;
                app.theme_override = dark ? 2 : 1;
            }
        }
    }
}

TEST_F(PaletteDrawing, HoveredItemsShowWidgetFillWithTheBorderOutline) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const ThemePalette& p = theme_palette(dark);
        LauncherApp app = mockup_app(dark);
        app.mockup_state = 6;  // the Error panel: Retry and Close
        ui.frame(app, ctx);

        const DrawnItem retry = *ui.find(ItemKind::Button, "Retry");
        ui.move_to(retry);
        ui.frame(app, ctx);
        EXPECT_TRUE(ui.drawn_colours(retry.min, retry.max).contains(active_fills(dark).normal));
        EXPECT_TRUE(ui.drawn_colours(retry.min, retry.max).contains(p.border.u32()));

        // A label of the bar that is not chosen gets the outline; the chosen one keeps its fill.
        const DrawnItem other = *ui.find(ItemKind::Selectable, "Offline");
        ui.move_to(other);
        ui.frame(app, ctx);
        EXPECT_TRUE(ui.drawn_colours(other.min, other.max).contains(p.border.u32()));
        const DrawnItem chosen = *ui.find(ItemKind::Selectable, "Error");
        ui.move_to(chosen);
        ui.frame(app, ctx);
        EXPECT_TRUE(ui.drawn_colours(chosen.min, chosen.max).contains(p.selection.u32()));
    }
}

// Every channel of a hovered fill is at least this far from the resting one, so
// the change shows in both themes and both button styles.
TEST(ActiveFill, DiffersVisiblyFromTheRestingFill) {
    for (bool dark : {false, true}) {
        const ThemePalette& p = theme_palette(dark);
        for (auto [rest, active] : {std::pair{p.widget_fill.u32(), active_fills(dark).normal},
                                    std::pair{p.accent_fill.u32(), active_fills(dark).primary}}) {
            SCOPED_TRACE(std::string(dark ? "dark " : "light ") + hex(rest));
            for (int shift : {0, 8, 16}) {
                int a = static_cast<int>((active >> shift) & 0xff);
                int r = static_cast<int>((rest >> shift) & 0xff);
                EXPECT_GE(dark ? a - r : r - a, 10) << hex(active);
            }
        }
    }
}

TEST_F(PaletteDrawing, TheUpdateButtonUnderThePointerTakesItsActiveFill) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        LauncherApp app = mockup_app(dark);
        app.mockup_state = 9;  // the update dialog
        ui.frame(app, ctx);
        const DrawnItem update = *ui.find_prefix(ItemKind::Button, "Update");
        ui.move_to(update);
        ui.frame(app, ctx);
        EXPECT_TRUE(ui.drawn_colours(update.min, update.max).contains(active_fills(dark).primary));
    }
}

// One theme per test: keyboard focus is the context's own state.
class KeyboardFocus : public PaletteDrawing, public ::testing::WithParamInterface<bool> {};

TEST_P(KeyboardFocus, RingsTheButtonInTheAccentAndKeepsItsRestingFill) {
    const bool dark = GetParam();
    const ThemePalette& p = theme_palette(dark);
    LauncherApp app = mockup_app(dark);
    app.mockup_state = 6;
    ui.frame(app, ctx);
    // A click on empty space gives the panel the keyboard; the arrow moves to its first button.
    ImGui::GetIO().MousePos = ImVec2(5.0f, 5.0f);
    ui.press();
    ui.frame(app, ctx);
    ui.release();
    ui.frame(app, ctx);
    ui.key_down(app, ctx);
    ui.frame(app, ctx);

    const DrawnItem retry = *ui.find(ItemKind::Button, "Retry");
    ImVec2 ring_min(retry.min.x - 6, retry.min.y - 6);
    ImVec2 ring_max(retry.max.x + 6, retry.max.y + 6);
    EXPECT_TRUE(ui.drawn_colours(retry.min, retry.max).contains(p.widget_fill.u32()));
    EXPECT_FALSE(ui.drawn_colours(retry.min, retry.max).contains(active_fills(dark).normal))
        << "a focused button does not look pressed";
    EXPECT_TRUE(ui.drawn_colours(ring_min, ring_max).contains(p.accent.u32()));
    expect_only_palette_colours(ui, dark);
}

INSTANTIATE_TEST_SUITE_P(BothThemes, KeyboardFocus, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace kestro::gui
