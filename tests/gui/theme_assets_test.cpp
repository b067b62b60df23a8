// The embedded images at their sizes and colours, the theme's style and fonts,
// the palette's contrast, and web-address checks for the release notes link.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gui/assets.hpp"
#include "gui/embedded_assets.hpp"
#include "gui/layout.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"

namespace kestro::gui {
namespace {

// Builds a table of 25 images: three named ones, six icons in two themes at 16 pixels, and five of
// those icons in two themes at 24. Each is looked up by its exact name, decoded, and compared with
// the size the layout expects.
TEST(EmbeddedImages, DecodeToTheirExactSizes) {
    struct Case {
        std::string name;
        int size_w;
        int size_h;
    };
    std::vector<Case> cases = {
        {"kestro-logo-light", 1920, 546}, {"kestro-logo-dark", 1731, 474}, {"window-icon", 512, 512}};
    for (const char* icon : {"info", "download", "search", "close", "gear", "reload"}) {
        for (const char* theme : {"light", "dark"}) {
            cases.push_back({fmt::format("icon-{}-{}-16", icon, theme), 16, 16});
            // The close icon comes at 16 pixels only, so the table leaves out its 24-pixel
            // entries. The lookup after the loop checks that such a name gives an empty result.
            if (std::string(icon) != "close") cases.push_back({fmt::format("icon-{}-{}-24", icon, theme), 24, 24});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = decode_png(find_embedded_asset(c.name));
        // The ASSERT leaves the test at the first image that fails to decode, so the lines below
        // never read through an error.
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, c.size_w);
        EXPECT_EQ(image->height, c.size_h);
        // Four bytes per pixel whatever the stored PNG format: a 16x16 icon gives 1024 bytes.
        EXPECT_EQ(image->rgba().size(), static_cast<std::size_t>(c.size_w * c.size_h * 4));
    }
    EXPECT_TRUE(find_embedded_asset("icon-close-light-24").empty());
    // Typefaces come from the same lookup as images, so this name must be found even though it is
    // not a picture.
    EXPECT_FALSE(find_embedded_asset("ubuntu-variable").empty());
}

TEST(EmbeddedImages, IconsAreDrawnInTheirThemeGreyOnTransparency) {
    for (const auto& [theme, r, g, b] : {std::tuple{"light", 0x6c, 0x70, 0x7e}, std::tuple{"dark", 0xce, 0xd0, 0xd6}}) {
        SCOPED_TRACE(theme);
        auto image = decode_png(find_embedded_asset(fmt::format("icon-gear-{}-24", theme)));
        ASSERT_TRUE(image);
        auto px = image->rgba();
        EXPECT_EQ(px[3], 0);  // a transparent corner
        bool opaque_seen = false;
        for (std::size_t i = 0; i < px.size(); i += 4) {
            // Only fully opaque pixels are compared. The antialiased rim is left out of the check,
            // as its colour is not what the theme grey promises.
            if (px[i + 3] != 255) continue;
            opaque_seen = true;
            EXPECT_EQ(px[i], r);
            EXPECT_EQ(px[i + 1], g);
            EXPECT_EQ(px[i + 2], b);
        }
        // Without this check an icon with no opaque pixel would pass, because the loop would have
        // compared nothing.
        EXPECT_TRUE(opaque_seen);
    }
}

TEST(EmbeddedImages, BrokenDataIsAnErrorAndPremultiplyingScalesColourByAlpha) {
    // Starts like a PNG signature but goes wrong at the fifth byte, so the decoder has to look
    // past the first four. Empty input must also come back as an error.
    const unsigned char junk[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
    EXPECT_FALSE(decode_png(junk));
    EXPECT_FALSE(decode_png({}));

    // Three pixels, one for each kind of alpha. At alpha 128 the red becomes 200 * 128 / 255 =
    // 100; alpha 255 leaves the colour alone; alpha 0 turns white into black. The alpha bytes
    // themselves stay as they are.
    std::vector<std::uint8_t> px = {200, 100, 50, 128, 10, 20, 30, 255, 255, 255, 255, 0};
    premultiply_alpha(px);
    EXPECT_EQ(px, (std::vector<std::uint8_t>{100, 50, 25, 128, 10, 20, 30, 255, 0, 0, 0, 0}));
}

TEST(EmbeddedImages, LogosAreReducedOnceToThePixelsTheyAreDrawnAt) {
    struct Case {
        int width, height;
        float scale;
        PixelSize expected;
    };
    // The logo is 100 units high and its width is rounded before the scale is applied: 1920 * 100
    // / 546 = 351.6 gives 352, and at 1.5 that makes 528, where rounding last would give 527. A
    // scale of 0 counts as 1, and an image without width gives an empty size.
    const Case cases[] = {
        {1920, 546, 1.0f, {352, 100}}, {1731, 474, 1.0f, {365, 100}}, {1920, 546, 2.0f, {704, 200}},
        {1920, 546, 1.5f, {528, 150}}, {1920, 546, 0.0f, {352, 100}}, {0, 546, 1.0f, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{} at {}", c.width, c.height, c.scale));
        EXPECT_EQ(logo_pixel_size(c.width, c.height, c.scale), c.expected);
    }
    // Checks that decoding really applies the size worked out above: both logos leave
    // decode_assets already reduced, not at their embedded size.
    DecodedAssets decoded = decode_assets(1.0f);
    ASSERT_TRUE(decoded.logo_light && decoded.logo_dark);
    EXPECT_EQ((PixelSize{decoded.logo_light->width, decoded.logo_light->height}), (PixelSize{352, 100}));
    EXPECT_EQ((PixelSize{decoded.logo_dark->width, decoded.logo_dark->height}), (PixelSize{365, 100}));
}

// A reduced edge keeps its colour: transparent pixels beside it carry no weight,
// so the logo's outline neither darkens nor takes on the transparent pixels' colour.
TEST(EmbeddedImages, ReducingKeepsTheColourOfEdgesBesideTransparency) {
    DecodedImage image;
    image.width = 60;
    image.height = 6;
    // The image owns this buffer from here on, so px below stays valid as long as image does.
    // malloc leaves the bytes unset; the loops fill all 60 * 6 pixels.
    image.pixels.reset(static_cast<std::uint8_t*>(std::malloc(60 * 6 * 4)));
    auto px = image.rgba();
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 60; ++x) {
            std::uint8_t* p = &px[static_cast<std::size_t>((y * 60 + x) * 4)];
            // Columns 0 to 30 are opaque. At three source columns to one reduced pixel, columns 30
            // to 32 share reduced pixel 10, which is therefore only partly covered.
            const bool opaque = x < 31;  // the edge falls inside a reduced pixel
            p[0] = opaque ? 200 : 0;
            p[1] = opaque ? 40 : 0;
            // The transparent side is pure blue, so colour leaking across the edge would push the
            // blue channel well beyond the tolerance around 40.
            p[2] = opaque ? 40 : 255;
            p[3] = opaque ? 255 : 0;
        }
    }
    DecodedImage reduced = resize_image(image, {20, 2});
    ASSERT_EQ(reduced.width, 20);
    ASSERT_EQ(reduced.height, 2);
    auto out = reduced.rgba();
    bool partial_seen = false;
    // One output row is enough, since every source row is the same.
    for (int x = 0; x < 20; ++x) {
        const std::uint8_t* p = &out[static_cast<std::size_t>(x * 4)];
        SCOPED_TRACE(x);
        if (p[3] < 8) continue;  // too transparent to carry a colour
        partial_seen |= p[3] < 250;
        EXPECT_NEAR(p[0], 200, 6);
        EXPECT_NEAR(p[1], 40, 6);
        EXPECT_NEAR(p[2], 40, 6);
    }
    // Proves that the edge did produce a partly transparent pixel; otherwise the colour checks
    // would only have seen solid ones.
    EXPECT_TRUE(partial_seen);

    // Never enlarged: a larger size gives the image as it is.
    DecodedImage same = resize_image(image, {120, 12});
    EXPECT_EQ(same.width, 60);
    EXPECT_EQ(same.height, 6);
    // px still refers to the source image, so this compares the returned pixels with the original
    // ones. The form with two end iterators also fails on a difference in length.
    EXPECT_TRUE(std::equal(px.begin(), px.end(), same.rgba().begin(), same.rgba().end()));
}

// Gives each test its own ImGui context. gtest builds a new fixture per test, so style and fonts
// set by one test do not reach the next, and apply_theme starts without fonts every time.
class Theme : public ::testing::Test {
protected:
    Theme() : context_(ImGui::CreateContext()) {}
    ~Theme() override { ImGui::DestroyContext(context_); }
    ImGuiContext* context_;
};

// Packs the style's float colour into 32 bits, so that it can be compared exactly with IM_COL32
// and palette values.
ImU32 style_colour(ImGuiCol slot) { return ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[slot]); }

TEST_F(Theme, DarkAndLightPutTheirTextOnTheirPanelColour) {
    apply_theme(true);
    EXPECT_EQ(style_colour(ImGuiCol_Text), IM_COL32(0xce, 0xd0, 0xd6, 255));
    EXPECT_EQ(style_colour(ImGuiCol_WindowBg), IM_COL32(0x19, 0x1a, 0x1c, 255));
    EXPECT_EQ(style_colour(ImGuiCol_PlotHistogram), theme_palette(true).selection.u32());
    EXPECT_EQ(style_colour(ImGuiCol_FrameBg), theme_palette(true).extreme_fill.u32());
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FrameRounding, 5.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FrameBorderSize, 1.0f);

