#pragma once

#include <functional>

class QWidget;

namespace vantrel {

// What the main window asks of the window system beyond drawing itself. The
// product takes the platform's; tests hand in recorders.
struct WindowHooks {
    // Asks for the streamer's attention the platform's way: on Windows the
    // taskbar button flashes until the window is activated. It takes no
    // focus, opens nothing and makes no sound (a sound would reach the
    // stream).
    std::function<void(QWidget* window)> alert;
};

WindowHooks platform_window_hooks();

}  // namespace vantrel
