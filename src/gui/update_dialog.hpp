// The update dialog: the offered version, the release notes link, the automatic
// update check box and the Cancel, Skip and Update buttons. Window thread.
#pragma once

#include <string>

#include "gui/launcher_app.hpp"
#include "gui/layout.hpp"
#include "gui/ui_state.hpp"

namespace kestro::gui {

inline constexpr float DIALOG_MAX_WIDTH = 420.0f;

// Draws the dialog in `area` (the state panel's area below the logo); may start
// the countdown, toggle and save `auto_update`; returns the clicked button's action.
PanelAction draw_update_dialog(LauncherApp& app, const ui::UpdateAvailable& state, bool dark, const Area& area);

// "Update" without a countdown, else "Update ({}s)" with the whole seconds left.
std::string update_button_label(const LauncherApp& app);

// One line centred in `area`: an optional 24-point icon, 2 points, then the body text.
void icon_row(const Area& area, const Texture* icon, const std::string& text);

// The check box with its label at the cursor; returns true when clicked this frame.
bool auto_update_checkbox(const char* label, bool value, bool dark);

// Width of the check box item for a label: label + 24.
float auto_update_checkbox_width(const char* label);

}  // namespace kestro::gui
