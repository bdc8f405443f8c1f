// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <optional>

class QWidget;

namespace vantrel {

// Values of Windows' SetWindowDisplayAffinity.
enum class DisplayAffinity : unsigned {
    None = 0x00,                // shown in captures
    Monitor = 0x01,             // shown black in captures
    ExcludeFromCapture = 0x11,  // left out of captures (Windows 10 2004 and later)
};

// What the main window asks of the window system beyond drawing itself. The
// product takes the platform's; tests hand in recorders.
struct WindowHooks {
    // Asks for the streamer's attention the platform's way: on Windows the
    // taskbar button flashes until the window is activated. It takes no
    // focus, opens nothing and makes no sound (a sound would reach the
    // stream).
    std::function<void(QWidget* window)> alert;
    // Sets a top-level window's display affinity; returns whether the system
    // took it. Empty where the platform has no such facility (Linux, and Qt's
    // offscreen platform, whose windows are no system windows).
    std::function<bool(QWidget* window, DisplayAffinity affinity)> set_display_affinity;
    // The affinity the window has, as it acts: Windows before 10 2004 take exclusion
    // without an error and show the window black, so that reads as Monitor. Empty
    // where set_display_affinity is.
    std::function<DisplayAffinity(QWidget* window)> display_affinity;
    // Commits what the input method is composing in the focused field, as a change of
    // focus would.
    std::function<void()> commit_text_input;
};

WindowHooks platform_window_hooks();

// Brings a top-level window to the front as the streamer asked for it (a second start, a
// click on the notification-area icon): restored if minimised, raised and activated.
void bring_to_front(QWidget* window);

// Keeps a window out of screen captures where the platform can: excluded
// where the system supports it, else shown black. Returns what took effect,
// read back from the system, or nothing.
std::optional<DisplayAffinity> exclude_from_capture(QWidget* window, const WindowHooks& hooks);

// exclude_from_capture now and each time the window's native window is made anew
// (reparenting, new window flags): the affinity belongs to the native window and goes
// with it. `taken` hears each result. Nothing happens where the platform has no such
// facility.
void keep_out_of_capture(QWidget* window, const WindowHooks& hooks,
                         std::function<void(std::optional<DisplayAffinity>)> taken);

}  // namespace vantrel
