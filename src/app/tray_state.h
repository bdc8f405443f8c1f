// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>

namespace vantrel {

// What the notification-area icon tells, one state at a time.
enum class TrayState {
    NoSession,           // nothing started yet
    NoManager,           // a session, no manager joined
    ManagerConnected,    // a manager joined and may ask for the shutdown
    ShutdownNotAllowed,  // a session with "종료 허용" unticked: no request is carried out
    ConnectionFailing,   // the polls broke: the same break that asks for attention
    ShutdownScheduled,   // the system's shutdown was scheduled in this run
};

// What the state is read from.
struct TrayFacts {
    bool session = false;
    bool manager_connected = false;
    bool shutdown_allowed = false;
    bool connection_broken = false;
    bool shutdown_scheduled = false;
};

// The most pressing fact wins: a scheduled shutdown, then a broken connection, then whether
// a request would be carried out at all.
TrayState tray_state(const TrayFacts& facts);

// The program's name, the manager line and the status line, each on one line of the tooltip,
// cut with "…" so that the whole fits the 127 characters Windows shows. The name's line comes
// first and holds no markup, which keeps Qt from reading the rest as rich text.
QString tray_tooltip(const QString& name, const QString& manager_line, const QString& status_line);

// Windows' limit for a notification-area tooltip (NOTIFYICONDATAW's szTip, with its NUL).
inline constexpr int kMaxTrayTooltipUnits = 127;

}  // namespace vantrel
