// SPDX-License-Identifier: Apache-2.0
#include "app/window_hooks.h"

#include <QApplication>
#include <QEvent>
#include <QInputMethod>
#include <QWidget>

#ifdef _WIN32
#include <windows.h>
#endif

#include <utility>

namespace vantrel {

namespace {

#ifdef _WIN32
// The system's build number as it is, whatever compatibility the program asks for.
unsigned long windows_build() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto get_version =
        ntdll ? reinterpret_cast<RtlGetVersionFn>(
                    reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
              : nullptr;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    return get_version && get_version(&info) == 0 ? info.dwBuildNumber : 0;
}

// Windows 10 2004: the first to leave a window out of captures.
constexpr unsigned long kFirstBuildExcludingFromCapture = 19041;
#endif

// Applies the affinity again whenever the window gets a new native window.
class CaptureGuard final : public QObject {
public:
    CaptureGuard(QWidget* window, WindowHooks hooks,
                 std::function<void(std::optional<DisplayAffinity>)> taken)
        : QObject(window), window_(window), hooks_(std::move(hooks)), taken_(std::move(taken)) {
        // First applied here: it makes the native window, whose news need no second call.
        apply();
        window->installEventFilter(this);
    }

private:
    void apply() {
        const auto result = exclude_from_capture(window_, hooks_);
        if (taken_) taken_(result);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Also sent when the native window goes; asking for its id then would make a new
        // one on the way out.
        if (watched == window_ && event->type() == QEvent::WinIdChange && window_->internalWinId() &&
            window_->testAttribute(Qt::WA_WState_Created)) {
            apply();
        }
        return false;
    }

    QWidget* window_;
    const WindowHooks hooks_;
    const std::function<void(std::optional<DisplayAffinity>)> taken_;
};

}  // namespace

WindowHooks platform_window_hooks() {
    WindowHooks hooks;
    // 0: until the streamer activates the window.
    hooks.alert = [](QWidget* window) { QApplication::alert(window, 0); };
    hooks.commit_text_input = [] { QGuiApplication::inputMethod()->commit(); };
#ifdef _WIN32
    if (QGuiApplication::platformName() != QLatin1String("windows")) return hooks;
    hooks.set_display_affinity = [](QWidget* window, DisplayAffinity affinity) {
        // winId() makes the native window if it does not exist yet; it is
        // the one show() uses later.
        const auto hwnd = reinterpret_cast<HWND>(window->winId());
        return SetWindowDisplayAffinity(hwnd, static_cast<DWORD>(affinity)) != FALSE;
    };
    hooks.display_affinity = [](QWidget* window) {
        DWORD affinity = 0;
        if (!window->internalWinId() ||
            !GetWindowDisplayAffinity(reinterpret_cast<HWND>(window->internalWinId()), &affinity)) {
            return DisplayAffinity::None;
        }
        if (affinity == static_cast<DWORD>(DisplayAffinity::ExcludeFromCapture) &&
            windows_build() < kFirstBuildExcludingFromCapture) {
            return DisplayAffinity::Monitor;
        }
        return static_cast<DisplayAffinity>(affinity);
    };
#endif
    return hooks;
}

void bring_to_front(QWidget* window) {
    if (!window) return;
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

std::optional<DisplayAffinity> exclude_from_capture(QWidget* window, const WindowHooks& hooks) {
    if (!window || !hooks.set_display_affinity) return std::nullopt;
    for (const DisplayAffinity affinity : {DisplayAffinity::ExcludeFromCapture, DisplayAffinity::Monitor}) {
        if (!hooks.set_display_affinity(window, affinity)) continue;
        // What the system says it holds, not what was asked: before Windows 10 2004
        // exclusion is taken and acts as black.
        const DisplayAffinity held = hooks.display_affinity ? hooks.display_affinity(window) : affinity;
        if (held != DisplayAffinity::None) return held;
    }
    return std::nullopt;
}

void keep_out_of_capture(QWidget* window, const WindowHooks& hooks,
                         std::function<void(std::optional<DisplayAffinity>)> taken) {
    if (!window || !hooks.set_display_affinity) return;
    new CaptureGuard(window, hooks, std::move(taken));
}

}  // namespace vantrel
