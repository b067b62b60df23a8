// The desktop's theme on Linux: the freedesktop settings portal over the session
// bus (GIO), read when the portal appears and followed through its SettingChanged
// signal, on a thread with a GLib main loop of its own.
#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/desktop_theme.hpp"

namespace kestro::platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr int kReadTimeoutMs = 500;

// The session bus's address from the environment, or the per-user socket. No
// bus is ever started for us (no autolaunch): without one the desktop is light.
std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
        std::error_code ec;
        if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

// color-scheme is a uint32 (0 no preference, 1 dark, 2 light), wrapped in one
// variant by ReadOne and in two by the older Read.
bool means_dark(GVariant* value) {
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    bool dark = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(v) == 1;
    g_variant_unref(v);
    return dark;
}

class PortalTheme final : public DesktopTheme {
public:
    explicit PortalTheme(std::function<void()> on_change) : on_change_(std::move(on_change)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
    }

    ~PortalTheme() override {
        if (thread_.joinable()) {
            // Quits from inside the loop, so a quit cannot come before the loop runs.
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit,
                [](gpointer loop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_, nullptr);
            g_source_attach(quit, context_);
            g_source_unref(quit);
            thread_.join();
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    PortalTheme(const PortalTheme&) = delete;
    PortalTheme& operator=(const PortalTheme&) = delete;

    bool prefers_dark() const override { return dark_.load(); }

    void start() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            mark_answered();  // no thread: a light desktop
        }
    }

    void wait_for_first_answer(std::chrono::milliseconds limit) override {
        std::unique_lock lock(mutex_);
        answered_cv_.wait_for(lock, limit, [&] { return answered_; });
    }

private:
    void run() {
        g_main_context_push_thread_default(context_);
        cancellable_ = g_cancellable_new();
        if (auto address = session_bus_address()) {
            bus_ = g_dbus_connection_new_for_address_sync(
                address->c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable_, nullptr);
        }
        if (bus_) {
            // Subscribed before the first read, so no change can fall between the two.
            signal_id_ = g_dbus_connection_signal_subscribe(bus_, kPortalName, kSettingsInterface, "SettingChanged",
                                                            kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            &PortalTheme::on_signal, this, nullptr);
            // The portal may start after us, restart or go away; each appearance is read afresh.
            watch_id_ =
                g_bus_watch_name_on_connection(bus_, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &PortalTheme::on_appeared, &PortalTheme::on_vanished, this, nullptr);
            g_main_loop_run(loop_);
            g_cancellable_cancel(cancellable_);
            g_bus_unwatch_name(watch_id_);
            g_dbus_connection_signal_unsubscribe(bus_, signal_id_);
            // Let the cancelled read finish its callback before the connection goes.
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_object_unref(bus_);
        } else {
            mark_answered();
        }
        g_object_unref(cancellable_);
        g_main_context_pop_thread_default(context_);
    }

    void set_dark(bool dark) {
        bool was = dark_.exchange(dark);
        mark_answered();
        if (was != dark && on_change_) on_change_();
    }

    void mark_answered() {
        {
            std::lock_guard lock(mutex_);
            answered_ = true;
        }
        answered_cv_.notify_all();
    }

    static void on_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
        g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                               g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kReadTimeoutMs,
                               static_cast<PortalTheme*>(self)->cancellable_, &PortalTheme::on_read, self);
    }

    static void on_vanished(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<PortalTheme*>(self)->set_dark(false);
    }

    static void on_read(GObject* bus, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (!reply) {
            bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            // An error answer (no such setting, a portal too old) is no theme: light.
            if (!cancelled) static_cast<PortalTheme*>(self)->set_dark(false);
            return;
        }
        GVariant* value = g_variant_get_child_value(reply, 0);
        static_cast<PortalTheme*>(self)->set_dark(means_dark(value));
        g_variant_unref(value);
        g_variant_unref(reply);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* name_space = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
        if (std::string_view(name_space) == kAppearance && std::string_view(key) == kColorScheme) {
            static_cast<PortalTheme*>(self)->set_dark(means_dark(value));
        }
        g_variant_unref(value);
    }

    std::function<void()> on_change_;
    std::atomic<bool> dark_{false};
    std::mutex mutex_;
    std::condition_variable answered_cv_;
    bool answered_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint signal_id_ = 0;
    guint watch_id_ = 0;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<DesktopTheme> follow_desktop_theme(std::function<void()> on_change) {
    auto theme = std::make_unique<PortalTheme>(std::move(on_change));
    theme->start();
    return theme;
}

}  // namespace kestro::platform
