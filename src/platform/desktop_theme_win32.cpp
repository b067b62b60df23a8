// The desktop's theme on Windows: AppsUseLightTheme in the user's Personalize
// settings, re-read when Windows broadcasts a change of the colour set. The
// broadcast reaches top-level windows only, so a hidden one listens for it on a
// thread of its own.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <thread>

#include "platform/desktop_theme.hpp"

namespace kestro::platform {

namespace {

constexpr const wchar_t* kPersonalize = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr const wchar_t* kAppsUseLightTheme = L"AppsUseLightTheme";
constexpr const wchar_t* kWindowClass = L"KestroLauncherThemeListener";
// The broadcast's text when the light/dark choice (or the accent colour) changed.
constexpr const wchar_t* kColourSetChange = L"ImmersiveColorSet";

// 0 means dark; a missing value (before Windows 10) or any failure means light.
bool read_prefers_dark() {
    DWORD value = 1;
    DWORD size = sizeof value;
    const LSTATUS status =
        ::RegGetValueW(HKEY_CURRENT_USER, kPersonalize, kAppsUseLightTheme, RRF_RT_REG_DWORD, nullptr, &value, &size);
    return status == ERROR_SUCCESS && value == 0;
}

class RegistryTheme final : public DesktopTheme {
public:
    explicit RegistryTheme(std::function<void()> on_change)
        : on_change_(std::move(on_change)), dark_(read_prefers_dark()) {
        thread_ = std::thread([this] { listen(); });
        // The window exists (or could not be made) before the constructor returns,
        // so the destructor always knows whether there is a loop to end.
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return started_; });
    }

    ~RegistryTheme() override {
        if (window_ != nullptr) ::PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }
    RegistryTheme(const RegistryTheme&) = delete;
    RegistryTheme& operator=(const RegistryTheme&) = delete;

    bool prefers_dark() const override { return dark_.load(); }
    // The first answer is read in the constructor: nothing to wait for.
    void wait_for_first_answer(std::chrono::milliseconds) override {}

private:
    static LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<RegistryTheme*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
        case WM_SETTINGCHANGE: {
            const auto* area = reinterpret_cast<const wchar_t*>(lparam);
            if (self != nullptr && area != nullptr && std::wcscmp(area, kColourSetChange) == 0) self->reread();
            return 0;
        }
        case WM_CLOSE: ::DestroyWindow(window); return 0;
        case WM_DESTROY: ::PostQuitMessage(0); return 0;
        default: return ::DefWindowProcW(window, message, wparam, lparam);
        }
    }

    void reread() {
        const bool dark = read_prefers_dark();
        if (dark_.exchange(dark) != dark && on_change_) on_change_();
    }

    void listen() {
        HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof cls;
        cls.lpfnWndProc = &on_message;
        cls.hInstance = instance;
        cls.lpszClassName = kWindowClass;
        // A second follower in the process finds the class registered already.
        ::RegisterClassExW(&cls);
        // Top-level (not message-only, which broadcasts skip) and never shown.
        HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                        instance, this);
        {
            std::lock_guard lock(mutex_);
            window_ = window;
            started_ = true;
        }
        ready_.notify_all();
        if (window == nullptr) return;
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }

    std::function<void()> on_change_;
    std::atomic<bool> dark_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    HWND window_ = nullptr;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<DesktopTheme> follow_desktop_theme(std::function<void()> on_change) {
    return std::make_unique<RegistryTheme>(std::move(on_change));
}

}  // namespace kestro::platform
