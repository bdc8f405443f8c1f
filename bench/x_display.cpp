// SPDX-License-Identifier: Apache-2.0
#include "x_display.h"

#include <xcb/xtest.h>

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vantrel::bench {

namespace {

// Drives and watches windows over one X connection: it finds a process's window, injects mouse and
// key input, and measures how long windows take to answer pings. Events are read by wait_mapped()
// and drain(), and both pass them to handle(), which queues mapped windows in mapped_ and matches
// ping answers against pings_. Requests that need an answer block for it, and the replies are
// freed by a small scope guard. There is no locking, so one thread should use an object at a time.
template <typename T>
struct Freed {
    T* p;
    // xcb replies are malloc'ed and owned by the caller. A failed request gives null, which free()
    // accepts.
    ~Freed() { std::free(p); }
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

XDisplay::XDisplay() {
    int screen_number = 0;
    conn_ = xcb_connect(nullptr, &screen_number);
    // xcb_connect() does not return null on failure; the error has to be asked for.
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("cannot open the X display");
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // The display name selects the screen: ":9.1" gives number 1, so the iterator moves one step.
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    // Map events of top-level windows; Qt sends its answers to our pings to
    // the root window for structure-notify listeners.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);
}

XDisplay::~XDisplay() { xcb_disconnect(conn_); }

xcb_atom_t XDisplay::atom(const char* name) {
    // The 0 is only_if_exists: an unknown name is created rather than answered with none.
    Freed<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr)};
    return reply.p ? reply.p->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

pid_t XDisplay::window_pid(xcb_window_t window) {
    Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
        nullptr)};
    // One 32-bit unit is requested, so a value has 4 bytes. An absent property has length 0 and
    // gives -1, which is no process id.
    if (!reply.p || xcb_get_property_value_length(reply.p) < 4) return -1;
    return static_cast<pid_t>(*static_cast<uint32_t*>(xcb_get_property_value(reply.p)));
}

void XDisplay::handle(xcb_generic_event_t* event) {
    const auto now = Clock::now();
    // The top bit marks events sent by another client with SendEvent. Ping answers arrive that way
    // and would match no case without the mask.
    switch (event->response_type & 0x7f) {
        case XCB_MAP_NOTIFY: {
            auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            // Override-redirect windows, such as menus and tooltips, bypass the window manager and
            // are not taken as top-level windows.
            if (!map->override_redirect) mapped_.push_back(map->window);
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            // The answer carries back the sequence number that ping_max_ms() put in this slot; an
            // unknown number is ignored.
            const auto it = pings_.find(message->data.data32[1]);
            if (it != pings_.end()) {
                double& worst = ping_max_[it->second.first];
                worst = std::max(worst, ms_between(it->second.second, now));
                // Erased once answered, so what remains in pings_ is exactly the unanswered pings.
                pings_.erase(it);
            }
            break;
        }
        default: break;
    }
}

void XDisplay::drain(Clock::time_point until) {
    const int fd = xcb_get_file_descriptor(conn_);
    for (;;) {
        // Emptied before polling: xcb may already have read events into its own queue, and the
        // socket would then not become readable for them. It also means that queued events are
        // handled even when `until` has passed.
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
            handle(event);
            std::free(event);
        }
        // A null event can also mean a broken connection, so it is checked before waiting again.
        if (xcb_connection_has_error(conn_)) throw std::runtime_error("lost the X display");
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return;
        pollfd p{fd, POLLIN, 0};
        // Rounded up: 0.4 ms left becomes 1, where 0 would make poll() return at once and spin
        // until the deadline.
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        ::poll(&p, 1, static_cast<int>(left_ms));
    }
}

XDisplay::Mapped XDisplay::wait_mapped(pid_t pid, Clock::time_point deadline) {
    const int fd = xcb_get_file_descriptor(conn_);
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
            // Read before window_pid(), whose round trips to the X server would otherwise count
            // towards the map time.
            const auto at = Clock::now();
            handle(event);
            std::free(event);
            while (!mapped_.empty()) {
                const xcb_window_t window = mapped_.front();
                // Removed before the check, so a window of another process is dropped for good.
                mapped_.erase(mapped_.begin());
                if (window_pid(window) == pid) return {window, at};
            }
        }
        if (xcb_connection_has_error(conn_)) throw std::runtime_error("lost the X display");
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return {};
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
}

