// GLFW window with an OpenGL context running ImGui frames only when something asks.
#include "gui/window_runner.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "gui/assets.hpp"
#include "gui/frame.hpp"
#include "gui/launcher_app.hpp"
#include "gui/theme.hpp"
#include "platform/clock.hpp"
#include "platform/desktop_theme.hpp"
#include "platform/diagnostics.hpp"
#include "platform/process_resources.hpp"

namespace kestro::gui {

namespace {

// ImGui settles hover, focus and the pointer shape over the frames after an input.
constexpr int kSettleFrames = 3;
// The first frame waits this long at most for the desktop's theme, so it opens in the right colours.
constexpr std::chrono::milliseconds kFirstThemeWait{60};

// Repaint requests from any thread; the loop sleeps until the earliest one.
class WindowContext final : public UiContext {
public:
    void request_repaint() override { request_at(platform::monotonic_now()); }
    void request_repaint_after(std::chrono::milliseconds delay) override {
        request_at(platform::monotonic_now() + delay);
    }
    void request_close() override { close_ = true; }

    bool close_requested() const { return close_; }

    std::optional<Instant> earliest() {
        std::lock_guard lock(mutex_);
        if (deadlines_.empty()) return std::nullopt;
        return *std::min_element(deadlines_.begin(), deadlines_.end());
    }

    // A frame that began at `frame_start` answered every request due by then.
    void satisfied(Instant frame_start) {
        std::lock_guard lock(mutex_);
        std::erase_if(deadlines_, [&](Instant t) { return t <= frame_start; });
    }

    // Tasks started while the window is being made wait here before anything lasting.
    bool wait_until_shown() override {
        std::unique_lock lock(mutex_);
        shown_changed_.wait(lock, [&] { return shown_ != Shown::Pending; });
        return shown_ == Shown::Yes;
    }

    // Requests reach GLFW only between these two.
    void bring_up() {
        {
            std::lock_guard lock(mutex_);
            alive_ = true;
            shown_ = Shown::Yes;
        }
        shown_changed_.notify_all();
    }
    // After this, requests (from tasks still running) no longer touch GLFW; without
    // a bring_up before it, the window never came up.
    void shut_down() {
        {
            std::lock_guard lock(mutex_);
            alive_ = false;
            if (shown_ == Shown::Pending) shown_ = Shown::Never;
        }
        shown_changed_.notify_all();
    }

private:
    void request_at(Instant at) {
        std::lock_guard lock(mutex_);
        if (!alive_) return;
        deadlines_.push_back(at);
        // Under the lock, so glfwTerminate cannot run meanwhile.
        glfwPostEmptyEvent();
    }

    enum class Shown { Pending, Yes, Never };