    // The second call runs in the same context, so it also shows that switching theme replaces the
    // colours left by the dark one.
    apply_theme(false);
    EXPECT_EQ(style_colour(ImGuiCol_Text), IM_COL32(0, 0, 0, 255));
    EXPECT_EQ(style_colour(ImGuiCol_WindowBg), IM_COL32(255, 255, 255, 255));
    EXPECT_EQ(style_colour(ImGuiCol_Border), theme_palette(false).border.u32());
}

TEST_F(Theme, FontsAreBuiltOnceWithOneAtlasFontPerSize) {
    // The result tells whether fonts were built: true for the first call in a context, false for
    // later ones, even when the theme changes.
    EXPECT_TRUE(apply_theme(false));
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* body = text_font(TextStyle::Body);
    const unsigned char* pixels = atlas->TexPixelsAlpha8;

    EXPECT_FALSE(apply_theme(true));
    EXPECT_FALSE(apply_theme(false));
    EXPECT_EQ(text_font(TextStyle::Body), body);
    // Same font and same pixel buffer after two more theme changes: only colours were touched, and
    // font pointers held by callers remain good.
    EXPECT_EQ(atlas->TexPixelsAlpha8, pixels);

    // Five fonts serve six styles, because Button shares the Body font. Strong has the body's size
    // but needs a font of its own for the bold typeface.
    EXPECT_EQ(atlas->Fonts.Size, 5);
    EXPECT_EQ(text_font(TextStyle::Button), body);
    EXPECT_EQ(ImGui::GetIO().FontDefault, body);
    EXPECT_FLOAT_EQ(text_font(TextStyle::Small)->FontSize, 11.0f);
    EXPECT_FLOAT_EQ(body->FontSize, 12.0f);
    EXPECT_FLOAT_EQ(text_font(TextStyle::Heading)->FontSize, 16.0f);
    EXPECT_FLOAT_EQ(text_font(TextStyle::Monospace)->FontSize, 12.0f);
    EXPECT_STREQ(body->ConfigData->Name, "ubuntu-variable");
    // The texts' special characters are in the proportional fonts.
    for (ImFont* font : {body, text_font(TextStyle::Strong)}) {
        // The lookup without fallback returns null for a missing character. The ordinary lookup
        // would return a substitute glyph and hide the gap.
        for (ImWchar c : {ImWchar(0x2026), ImWchar(0x00b7)}) EXPECT_NE(font->FindGlyphNoFallback(c), nullptr);
    }
}

