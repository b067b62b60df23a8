// Runs the window's real frames on an ImGui context without a window or GL, with a
// fake clock and recorded services (recording_services.hpp), and clicks items by the label they show.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/frame.hpp"
#include "gui/launcher_app.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"
#include "recording_services.hpp"

namespace kestro::gui::test {

inline constexpr int kEscapeKeyIndex = 256;
inline constexpr int kDownKeyIndex = 257;
inline constexpr int kSpaceKeyIndex = 258;

// One ImGui context sized like the window; frames go through run_frame.
class HeadlessUi {
public:
    explicit HeadlessUi(float width = 520.0f, float height = 420.0f) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(width, height);
        io.DeltaTime = 1.0f / 60.0f;
        io.KeyMap[ImGuiKey_Escape] = kEscapeKeyIndex;
        io.KeyMap[ImGuiKey_DownArrow] = kDownKeyIndex;
        io.KeyMap[ImGuiKey_Space] = kSpaceKeyIndex;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;  // as the window sets it
        apply_theme(false);
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessUi() { ImGui::DestroyContext(context_); }
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    void frame(LauncherApp& app, const UiContextPtr& ctx, bool system_dark = false) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        run_frame(app, ctx, system_dark);
        items_ = drawn_items();
    }

    const std::vector<DrawnItem>& items() const { return items_; }

    const DrawnItem* find(ItemKind kind, const std::string& label) const {
        for (const DrawnItem& i : items_) {
            if (i.kind == kind && i.label == label) return &i;
        }
        return nullptr;
    }
    const DrawnItem* find_prefix(ItemKind kind, const std::string& prefix) const {
        for (const DrawnItem& i : items_) {
            if (i.kind == kind && i.label.starts_with(prefix)) return &i;
        }
        return nullptr;
    }
    std::vector<std::string> labels(ItemKind kind) const {
        std::vector<std::string> out;
        for (const DrawnItem& i : items_) {
            if (i.kind == kind) out.push_back(i.label);
        }
        return out;
    }

    void move_to(const DrawnItem& item) {
        ImGui::GetIO().MousePos = ImVec2((item.min.x + item.max.x) / 2.0f, (item.min.y + item.max.y) / 2.0f);
    }
    void press() { ImGui::GetIO().MouseDown[0] = true; }
    void release() { ImGui::GetIO().MouseDown[0] = false; }

    // Hover, press and release in three frames; the click lands in the last one.
    void click(LauncherApp& app, const UiContextPtr& ctx, ItemKind kind, const std::string& label) {
        const DrawnItem* item = find(kind, label);
        ASSERT_NE(item, nullptr) << "no item " << label;
        move_to(*item);
        frame(app, ctx);
        press();
        frame(app, ctx);
        release();
        frame(app, ctx);
    }

    void key_escape(bool down) { ImGui::GetIO().KeysDown[kEscapeKeyIndex] = down; }

    // Presses and releases the down arrow over two frames: keyboard navigation
    // moves the focus to the next item.
    void key_down(LauncherApp& app, const UiContextPtr& ctx) {
        ImGui::GetIO().KeysDown[kDownKeyIndex] = true;
        frame(app, ctx);
        ImGui::GetIO().KeysDown[kDownKeyIndex] = false;
        frame(app, ctx);
    }

    // The opaque colours of every vertex the last frame drew inside [min, max]
    // (the whole window by default), alpha ignored.
    std::set<ImU32> drawn_colours(ImVec2 min = ImVec2(-1e9f, -1e9f), ImVec2 max = ImVec2(1e9f, 1e9f)) const {
        std::set<ImU32> out;
        ImDrawData* data = ImGui::GetDrawData();
        if (!data) return out;
        for (int l = 0; l < data->CmdListsCount; ++l) {
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
                if (v.pos.x < min.x || v.pos.y < min.y || v.pos.x > max.x || v.pos.y > max.y) continue;
                out.insert(v.col | IM_COL32_A_MASK);
            }
        }
        return out;
    }

private:
    ImGuiContext* context_ = nullptr;
    std::vector<DrawnItem> items_;
};

}  // namespace kestro::gui::test
