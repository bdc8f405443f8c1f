#include "app/window_hooks.h"

#include <QApplication>
#include <QWidget>

namespace vantrel {

WindowHooks platform_window_hooks() {
    WindowHooks hooks;
    // 0: until the streamer activates the window.
    hooks.alert = [](QWidget* window) { QApplication::alert(window, 0); };
    return hooks;
}

}  // namespace vantrel
