// What each state's panel shows: its texts top to bottom, its buttons and its bar;
// the logo's place and variant.
#include <gtest/gtest.h>

#include <algorithm>

#include "gui/launcher_app.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"
#include "headless_ui.hpp"
#include "tasks/tasks.hpp"

namespace kestro::gui {
namespace {

using test::HeadlessUi;
using test::RecordingContext;
using test::ServiceLog;

// One row of the table that drives the panel test: the state to show and what a single frame must
// then draw. The test assigns `state` straight to the app, so no message handling runs, and
// compares the expectations with the items recorded for that frame. The lists are compared whole,
// so an extra label fails just as a lacking one does.
struct PanelCase {
    const char* name;
    UiState state;
    std::vector<std::string> texts;    // top to bottom
    std::vector<std::string> buttons;  // in drawing order
    // Two cases are kept apart here: nullopt demands that no bar is drawn, an empty string demands
    // exactly one bar that carries no text.
    std::optional<std::string> bar;    // the progress bar's text, "" when animated
};

// Passing nullopt leaves the release without notes, and the dialog then leaves out its line about
// reading more.
domain::ReleaseData release_with(std::optional<std::string> changelog) {
    domain::ReleaseData r;
    r.version = "6.1.0";
    r.changelogUrl = std::move(changelog);
    return r;
}

// The download rows pin the arithmetic as well as the wording. Halfway, the 536870912 bytes left
// at 15728640 a second take 34.1 seconds, shown as 34s. With 2048 of 1024 bytes the bar stops at
// 100.0% and the time left at 0s instead of turning negative. At 0.5 bytes a second the speed line
// is dropped, and a download total of 0 drops the size line, the percentage and the time left.
std::vector<PanelCase> panel_cases() {
    const std::string error_text =
        "Cannot connect to server (connection refused). No Kestro Ordune installation found.\n\n"
        "Please check your internet connection and try again.";
    // The update rows set no countdown themselves, yet their button must read 5s in the very first
    // frame. The dialog's link and check box are not of the text or button kind, so they cannot
    // appear in these lists and have a test of their own.
    return {
        {"checking", ui::Checking{}, {"Checking for the latest Kestro Ordune build..."}, {}, std::nullopt},
        {"downloading without size or speed",
         ui::Downloading{"6.1.0", 0, 0, 0.0},
         {"Downloading Kestro Ordune 6.1.0"},
         {"Cancel"},
         ""},
        {"downloading halfway",
         ui::Downloading{"6.1.0", 536870912, 1073741824, 15728640.0},
         {"Downloading Kestro Ordune 6.1.0", "512.0 MB of 1.0 GB", "15.0 MB/s  \u00b7  34s remaining"},
         {"Cancel"},
         "50.0%"},
        {"downloading past the announced size",
         ui::Downloading{"6.1.0", 2048, 1024, 100.0},
         {"Downloading Kestro Ordune 6.1.0", "2.0 KB of 1.0 KB", "100 B/s  \u00b7  0s remaining"},
         {"Cancel"},
         "100.0%"},
        {"downloading slower than a byte a second",
         ui::Downloading{"6.1.0", 10, 1000, 0.5},
         {"Downloading Kestro Ordune 6.1.0", "10 B of 1000 B"},
         {"Cancel"},
         "1.0%"},
        {"downloading with speed only",
         ui::Downloading{"", 4096, 0, 2048.0},
         {"Downloading Kestro Ordune ", "2 KB/s"},
         {"Cancel"},
         ""},
        {"extracting", ui::Extracting{"6.1.0"}, {"Installing Kestro Ordune 6.1.0..."}, {"Cancel"}, "50.0%"},
        {"launching", ui::Launching{"6.1.0"}, {"Launching Kestro Ordune 6.1.0..."}, {}, std::nullopt},
        {"offline without a recorded version",
         ui::Offline{"unknown"},
         {"Offline mode", "Launching installed version unknown"},
         {},
         std::nullopt},
        {"error", ui::Error{error_text}, {"Error", error_text}, {"Retry", "Close"}, std::nullopt},
        {"error of an update with a build installed",
         ui::Error{"Installation failed: No space left on device", "6.0.0"},
         {"Error", "Installation failed: No space left on device"},
         {"Start installed version 6.0.0", "Retry", "Close"},
         std::nullopt},
        {"up to date", ui::UpToDate{"6.1.0"}, {"Kestro Ordune 6.1.0 is up to date.", "Launching..."}, {}, std::nullopt},
        {"updating launcher with a size",
         ui::UpdatingLauncher{"2.3.0", 536870912, 1073741824, 15728640.0},
         {"Updating launcher to 2.3.0\u2026", "512.0 MB of 1.0 GB", "15.0 MB/s  \u00b7  34s remaining"},
         {},
         "50.0%"},
        {"updating launcher without a size",
         ui::UpdatingLauncher{"2.3.0", 0, 0, 0.0},
         {"Updating launcher to 2.3.0\u2026"},
         {"Cancel"},
         "50.0%"},
        {"launcher update failed",
         ui::UpdateFailed{"checksum mismatch"},
         {"Launcher update failed", "checksum mismatch", "Continuing with Kestro\u2026"},
         {},
         std::nullopt},
        {"update available without notes or installed version",
         ui::UpdateAvailable{release_with(std::nullopt), ""},
         {"A new update is available", "The current version is Kestro Ordune unknown",
          "You can update to Kestro Ordune 6.1.0"},
         {"Cancel", "Update (5s)", "Skip"},
         std::nullopt},
        {"update available with notes",
         ui::UpdateAvailable{release_with("https://ordune.kestro.app/changes"), "6.0.0"},
         {"A new update is available", "The current version is Kestro Ordune 6.0.0",
          "You can update to Kestro Ordune 6.1.0", "Read more about the update"},
         {"Cancel", "Update (5s)", "Skip"},
         std::nullopt},
    };
}

// Apps are made per test or per case, but those of one test share one log, so counts such as
// `log->checks` add up across them unless they are cleared.
class StatePanels : public ::testing::Test {
protected:
    LauncherApp make_app() { return create_launcher_app(state::Config{}, false, false, ctx, test::fake_services(log)); }
    HeadlessUi ui;
    std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
    std::shared_ptr<RecordingContext> ctx = std::make_shared<RecordingContext>();
};

TEST_F(StatePanels, EachStateShowsItsTextsButtonsAndBar) {
    for (const PanelCase& c : panel_cases()) {
        SCOPED_TRACE(c.name);
        // A new app for each row keeps leftovers of the previous state, such as a running
        // countdown, out of this one.
        LauncherApp app = make_app();
        app.state = c.state;
        ui.frame(app, ctx);

        std::vector<DrawnItem> texts;
        for (const DrawnItem& i : ui.items()) {
            if (i.kind == ItemKind::Text) texts.push_back(i);
        }
        // Reading order is judged by the top edge, not by drawing order. The sort is stable, so
        // texts with equal tops stay in the order they were drawn.
        std::stable_sort(texts.begin(), texts.end(),
                         [](const DrawnItem& a, const DrawnItem& b) { return a.min.y < b.min.y; });
        std::vector<std::string> shown;
        for (const DrawnItem& t : texts) shown.push_back(t.label);
        EXPECT_EQ(shown, c.texts);
        // Starts at 1 because each text is held against the one before it. Touching edges pass and
        // overlap fails, which also rules out two texts side by side.
        for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_GE(texts[i].min.y, texts[i - 1].max.y);

        EXPECT_EQ(ui.labels(ItemKind::Button), c.buttons);
        std::vector<std::string> bars = ui.labels(ItemKind::ProgressBar);
        if (c.bar) {
            // Compared as a list of one, so a second bar would fail too.
            EXPECT_EQ(bars, std::vector<std::string>{*c.bar});
        } else {
            EXPECT_TRUE(bars.empty());
        }
    }
}

TEST_F(StatePanels, UpdateDialogLinksTheNotesAndOffersTheCheckBox) {
    LauncherApp app = make_app();
    app.state = ui::UpdateAvailable{release_with("https://ordune.kestro.app/changes"), "6.0.0"};
    ui.frame(app, ctx);
    EXPECT_NE(ui.find(ItemKind::Link, "here"), nullptr);
    const DrawnItem* box = ui.find(ItemKind::CheckBox, "Automatically update Kestro Ordune");
    // ASSERT rather than EXPECT, since the pointer is dereferenced below and a null one would
    // bring down the test program.
    ASSERT_NE(box, nullptr);
    const DrawnItem* notes = ui.find(ItemKind::Text, "Read more about the update");
    ASSERT_NE(notes, nullptr);
    EXPECT_GT(box->min.y, notes->max.y);

    // The buttons: Cancel at the left edge, Update at the right edge, Skip left of it, 12 points above the bottom.
    const DrawnItem* cancel = ui.find(ItemKind::Button, "Cancel");
    const DrawnItem* update = ui.find(ItemKind::Button, "Update (5s)");
    const DrawnItem* skip = ui.find(ItemKind::Button, "Skip");
    ASSERT_TRUE(cancel && update && skip);
    // The window is 520 by 420 points with a margin of 8. The right edge is therefore 520 - 8 =
    // 512 and the buttons' lower edge 420 - 8 - 12 = 400, which with a height of 28 puts their top
    // at 372.
    EXPECT_FLOAT_EQ(cancel->min.x, 8.0f);
    EXPECT_FLOAT_EQ(update->max.x, 512.0f);
    EXPECT_FLOAT_EQ(update->max.y, 420.0f - 8.0f - 12.0f);
    EXPECT_FLOAT_EQ(update->max.y - update->min.y, 28.0f);
    // How far Skip stands from Update is left open; only its side and the shared top edge are
    // fixed.
    EXPECT_LT(skip->max.x, update->min.x);
    EXPECT_FLOAT_EQ(skip->min.y, update->min.y);
}

TEST_F(StatePanels, WrappedMessageLinesAreOneLineHeightApart) {
    LauncherApp app = make_app();
    app.state = ui::Error{"first\nsecond\nthird"};
    ui.frame(app, ctx);
    const DrawnItem* message = ui.find(ItemKind::Text, "first\nsecond\nthird");
    ASSERT_NE(message, nullptr);
    // Only the step from one line to the next is a full line height; the last line adds just its
    // text size. Three lines have two steps, hence the factor 2.
    EXPECT_FLOAT_EQ(message->max.y - message->min.y, text_size(TextStyle::Body) + 2 * line_height(TextStyle::Body));
    // Without this check the sum above would also hold for lines packed with no gap between them.
    EXPECT_GT(line_height(TextStyle::Body), text_size(TextStyle::Body));
}

TEST_F(StatePanels, ButtonsAreNarrowerWithoutIconsThanWithThem) {
    LauncherApp app = make_app();
    app.state = ui::Error{"boom"};
    ui.frame(app, ctx);
    const DrawnItem* plain = ui.find(ItemKind::Button, "Retry");
    ASSERT_NE(plain, nullptr);
    // Kept as a number because `plain` belongs to the frame just drawn, and the next frame draws
    // the button anew.
    float plain_w = plain->max.x - plain->min.x;

    // Setting `icons` at all is enough to widen the button by 24 points, even with a set that is
    // only default-made.
    app.icons = IconSet{};
    ui.frame(app, ctx);
    const DrawnItem* with_icon = ui.find(ItemKind::Button, "Retry");
    ASSERT_NE(with_icon, nullptr);
    EXPECT_FLOAT_EQ(with_icon->max.x - with_icon->min.x, plain_w + 24.0f);
}

// The longest failure texts the probe sent: a 4 KB digest, a deep path, a server's page.
std::vector<std::pair<const char*, std::string>> long_failure_texts() {
    // 4096 characters without a space, so the text offers no word boundary to wrap at.
    std::string digest(4096, 'a');
    // The loop below adds 22 characters at a time to these 10 until 1500 is reached: after 68
    // rounds the path is 10 + 68 * 22 = 1506 characters long.
    std::string path = "/home/user";
    while (path.size() < 1500) path += "/very-long-folder-name";
    std::string page;
    // This text is long through its line breaks instead: 60 lines of 39 characters, each short
    // enough on its own, so height and not width is what runs out.
    for (int i = 0; i < 60; ++i) page += "<p>Service temporarily unavailable</p>\n";
    return {
        {"digest", "Installation failed: checksum mismatch: expected " + digest + ", got " + std::string(64, 'b')},
        {"path", "Installation failed: Failed to create temp directory: " + path + ": Permission denied"},
        {"server page", "Download failed: " + page},
    };
}

// Each text is tried without and with an installed build, then as a failed launcher update.
// Buttons are checked by position and then by clicking, so one that is drawn in place but does not
// react fails as well.
TEST_F(StatePanels, LongFailureTextsAreCutSoTheButtonsStayInTheWindow) {
    const ImVec2 window = ImGui::GetIO().DisplaySize;
    for (const auto& [name, text] : long_failure_texts()) {
        // After a failed update with a build installed the panel has a third button.
        for (bool installed : {false, true}) {
            SCOPED_TRACE(std::string(name) + (installed ? ", build installed" : ""));
            LauncherApp app = make_app();
            app.logo_light = Texture{101, 1920, 546};
            app.config.installed_version = "6.0.0 (snapshot 41)";
            std::vector<std::string> diagnostics;
            // The lambda holds the local `diagnostics` by reference, so this app must not report
            // anything once the loop body has ended.
            app.services.diagnostic = [&](std::string_view line) { diagnostics.emplace_back(line); };
            app.services.is_installed = [installed] { return installed; };
            // The failure goes in as a message, not as a ready state, so the test covers both the
            // line handed to `diagnostic` and the panel built from the result.
            apply_message(app, ctx, domain::Error{text});
            ui.frame(app, ctx);

            EXPECT_EQ(diagnostics, std::vector<std::string>{text}) << "the whole text goes to the diagnostic line";
            // The panel no longer shows the full text, so it is found by its first 16 characters,
            // which the cut must leave alone.
            const DrawnItem* shown = ui.find_prefix(ItemKind::Text, text.substr(0, 16));
            ASSERT_NE(shown, nullptr);
            EXPECT_TRUE(shown->label.ends_with("\u2026")) << shown->label.size();
            // The ellipsis takes three bytes in UTF-8. Dropping them must leave an unchanged
            // beginning of the text, so nothing is reworded or left out in the middle.
            EXPECT_TRUE(text.starts_with(shown->label.substr(0, shown->label.size() - 3)));
            std::vector<std::string> labels = {"Retry", "Close"};
            // Goes in front because the labels are compared in drawing order; the click on
            // `labels[0]` further down relies on this place.
            if (installed) labels.insert(labels.begin(), "Start installed version 6.0.0 (snapshot 41)");
            EXPECT_EQ(ui.labels(ItemKind::Button), labels);
            for (const std::string& label : labels) {
                const DrawnItem* button = ui.find(ItemKind::Button, label);
                ASSERT_NE(button, nullptr) << label;
                EXPECT_GE(button->min.y, shown->max.y) << label;
                EXPECT_LE(button->max.y, window.y - 8.0f) << label;
            }
            EXPECT_LE(shown->max.x - shown->min.x, window.x);
            ui.click(app, ctx, ItemKind::Button, "Retry");
            // Making the app started the first check, Retry the second.
            EXPECT_EQ(log->checks.size(), 2u) << "Retry is clickable";
            // The log outlives this app; without clearing it the next round would begin at 2 and
            // end at 4.
            log->checks.clear();
            if (installed) {
                // Retry has left the failure panel, so the failure is reported again before its
                // first button can be clicked.
                apply_message(app, ctx, domain::Error{text});
                ui.frame(app, ctx);
                ui.click(app, ctx, ItemKind::Button, labels[0]);
                EXPECT_EQ(log->launches.size(), 1u) << "the installed build is startable";
                log->launches.clear();
            }
        }

        LauncherApp app = make_app();
        app.logo_light = Texture{101, 1920, 546};
        // This panel has no buttons; its closing line is what an uncut text would push out of the
        // window.
        app.state = ui::UpdateFailed{text};
        ui.frame(app, ctx);
        const DrawnItem* notice = ui.find(ItemKind::Text, "Continuing with Kestro\u2026");
        ASSERT_NE(notice, nullptr);
        EXPECT_LE(notice->max.y, window.y - 8.0f);
        // Making the app started a check here too, which would turn the 2 expected for the next
        // text into 3.
        log->checks.clear();
    }

    // The launcher's own longest text still fits whole under the logo.
    LauncherApp app = make_app();
    app.logo_light = Texture{101, 1920, 546};
    const std::string own = tasks::cannot_connect_text("Failed to connect to 127.0.0.1 port 8080: Connection refused");
    app.state = ui::Error{own};
    ui.frame(app, ctx);
    // Looked up by the whole text, so a version cut with an ellipsis would not be found.
    EXPECT_NE(ui.find(ItemKind::Text, own), nullptr);
}

// The texture ids painted in the last frame's draw data.
std::vector<ImTextureID> painted_textures() {
    std::vector<ImTextureID> ids;
    ImDrawData* data = ImGui::GetDrawData();
    // Without draw data the loop does not run and the list comes back empty.
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        for (const ImDrawCmd& cmd : data->CmdLists[l]->CmdBuffer) {
            // A command with a callback draws no triangles of its own, so its texture says nothing
            // about what was painted.
            if (!cmd.UserCallback) ids.push_back(cmd.TextureId);
        }
    }
    return ids;
}

TEST_F(StatePanels, LogoOfTheThemeSitsAboveThePanelAndItsAbsenceMovesThePanelUp) {
    LauncherApp app = make_app();
    app.state = ui::Launching{"6.1.0"};
    ui.frame(app, ctx);
    const DrawnItem* heading = ui.find_prefix(ItemKind::Text, "Launching");
    ASSERT_NE(heading, nullptr);
    const float without_logo = heading->min.y;
    // The margin of 8 plus 64 points of space above the heading when there is no logo.
    EXPECT_FLOAT_EQ(without_logo, 8.0f + 64.0f);

    app.logo_light = Texture{101, 1920, 546};
    app.logo_dark = Texture{202, 1731, 474};
    ui.frame(app, ctx, false);
    heading = ui.find_prefix(ItemKind::Text, "Launching");
    ASSERT_NE(heading, nullptr);
    // The logo moves the heading down by 24 points of space, its height of 100 and one item
    // spacing.
    EXPECT_FLOAT_EQ(heading->min.y - without_logo, 24.0f + 100.0f + ImGui::GetStyle().ItemSpacing.y);
    auto light = painted_textures();
    // The list also holds the textures of other drawing, such as the font's, so the test searches
    // for the logo's id instead of comparing the whole list.
    EXPECT_NE(std::find(light.begin(), light.end(), reinterpret_cast<ImTextureID>(101)), light.end());
    EXPECT_EQ(std::find(light.begin(), light.end(), reinterpret_cast<ImTextureID>(202)), light.end());

    // Only the theme flag changes; both logos stay loaded, so the choice between them is made anew
    // in each frame.
    ui.frame(app, ctx, true);
    auto dark = painted_textures();
    EXPECT_NE(std::find(dark.begin(), dark.end(), reinterpret_cast<ImTextureID>(202)), dark.end());
    EXPECT_EQ(std::find(dark.begin(), dark.end(), reinterpret_cast<ImTextureID>(101)), dark.end());
}

}  // namespace
}  // namespace kestro::gui