    std::mutex mutex_;
    std::condition_variable shown_changed_;
    std::vector<Instant> deadlines_;
    Shown shown_ = Shown::Pending;
    bool alive_ = false;
    bool close_ = false;
};

// Any input or exposure means the picture may have to change.
std::atomic<bool> g_input_seen{false};

void on_cursor_pos(GLFWwindow*, double, double) { g_input_seen = true; }
void on_mouse_button(GLFWwindow*, int, int, int) { g_input_seen = true; }
void on_scroll(GLFWwindow*, double, double) { g_input_seen = true; }
void on_key(GLFWwindow*, int, int, int, int) { g_input_seen = true; }
void on_char(GLFWwindow*, unsigned int) { g_input_seen = true; }
void on_focus(GLFWwindow*, int) { g_input_seen = true; }
void on_enter(GLFWwindow*, int) { g_input_seen = true; }
void on_refresh(GLFWwindow*) { g_input_seen = true; }

void install_input_callbacks(GLFWwindow* window) {
    // Installed before the ImGui backend, which chains to them.
    glfwSetCursorPosCallback(window, on_cursor_pos);
    glfwSetMouseButtonCallback(window, on_mouse_button);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
    glfwSetWindowFocusCallback(window, on_focus);
    glfwSetCursorEnterCallback(window, on_enter);
    glfwSetWindowRefreshCallback(window, on_refresh);
}

void set_window_icon(GLFWwindow* window, std::expected<DecodedImage, std::string> image) {
    if (!image) {
        platform::write_diagnostic_line(fmt::format("Failed to decode window icon: {}", image.error()));
        return;
    }
    GLFWimage icon{image->width, image->height, image->pixels.get()};
    glfwSetWindowIcon(window, 1, &icon);
}

// GLFW's last complaint, for the line that says why no window opened. GLFW reports
// on the thread that called it, which is the window thread for every call here.
std::string g_glfw_error;

void on_glfw_error(int, const char* description) { g_glfw_error = description ? description : ""; }

std::string glfw_error_or(const char* fallback) { return g_glfw_error.empty() ? fallback : g_glfw_error; }

struct GlfwSession {
    bool ok = (glfwSetErrorCallback(on_glfw_error), glfwInit() == GLFW_TRUE);
    ~GlfwSession() {
        if (ok) glfwTerminate();
    }
};

struct WindowHandle {
    GLFWwindow* window = nullptr;
    ~WindowHandle() {
        if (window) glfwDestroyWindow(window);
    }
};

// Dear ImGui's renderer for the context GLFW gave: shaders from OpenGL 3.0 on, the
// fixed-function pipeline (OpenGL 1.1) below it, as remote sessions, virtual
// machines and basic display adapters offer. Both draw the same picture.
struct Renderer {
    bool legacy = false;
    bool init() const { return legacy ? ImGui_ImplOpenGL2_Init() : ImGui_ImplOpenGL3_Init("#version 130"); }
    void shutdown() const { legacy ? ImGui_ImplOpenGL2_Shutdown() : ImGui_ImplOpenGL3_Shutdown(); }
    void new_frame() const { legacy ? ImGui_ImplOpenGL2_NewFrame() : ImGui_ImplOpenGL3_NewFrame(); }
    void render(ImDrawData* data) const {
        legacy ? ImGui_ImplOpenGL2_RenderDrawData(data) : ImGui_ImplOpenGL3_RenderDrawData(data);
    }
    void rebuild_fonts_texture() const {
        if (legacy) {
            ImGui_ImplOpenGL2_DestroyFontsTexture();
            ImGui_ImplOpenGL2_CreateFontsTexture();
        } else {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
        }
    }
};

struct ImGuiSession {
    ImGuiSession(ImFontAtlas* fonts, Renderer renderer) : context(ImGui::CreateContext(fonts)), renderer(renderer) {}
    ImGuiContext* context;
    Renderer renderer;
    bool glfw_backend = false;
    bool gl_backend = false;
    ~ImGuiSession() {
        if (gl_backend) renderer.shutdown();
        if (glfw_backend) ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext(context);
    }
};

// A window of the options' size with an OpenGL 3.0 context, else with any context
// the driver has (`legacy` then); null when neither can be made.
GLFWwindow* create_window(const WindowOptions& options, bool& legacy) {
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    glfwWindowHint(GLFW_SAMPLES, 0);
    // The application name identifies the window to the desktop (X11: WM_CLASS) and stands in for a missing title.
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_name.c_str());
    const std::string& title = options.title.empty() ? options.app_name : options.title;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    legacy = false;
    if (GLFWwindow* window = glfwCreateWindow(options.width, options.height, title.c_str(), nullptr, nullptr)) {
        return window;
    }
    // Remote sessions, virtual machines and basic display adapters: said once, so
    // that a report of a slow or odd-looking window tells which renderer drew it.
    platform::write_diagnostic_line(
        fmt::format("No OpenGL 3.0 context ({}): drawing with OpenGL 2", glfw_error_or("no reason given")));
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 1);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    legacy = true;
    return glfwCreateWindow(options.width, options.height, title.c_str(), nullptr, nullptr);
}

// Pixels per point of the primary monitor, where the window opens.
float primary_content_scale() {
    float x = 1.0f;
    float y = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
    return std::max({x, y, 1.0f});
}

void present_background(GLFWwindow* window, Color colour) {
    int fb_w = 0;
    int fb_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    ImVec4 c = colour.vec4();
    glClearColor(c.x, c.y, c.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
}

// Sleeps until input, a due repaint request, or the window closing.
void wait_for_next_frame(GLFWwindow* window, WindowContext& ctx) {
    for (;;) {
        auto next = ctx.earliest();
        auto now = platform::monotonic_now();
        if (next && *next <= now) {
            glfwPollEvents();
            return;
        }
        if (next) {
            glfwWaitEventsTimeout(std::chrono::duration<double>(*next - now).count());
        } else {
            glfwWaitEvents();
        }
        if (g_input_seen || glfwWindowShouldClose(window)) return;
        // Woken by a request or the timeout: go round to see whether one is due.
    }
}

}  // namespace

WindowOptions window_options(bool mockup) {
    WindowOptions options;
    if (mockup) options.height = 464;
    return options;
}

std::expected<void, std::string> run_window(const WindowOptions& options, const state::Context& context,
                                            state::Config config, bool launch_mode, bool mockup) {
    return run_window(options, context, std::move(config), launch_mode, mockup, WindowHooks{});
}

