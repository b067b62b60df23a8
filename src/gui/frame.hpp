// One frame of the window, normal or mockup: messages, theme, panels, actions.
// Window thread; ImGui's backends (if any) have started their frame already.
#pragma once

#include "gui/launcher_app.hpp"

namespace kestro::gui {

inline constexpr float kMockupBarHeight = 44.0f;
inline constexpr std::chrono::milliseconds kAnimationFrameDelay{16};

struct FrameResult {
    bool fonts_rebuilt = false;  // the renderer must upload the font atlas again
};

// Runs ImGui::NewFrame, draws the window, ImGui::Render, and carries out what was
// clicked. `system_dark` is the desktop's current theme. The draw data is left
// for the caller to render.
FrameResult run_frame(LauncherApp& app, const UiContextPtr& ctx, bool system_dark);

}  // namespace kestro::gui
