// SPDX-License-Identifier: Apache-2.0
#include "app/tray_icon.h"

#include "app/service_host.h"
#include "app/streamer_app.h"
#include "app/tray_icon_art.h"
#include "app/window_hooks.h"

#include <QAction>
#include <QTimer>

#include <utility>

namespace vantrel {
namespace {

class ScheduleWatch final : public ShutdownLauncher {
public:
    ScheduleWatch(std::unique_ptr<ShutdownLauncher> launcher, TrayIcon* tray)
        : launcher_(std::move(launcher)), tray_(tray) {}

    void schedule(long long delay_sec, const QString& comment) override {
        launcher_->schedule(delay_sec, comment);  // a refusal throws past the note
        if (tray_) tray_->note_shutdown_scheduled();
    }

private:
    std::unique_ptr<ShutdownLauncher> launcher_;
    QPointer<TrayIcon> tray_;
};

}  // namespace

TrayIcon::TrayIcon(QWidget* window, std::function<bool()> has_notification_area) : window_(window) {
    auto* show_action = menu_.addAction(QStringLiteral("창 보이기"));
    show_action->setObjectName("trayShowAction");
    connect(show_action, &QAction::triggered, this, [this] { bring_to_front(window_); });
    auto* quit_action = menu_.addAction(QStringLiteral("종료"));
    quit_action->setObjectName("trayQuitAction");
    // Through the window's own close: every rule of closing holds (nothing is sent any more,
    // an open dialog goes, the program ends with the window).
    connect(quit_action, &QAction::triggered, this, [this] {
        if (window_) window_->close();
    });
    if (window_) connect(window_, &QObject::destroyed, this, &TrayIcon::remove_icon);
    refresh();
    QTimer::singleShot(0, this, [this, has_notification_area = std::move(has_notification_area)] {
        if (window_ && has_notification_area && has_notification_area()) show_icon();
    });
}

TrayIcon::~TrayIcon() { remove_icon(); }

std::unique_ptr<ShutdownLauncher> TrayIcon::watch(std::unique_ptr<ShutdownLauncher> launcher) {
    return std::make_unique<ScheduleWatch>(std::move(launcher), this);
}

void TrayIcon::follow(StreamerApp& app) {
    app_ = &app;
    connect(&app.manager_var, &TextValue::changed, this, &TrayIcon::refresh);
    connect(&app.status_var, &TextValue::changed, this, &TrayIcon::refresh);
    connect(&app.allow_var, &BoolValue::changed, this, &TrayIcon::refresh);
    // The session and the polls' break change inside the answers from the service.
    connect(&app, &StreamerApp::settled, this, &TrayIcon::refresh);
    refresh();
}

void TrayIcon::note_shutdown_scheduled() {
    scheduled_ = true;
    // At once: the report to the service that follows holds the window for a while.
    refresh();
}

void TrayIcon::on_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) bring_to_front(window_);
}

void TrayIcon::show_icon() {
    icon_ = std::make_unique<QSystemTrayIcon>(tray_icon(state_));
    icon_->setToolTip(tooltip_);
    icon_->setContextMenu(&menu_);
    connect(icon_.get(), &QSystemTrayIcon::activated, this, &TrayIcon::on_activated);
    icon_->show();
}

void TrayIcon::refresh() {
    TrayFacts facts;
    QString manager_line, status_line;
    if (app_) {
        manager_line = app_->manager_var.get();
        status_line = app_->status_var.get();
        facts.session = app_->has_token();
        facts.manager_connected = app_->manager_connected();
        facts.shutdown_allowed = app_->allow_var.get();
        facts.connection_broken = app_->connection_broken();
    }
    facts.shutdown_scheduled = scheduled_;
    const TrayState state = tray_state(facts);
    // The first line names the service too; it is cut where tray_tooltip cuts that line.
    const QString title = window_ ? window_->windowTitle() : QString();
    const QString name =
        app_ ? title_with_service(title, service_host(app_->server_url()), kMaxTrayTooltipUnits / 3) : title;
    const QString tooltip = tray_tooltip(name, manager_line, status_line);
    if (icon_ && state != state_) icon_->setIcon(tray_icon(state));
    if (icon_ && tooltip != tooltip_) icon_->setToolTip(tooltip);
    state_ = state;
    tooltip_ = tooltip;
}

void TrayIcon::remove_icon() {
    // Hidden before the process leaves: on Windows an icon whose program ended without
    // removing it stays in the notification area until the mouse passes over it.
    if (icon_) icon_->hide();
    icon_.reset();
}

}  // namespace vantrel
