// The central panel's content: the logo, the panel of each state, the progress
// area and the failure panels. Window thread, inside the central panel's window.
#pragma once

#include <optional>

#include "gui/launcher_app.hpp"
#include "gui/layout.hpp"
#include "gui/ui_state.hpp"

namespace kestro::gui {

inline constexpr const char* kProductName = "Kestro Ordune";

// The logo at the top, then 64 points lower the state's panel; returns its action.
PanelAction draw_content(LauncherApp& app, const UiState& state, bool dark);

// The part below the logo that depends on the state, in `area` (a top-down, centred column).
PanelAction draw_state_panel(LauncherApp& app, const UiState& state, bool dark, const Area& area);

// Bottom of `area`: an optional "Cancel" button (sets `cancel_flag` when clicked)
// and a progress bar, filled to `fraction` with its percentage, or animated at
// half when no fraction is given.
void draw_progress_area(std::optional<float> fraction, bool show_cancel, bool dark, const std::optional<IconSet>& icons,
                        const messages::CancelFlag& cancel_flag, const Area& area);

}  // namespace kestro::gui