TEST_F(Theme, TheAtlasReadsTheEmbeddedTypefacesAndCanBeBuiltAgain) {
    // A separate atlas, so that clearing and rebuilding it leaves the fonts of the fixture's
    // context alone.
    ImFontAtlas atlas;
    build_fonts(atlas);
    for (const ImFontConfig& cfg : atlas.ConfigData) {
        std::string_view name = cfg.Name;
        // Fonts from other sources, such as the monospace one, are not held to the rule that the
        // data is used in place.
        if (name != "ubuntu-variable" && name != "ubuntu-bold") continue;
        // No copy: the bytes are the executable's own, and the atlas never frees them.
        EXPECT_EQ(cfg.FontData, find_embedded_asset(name).data()) << name;
        EXPECT_FALSE(cfg.FontDataOwnedByAtlas) << name;
    }
    // The window drops the pixels once they are uploaded; building again, as a
    // texture request after that does, still finds the typefaces.
    atlas.ClearTexData();
    // ClearTexData drops the pixels but keeps the font configurations, so Build rasterises again
    // from the same typeface bytes. Those bytes must therefore stay valid as long as the atlas
    // does.
    ASSERT_TRUE(atlas.Build());
    ImFont* body = atlas.Fonts[0];
    const ImFontGlyph* glyph = body->FindGlyphNoFallback('A');
    ASSERT_NE(glyph, nullptr);
    // A width above 4 pixels for a 12-pixel 'A' shows that a real outline was drawn, not an empty
    // glyph.
    EXPECT_GT(glyph->X1 - glyph->X0, 4.0f);
    // Rebuilding from scratch (a change of content scale) leaves nothing dangling.
    build_fonts(atlas);
    EXPECT_NE(atlas.Fonts[0]->FindGlyphNoFallback('A'), nullptr);
}

