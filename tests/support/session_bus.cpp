// dbus-daemon started for one test, and a settings portal served with GIO.
#include "support/session_bus.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace kestro::test {

// Gives a test a session bus of its own and a settings portal to put on it. The bus constructor
// starts dbus-daemon and polls its captured output until the address appears. The portal runs a
// GLib main loop on its own thread, where the name is claimed and method calls are answered, while
// the test's thread changes the scheme and emits signals. Both threads share one State: atomics
// carry the scheme, and a mutex with a condition variable reports whether the name was obtained.
PrivateSessionBus::PrivateSessionBus() {
    daemon_ = std::make_unique<RunningProcess>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--print-address=1",
                                                         "--address=unix:dir=" + dir_.path().string()});
    const bool printed = wait_until(
        [&] {
            std::string out = daemon_->out();
            // Waits for the newline, so that a partly written address is not taken for the whole.
            if (auto end = out.find('\n'); end != std::string::npos) address_ = out.substr(0, end);
            return !address_.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    if (printed) return;
    throw std::runtime_error("dbus-daemon printed no address: " + daemon_->err());
}

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)";

// Quits from inside the loop, so a quit cannot come before the loop runs.
void quit_from_inside(GMainLoop* loop, GMainContext* context) {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, context);
    // The context keeps its own reference once the source is attached, so the source lives until
    // it has run and returned G_SOURCE_REMOVE.
    g_source_unref(quit);
}

}  // namespace

// What the portal thread and the test's thread share. The thread holds a shared_ptr to it, so it
// outlives every callback that receives it as a raw pointer.
struct TestPortal::State {
    // A context of its own keeps the callbacks on the portal thread and away from any default main
    // loop in the test program.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    std::atomic<bool> has_scheme{false};
    std::atomic<std::uint32_t> scheme{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool owned = false;
    bool failed = false;

    ~State() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* s = static_cast<State*>(self);
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        // "&s" lends pointers into parameters: nothing to free, but they are valid only as long as
        // parameters is.
        g_variant_get(parameters, "(&s&s)", &ns, &key);
        if (!s->has_scheme || std::string_view(ns) != "org.freedesktop.appearance" ||
            std::string_view(key) != "color-scheme") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                       "Requested setting not found");
            return;
        }
        // New variants are floating and each wrapper takes over the one inside it, so nothing is
        // unreferenced here. For scheme 1, ReadOne returns a variant holding the number 1, and
        // Read a variant holding that variant.
        GVariant* value = g_variant_new_uint32(s->scheme);
        // Read wraps the value in one more variant than ReadOne.
        if (std::string_view(method) == "Read") value = g_variant_new_variant(value);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }

    void emit(const char* key, std::uint32_t value) {
        // The null destination makes this a broadcast to every subscriber on the bus.
        g_dbus_connection_emit_signal(
            bus, nullptr, kPortalPath, "org.freedesktop.portal.Settings", "SettingChanged",
            g_variant_new("(ssv)", "org.freedesktop.appearance", key, g_variant_new_uint32(value)), nullptr);
        // Pushes the signal out before returning, so the test need not wait for it to leave this
        // process.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
};

TestPortal::TestPortal(const std::string& bus_address, std::optional<std::uint32_t> color_scheme)
    : state_(std::make_shared<State>()) {
    state_->has_scheme = color_scheme.has_value();
    state_->scheme = color_scheme.value_or(0);
    thread_ = std::thread([s = state_, bus_address] {
        // Must come before the connection and registrations below: GIO delivers their callbacks to
        // the context that is the thread's default at that moment.
        g_main_context_push_thread_default(s->context);
        // Opens a separate connection to this address instead of the process's shared session bus;
        // the message bus flag makes GIO register with the daemon.
        s->bus = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        guint object = 0;
        guint name = 0;
        if (s->bus && node) {
            static const GDBusInterfaceVTable vtable{&State::on_call, nullptr, nullptr, {}};
            // Registered before the name is requested, so a client that sees the name appear finds
            // the object already there.
            object = g_dbus_connection_register_object(s->bus, kPortalPath, node->interfaces[0], &vtable, s.get(),
                                                       nullptr, nullptr);
            // Either callback runs only once the loop below is running, and the waiting
            // constructor is woken by whichever comes first.
            name = g_bus_own_name_on_connection(
                s->bus, kPortalName, G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer self) {
                    auto* st = static_cast<State*>(self);
                    std::lock_guard lock(st->mutex);
                    st->owned = true;
                    st->cv.notify_all();
                },
                [](GDBusConnection*, const gchar*, gpointer self) {
                    auto* st = static_cast<State*>(self);
                    std::lock_guard lock(st->mutex);
                    st->failed = true;
                    st->cv.notify_all();
                },
                s.get(), nullptr);
        } else {
            std::lock_guard lock(s->mutex);
            s->failed = true;
            s->cv.notify_all();
        }
        // Runs after a failed setup too, so that one way of quitting ends the thread in both
        // cases.
        g_main_loop_run(s->loop);
        if (name) g_bus_unown_name(name);
        if (object) g_dbus_connection_unregister_object(s->bus, object);
        if (s->bus) {
            // Sends out what is still queued, such as the release of the name, before the
            // connection is let go.
            g_dbus_connection_flush_sync(s->bus, nullptr, nullptr);
            g_object_unref(s->bus);
        }
        if (node) g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(s->context);
    });
    std::unique_lock lock(state_->mutex);
    // owned is set under this mutex after the thread has stored bus, so emit() can use bus from
    // the test's thread once the constructor returns.
    state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->owned || state_->failed; });
    if (!state_->owned) {
        // Unlocked before joining, because the name callbacks take this mutex and the thread could
        // otherwise never finish.
        lock.unlock();
        quit_from_inside(state_->loop, state_->context);
        // The destructor does not run when a constructor throws, and destroying a thread that is
        // still joinable would end the program.
        thread_.join();
        throw std::runtime_error("the test portal could not own its name on " + bus_address);
    }
}

TestPortal::~TestPortal() {
    quit_from_inside(state_->loop, state_->context);
    thread_.join();
}

void TestPortal::set_color_scheme(std::uint32_t value) {
    // The value is stored before has_scheme, and both before the signal, so a client that reads
    // the setting on hearing the signal gets the new value.
    state_->scheme = value;
    state_->has_scheme = true;
    state_->emit("color-scheme", value);
}

// Leaves the stored scheme alone; reading "contrast" is still answered with the not-found error.
void TestPortal::announce_other_setting() { state_->emit("contrast", 1); }

}  // namespace kestro::test