std::expected<void, std::string> run_window(const WindowOptions& options, const state::Context& context,
                                            state::Config config, bool launch_mode, bool mockup,
                                            const WindowHooks& hooks) {
    // The driver's, GLFW's and our threads share one heap: each a heap of its
    // own would keep megabytes of freed start-up memory for the window's life.
    platform::use_one_heap_for_all_threads();
    auto ctx = std::make_shared<WindowContext>();
    // Asked at once, answered while the window is being made; a change wakes the
    // loop even when the window is idle.
    auto desktop_theme = platform::follow_desktop_theme([ctx] { ctx->request_repaint(); });
    // Fonts and images are prepared while GLFW and the GL driver start up; the
    // thread ends before any ImGui context exists, so it shares nothing with one.
    // The logos wait for the content scale, which GLFW knows once it is up.
    auto fonts = std::make_unique<ImFontAtlas>();
    DecodedAssets decoded;
    std::promise<float> content_scale;
    std::jthread preparation([&, scale = content_scale.get_future()]() mutable {
        build_fonts(*fonts);
        decoded = decode_assets(scale.get());
    });
    GlfwSession glfw;
    content_scale.set_value(glfw.ok ? primary_content_scale() : 1.0f);
    if (!glfw.ok) {
        return std::unexpected(fmt::format("the window system cannot start ({})", glfw_error_or("no reason given")));
    }

    // With a display to open on, the check (under the lock, as always) runs while the
    // window, its context and its renderer are made; its messages wait in the channel
    // for the first frame. A window that fails after all stops the task before it
    // unpacks or stages anything, and the start without a window goes on as ever.
    LauncherApp app = create_launcher_app(std::move(config), launch_mode, mockup, ctx, AppServices::real(context));
    struct StopTaskIfNeverShown {
        std::shared_ptr<WindowContext> ctx;
        messages::CancelFlag first_task;
        ~StopTaskIfNeverShown() {
            ctx->shut_down();
            // Answered at once now: a download that no window will show ends here.
            if (!ctx->wait_until_shown()) first_task->store(true);
        }
    } stop_if_never_shown{ctx, app.cancel_flag};

    Renderer renderer;
    WindowHandle handle{create_window(options, renderer.legacy)};
    if (!handle.window) {
        return std::unexpected(fmt::format("no OpenGL window can be made ({})", glfw_error_or("no reason given")));
    }
    GLFWwindow* window = handle.window;
    glfwSetWindowSizeLimits(window, options.width, options.height, options.width, options.height);

    glfwMakeContextCurrent(window);
    glfwSwapInterval(options.vsync ? 1 : 0);

    // The first picture is the panel's colour, shown before fonts, shaders and
    // textures exist; the content follows in the next frame.
    desktop_theme->wait_for_first_answer(kFirstThemeWait);
    present_background(window, theme_palette(desktop_theme->prefers_dark()).panel_fill);
    if (hooks.on_first_present) hooks.on_first_present();

    preparation.join();
    ImGuiSession imgui(fonts.get(), renderer);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no geometry or state is kept between runs
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    install_input_callbacks(window);
    imgui.glfw_backend = ImGui_ImplGlfw_InitForOpenGL(window, true);
    imgui.gl_backend = renderer.init();
    if (!imgui.glfw_backend || !imgui.gl_backend) return std::unexpected("the window's renderer cannot start");

    ctx->bring_up();
    struct ShutDownOnExit {
        std::shared_ptr<WindowContext> ctx;
        ~ShutDownOnExit() { ctx->shut_down(); }
    } shut_down_on_exit{ctx};
    apply_theme(desktop_theme->prefers_dark());

    {
        TextureStore textures;
        auto window_icon = std::move(decoded.window_icon);
        LoadedAssets assets = upload_assets(textures, std::move(decoded));
        // The full-size images and the font rasteriser's buffers are gone; their
        // pages go back before the renderer's shaders are built on top of them.
        platform::release_free_memory();
        app.logo_light = assets.logo_light;
        app.logo_dark = assets.logo_dark;
        app.icons = assets.icons;
        if (hooks.on_created) hooks.on_created(app);

        bool first = true;
        int settle = 0;
        while (!glfwWindowShouldClose(window)) {
            g_input_seen = false;
            Instant frame_start = platform::monotonic_now();
            renderer.new_frame();
            ImGui_ImplGlfw_NewFrame();
            FrameResult frame = run_frame(app, ctx, desktop_theme->prefers_dark());
            if (frame.fonts_rebuilt) renderer.rebuild_fonts_texture();
            int fb_w = 0;
            int fb_h = 0;
            glfwGetFramebufferSize(window, &fb_w, &fb_h);
            glViewport(0, 0, fb_w, fb_h);
            ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
            glClearColor(clear.x, clear.y, clear.z, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            renderer.render(ImGui::GetDrawData());
            glfwSwapBuffers(window);
            ctx->satisfied(frame_start);
            if (first) {
                first = false;
                // The atlas now lives in a texture; its pixels on the CPU side are not
                // needed, nor is what the driver used to build its shaders.
                io.Fonts->ClearTexData();
                platform::release_free_memory();
                if (hooks.on_first_content) hooks.on_first_content();
                // The icon is a megabyte sent to the X server; it can follow the first picture.
                set_window_icon(window, std::move(window_icon));
            }
            if (ctx->close_requested()) break;

            if (settle > 0) {
                --settle;
                glfwPollEvents();
            } else {
                wait_for_next_frame(window, *ctx);
            }
            if (g_input_seen) settle = kSettleFrames;
        }
        // The textures go here, while the GL context is still current.
    }
    return {};
}

}  // namespace kestro::gui