TEST_F(Theme, FailureTitlesAreBoldAtTheBodySize) {
    apply_theme(false);
    ImFont* strong = text_font(TextStyle::Strong);
    EXPECT_STREQ(strong->ConfigData->Name, "ubuntu-bold");
    // Titles stand out by weight alone, so Strong and Body share one size.
    EXPECT_FLOAT_EQ(strong->FontSize, text_size(TextStyle::Body));
    // Bold strokes are wider: the same title takes more room than in Regular.
    EXPECT_GT(text_width("Launcher update failed", TextStyle::Strong),
              text_width("Launcher update failed", TextStyle::Body) + 4.0f);
}

TEST_F(Theme, WrappedLinesAreTheFontsLineHeightApart) {
    // Ubuntu's hhea metrics: ascent 932, descent -189, line gap 28 (per 1000).
    EXPECT_NEAR(line_height(TextStyle::Body), 12.0f * 1149.0f / 1121.0f, 0.001f);
    // The font size spans ascent plus descent, 932 + 189 = 1121 units, and the line gap brings a
    // line to 1149. A 16-pixel heading therefore has lines about 16.4 pixels apart.
    EXPECT_NEAR(line_height(TextStyle::Heading), 16.0f * 1149.0f / 1121.0f, 0.001f);
    // The monospace font adds no gap: its lines are exactly its size apart.
    EXPECT_FLOAT_EQ(line_height(TextStyle::Monospace), 12.0f);
}

// WCAG contrast ratio of two opaque colours.
double contrast(Color a, Color b) {
    auto luminance = [](Color c) {
        auto channel = [](std::uint8_t v) {
            double x = v / 255.0;
            // Undoes the sRGB curve: a straight line for the darkest values, a power curve above.
            // A channel of 10 (0.0392) still takes the straight part, 11 takes the curve.
            return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        };
        // The weights add up to 1, so white has luminance 1 and black 0.
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
    };
    double la = luminance(a);
    double lb = luminance(b);
    // Taking the larger over the smaller makes the order of the arguments irrelevant. The 0.05
    // keeps black from dividing by zero: black against white gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(Palette, LinksAndTextAreReadableOnTheirPanel) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const ThemePalette& p = theme_palette(dark);
        // 4.5 is the WCAG level AA minimum for text of normal size.
        EXPECT_GE(contrast(p.link, p.panel_fill), 4.5);
        EXPECT_GE(contrast(p.text, p.panel_fill), 4.5);
    }
}

TEST(WebLinks, OnlyHttpAndHttpsAddressesWithAHostCount) {
    // The scheme may be in either case, but a host must follow it. A space or line break rejects
    // the whole address wherever it stands, even after a valid host.
    const std::pair<const char*, bool> cases[] = {
        {"https://ordune.kestro.app/changes", true},
        {"HTTP://example.org", true},
        {"http://127.0.0.1:8080/notes?x=1#y", true},
        {"https://", false},
        {"https:///path", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org", false},
        {"--help", false},
        {"", false},
        {"https://example.org/a b", false},
        {"https://example.org/\n--x", false},
        {" https://example.org", false},
    };
    for (const auto& [url, ok] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(is_web_url(url), ok);
    }
}

}  // namespace
}  // namespace kestro::gui
