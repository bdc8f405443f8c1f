// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "app/config.h"
#include "app/form_value.h"
#include "app/window_hooks.h"
#include "service/background.h"
#include "service/session_api.h"
#include "shutdown/shutdown_launcher.h"

#include <QObject>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QVBoxLayout;

#include <memory>
#include <optional>
#include <string>

namespace vantrel {

// The one application object: owns the form state, the session token and
// the busy flag, and runs one operation per user action. Everything here is
// used on the UI thread only; worker threads get copies of what they need.
class StreamerApp final : public QObject {
    Q_OBJECT
public:
    StreamerApp(QWidget* root, AppConfig config, std::unique_ptr<ShutdownLauncher> launcher,
                WindowHooks hooks = platform_window_hooks());
    ~StreamerApp() override;
    Q_DISABLE_COPY_MOVE(StreamerApp)

    // Runs one service call on a worker thread unless one is in flight; a call
    // asked for meanwhile is dropped, never queued. Returns whether it was started.
    bool run_bg(WorkFn fn, DoneFn done = {});
    void _unlock();

    void create_session();
    void refresh_code();
    void toggle_allow();
    void update_delay();
    void poll_status();
    // obs_line: what became of OBS, one more line; empty when there is nothing to say.
    void show_shutdown_notice(const QString& actor, long long delay, const QString& obs_line = {});
    void execute_shutdown(const Json& request_id, const QString& actor, long long delay);
    void on_close();

    // The six form variables; the widgets are bound to them.
    TextValue streamer_name_var;
    TextValue code_var;
    TextValue status_var;
    TextValue manager_var;
    BoolValue allow_var;
    TextValue delay_var;

    // Read-only views for tests.
    bool is_busy() const { return busy; }
    bool has_token() const { return streamer_token && !streamer_token->empty(); }
    // The service this client talks to (SERVER_URL); the notification-area icon names its host.
    const std::string& server_url() const { return config_.server_url; }
    const Json& last_request_id() const { return current_request_id; }
    // Whether the service said at the last poll that a manager is connected (a new code
    // leaves the manager behind). The manager line shows it in words.
    bool manager_connected() const { return manager_connected_; }
    QWidget* notice_window() const { return notice_win; }
    int poll_ticks() const { return poll_ticks_; }
    // Whether the polls are in the break that asked for attention: from the third failure in
    // a row until a poll succeeds (count_failed_poll). The notification-area icon tells it.
    bool connection_broken() const;

signals:
    // After each queued call the app has run (an answer from a worker, the unlock after it, a
    // deferred dialog): the session or the polls' break may have changed with no form value.
    void settled();

protected:
    bool event(QEvent* event) override;

private:
    void build_form();
    void build_name_rows(QWidget* outer, QVBoxLayout* column);
    void build_button_row(QWidget* outer, QVBoxLayout* column);
    void build_code_panel(QWidget* outer, QVBoxLayout* column);
    void build_option_row(QWidget* outer, QVBoxLayout* column);
    void build_state_lines(QWidget* outer, QVBoxLayout* column);
    void commit_text_input();
    void on_status_done(const Outcome& outcome);
    void show_error(const QString& message);
    void show_error_after_handler(const QString& message);
    void ask_for_attention();
    // Paints the window at once, laid out for what the form holds now.
    void paint_now();
    void count_failed_poll();
    // The manager line, and whether a manager is connected, together; nullopt: none.
    void show_manager(const std::optional<QString>& name);
    // The one sign that the window is going: asked to close, or gone already.
    bool window_going() const { return closing_ || !root; }

    const AppConfig config_;
    const SessionApi api_;
    std::unique_ptr<ShutdownLauncher> launcher_;
    const WindowHooks hooks_;
    std::shared_ptr<UiMailbox> mailbox_;

    QPointer<QWidget> root;
    std::optional<std::string> streamer_token;
    Json current_request_id = "";
    bool busy = false;
    QPointer<QWidget> notice_win;
    QPointer<QTimer> poll_timer_;
    int poll_ticks_ = 0;
    // Status polls failed in a row; the third asks for attention once.
    int failed_polls_ = 0;
    bool manager_connected_ = false;
    bool closing_ = false;  // set by on_close: the window is going
    // The error dialog on screen, if any: a further failure updates it instead of stacking
    // another modal dialog on it.
    QPointer<QMessageBox> error_box_;
};

}  // namespace vantrel
