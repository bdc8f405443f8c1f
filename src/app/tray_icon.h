// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "app/tray_state.h"
#include "shutdown/shutdown_launcher.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>

namespace vantrel {

class StreamerApp;

// The notification-area icon: the state at a glance while the streamer plays full-screen.
// A click brings the main window to the front; the menu shows it or closes it, as its own
// close button would. The state, the tooltip and the menu are kept even where the platform has
// no notification area (Qt's offscreen platform, a bare X server): only the icon is missing
// there, and the program runs as it would without it.
class TrayIcon final : public QObject {
    Q_OBJECT
public:
    // has_notification_area is asked once the event loop runs, after the window is up: on
    // Linux the question goes to the session bus and may take tens of milliseconds.
    explicit TrayIcon(QWidget* window,
                      std::function<bool()> has_notification_area = &QSystemTrayIcon::isSystemTrayAvailable);
    ~TrayIcon() override;
    Q_DISABLE_COPY_MOVE(TrayIcon)

    // The launcher for the app: the same one, telling the icon when it has scheduled a shutdown.
    std::unique_ptr<ShutdownLauncher> watch(std::unique_ptr<ShutdownLauncher> launcher);
    // Follows the app's lines, its allow box, its session and its polls from here on.
    void follow(StreamerApp& app);
    // A shutdown was scheduled: nothing in this program takes it back, so the icon keeps
    // saying so for the rest of the run.
    void note_shutdown_scheduled();

    TrayState state() const { return state_; }
    QString tooltip() const { return tooltip_; }
    QMenu* menu() { return &menu_; }
    // The icon in the notification area, if there is one.
    const QSystemTrayIcon* icon() const { return icon_.get(); }
    // What a click on the icon does.
    void on_activated(QSystemTrayIcon::ActivationReason reason);

private:
    void show_icon();
    void refresh();
    void remove_icon();

    QPointer<QWidget> window_;
    QPointer<StreamerApp> app_;
    QMenu menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    bool scheduled_ = false;
    TrayState state_ = TrayState::NoSession;
    QString tooltip_;
};

}  // namespace vantrel
