// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vantrel::bench {

using Clock = std::chrono::steady_clock;

// A plain X client on the benchmark's private display: it sees top-level
// windows map, pokes them with synthetic input and pings their event loops.
class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    struct Mapped {
        xcb_window_t window = 0;
        Clock::time_point at;  // when the map event arrived
    };
    // Waits for a top-level window of `pid` to be mapped. window is 0 on time-out.
    Mapped wait_mapped(pid_t pid, Clock::time_point deadline);

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Geometry geometry(xcb_window_t window);

    // Synthetic input through XTEST, as a user's would arrive.
    void click(int root_x, int root_y);
    void key(const std::string& which);  // "Tab" or "space"

    // Sends _NET_WM_PING to each window every `interval` for `duration` and
    // returns, per window, the longest a ping waited for its answer: the UI
    // thread answers it from its event loop, so this is the longest stall.
    std::map<xcb_window_t, double> ping_max_ms(const std::vector<xcb_window_t>& windows,
                                               Clock::duration duration,
                                               Clock::duration interval);

private:
    void drain(Clock::time_point until);
    void handle(xcb_generic_event_t* event);
    pid_t window_pid(xcb_window_t window);
    xcb_atom_t atom(const char* name);
    xcb_keycode_t keycode(unsigned keysym);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    std::vector<xcb_window_t> mapped_;  // map events not yet claimed
    // ping bookkeeping: sequence -> (window, sent at)
    std::map<uint32_t, std::pair<xcb_window_t, Clock::time_point>> pings_;
    std::map<xcb_window_t, double> ping_max_;
};

}  // namespace vantrel::bench
