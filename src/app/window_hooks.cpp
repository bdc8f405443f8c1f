#include "app/window_hooks.h"

#include <QApplication>
#include <QInputMethod>
#include <QWidget>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vantrel {

WindowHooks platform_window_hooks() {
    WindowHooks hooks;
    // 0: until the streamer activates the window.
    hooks.alert = [](QWidget* window) { QApplication::alert(window, 0); };
    hooks.commit_text_input = [] { QGuiApplication::inputMethod()->commit(); };
#ifdef _WIN32
    hooks.set_display_affinity = [](QWidget* window, DisplayAffinity affinity) {
        // winId() makes the native window if it does not exist yet; it is
        // the one show() uses later.
        const auto hwnd = reinterpret_cast<HWND>(window->winId());
        return SetWindowDisplayAffinity(hwnd, static_cast<DWORD>(affinity)) != FALSE;
    };
#endif
    return hooks;
}

std::optional<DisplayAffinity> exclude_from_capture(QWidget* window, const WindowHooks& hooks) {
    if (!window || !hooks.set_display_affinity) return std::nullopt;
    // Systems before Windows 10 2004 refuse exclusion; black in captures
    // still keeps the code off the stream.
    for (const DisplayAffinity affinity : {DisplayAffinity::ExcludeFromCapture, DisplayAffinity::Monitor}) {
        if (hooks.set_display_affinity(window, affinity)) return affinity;
    }
    return std::nullopt;
}

}  // namespace vantrel