XDisplay::Geometry XDisplay::geometry(xcb_window_t window) {
    Freed<xcb_get_geometry_reply_t> geo{
        xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr)};
    // A window's own x and y are relative to its parent, which may be a window manager's frame.
    // Translating its corner (0, 0) gives the root coordinates that click() takes.
    Freed<xcb_translate_coordinates_reply_t> pos{xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr)};
    if (!geo.p || !pos.p) return {};
    return {pos.p->dst_x, pos.p->dst_y, geo.p->width, geo.p->height};
}

xcb_keycode_t XDisplay::keycode(unsigned keysym) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    // Both ends are included: keycodes 8 to 255 make 248.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Freed<xcb_get_keyboard_mapping_reply_t> map{xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, count), nullptr)};
    if (!map.p) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.p);
    const int per = map.p->keysyms_per_keycode;
    for (int i = 0; i < count; ++i) {
        // Each keycode has a row of `per` keysyms, and only the first, unshifted one is compared.
        // With per = 7 and min_keycode = 8, i = 3 reads syms[21] and returns keycode 11.
        if (syms[i * per] == keysym) return static_cast<xcb_keycode_t>(setup->min_keycode + i);
    }
    return 0;
}

void XDisplay::click(int root_x, int root_y) {
    // The pointer moves first, because the press and release act wherever it is. Detail 0 makes
    // the position absolute.
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, root_x, root_y, 0);
    xcb_test_fake_input(conn_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(conn_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(conn_);
}

void XDisplay::key(const std::string& which) {
    // Any name but "Tab" is taken as the space key.
    const unsigned keysym = which == "Tab" ? 0xff09 : 0x20;
    const xcb_keycode_t code = keycode(keysym);
    if (!code) throw std::runtime_error("no keycode for " + which);
    xcb_test_fake_input(conn_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(conn_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // xcb buffers requests; without the flush the input could sit unsent.
    xcb_flush(conn_);
}

std::map<xcb_window_t, double> XDisplay::ping_max_ms(const std::vector<xcb_window_t>& windows,
                                                     Clock::duration duration,
                                                     Clock::duration interval) {
    const xcb_atom_t protocols = atom("WM_PROTOCOLS");
    const xcb_atom_t ping = atom("_NET_WM_PING");
    pings_.clear();
    ping_max_.clear();
    // Gives each window an entry, even if no ping is sent.
    for (xcb_window_t w : windows) ping_max_[w] = 0;
    uint32_t sequence = 1;
    const auto end = Clock::now() + duration;
    auto next = Clock::now();
    while (Clock::now() < end) {
        for (xcb_window_t w : windows) {
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = w;
            message.type = protocols;
            message.data.data32[0] = ping;
            message.data.data32[1] = sequence;
            message.data.data32[2] = w;
            // Each ping gets its own number across all windows: two windows use 1 and 2, then 3
            // and 4. That is how an answer finds its window and send time.
            pings_[sequence++] = {w, Clock::now()};
            xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&message));
        }
        xcb_flush(conn_);
        // Advances from the planned time, not from now, so delays do not add up. With 1000 ms and
        // an interval of 300, rounds start at 0, 300, 600 and 900, and the last drain runs to
        // 1200.
        next += interval;
        drain(next);
    }
    // Give late answers a moment, then count every unanswered ping as waiting
    // until now.
    drain(Clock::now() + std::chrono::milliseconds(200));
    const auto now = Clock::now();
    for (const auto& [seq, sent] : pings_) {
        double& worst = ping_max_[sent.first];
        // A ping sent at 900 ms and still open at 1400 counts as 500 ms, so a window that never
        // answers shows a long wait instead of 0.
        worst = std::max(worst, ms_between(sent.second, now));
    }
    pings_.clear();
    return ping_max_;
}

}  // namespace vantrel::bench
