// SPDX-License-Identifier: Apache-2.0
#include "app/streamer_app.h"

#include "app/delay_box.h"
#include "app/line_label.h"
#include "app/spoken_code.h"
#include "service/text_rules.h"
#include "app/widget_util.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace vantrel {
namespace {

constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 235;

// Routes the main window's close request to on_close instead of the default.
class CloseFilter final : public QObject {
public:
    CloseFilter(QObject* parent, std::function<void()> on_close)
        : QObject(parent), on_close_(std::move(on_close)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            event->ignore();
            on_close_();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> on_close_;
};

void bind_line(LineLabel* line, TextValue& value) {
    line->set_full_text(value.get());
    QObject::connect(&value, &TextValue::changed, line, &LineLabel::set_full_text);
}

}  // namespace

StreamerApp::StreamerApp(QWidget* root_window, AppConfig config,
                         std::unique_ptr<ShutdownLauncher> launcher, WindowHooks hooks)
    : streamer_name_var(QString()),
      code_var(QStringLiteral("------")),
      status_var(QStringLiteral("연결 준비")),
      manager_var(QStringLiteral("연결된 매니저 없음")),
      allow_var(false),
      delay_var(plain_decimal(config.default_delay)),
      config_(std::move(config)),
      api_(config_.endpoint()),
      launcher_(std::move(launcher)),
      hooks_(std::move(hooks)),
      mailbox_(std::make_shared<UiMailbox>(this)),
      root(root_window) {
    root->setWindowTitle(QStringLiteral("Vantrel - 스트리머"));
    build_form();
    // 320 by 235, unless the platform's fonts need more height: a squeezed
    // form would cut the manager code or the status line.
    root->setFixedSize(kWindowWidth, std::max(kWindowHeight, root->layout()->minimumSize().height()));
    // The window shows the manager code: keep it off a captured display
    // unless the streamer allowed it, also when its native window is made anew, and say
    // so when the system does not. The notice window holds no secret.
    if (!config_.allow_capture) {
        keep_out_of_capture(root, hooks_, [this](std::optional<DisplayAffinity> taken) {
            if (!taken) {
                status_var.set(QStringLiteral(
                    "캡처 숨김 실패: 접속 코드가 방송에 보일 수 있어."));
            }
        });
    }
    root->installEventFilter(new CloseFilter(root, [this] { on_close(); }));
    // One tick pending at a time, on a precise timer: a coarse one may fire
    // up to 5 % early or late. A child of the window, it goes with it.
    poll_timer_ = new QTimer(root);
    poll_timer_->setObjectName("pollTimer");
    poll_timer_->setSingleShot(true);
    poll_timer_->setTimerType(Qt::PreciseTimer);
    connect(poll_timer_, &QTimer::timeout, this, [this] { poll_status(); });
    poll_timer_->start(config_.first_poll_ms);
}

StreamerApp::~StreamerApp() { mailbox_->close(); }

bool StreamerApp::connection_broken() const { return failed_polls_ >= 3; }

bool StreamerApp::event(QEvent* event) {
    const bool handled = QObject::event(event);
    // Workers' answers arrive as queued calls on this object.
    if (event->type() == QEvent::MetaCall) emit settled();
    return handled;
}

void StreamerApp::build_form() {
    auto* window_layout = new QVBoxLayout(root);
    window_layout->setContentsMargins(0, 0, 0, 0);

    auto* outer = new QFrame(root);
    outer->setObjectName("outerFrame");
    window_layout->addWidget(outer);
    auto* column = new QVBoxLayout(outer);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(0);

    build_name_rows(outer, column);
    column->addSpacing(8);
    build_button_row(outer, column);
    column->addSpacing(8);
    build_code_panel(outer, column);
    column->addSpacing(8);
    build_option_row(outer, column);
    column->addSpacing(10);
    build_state_lines(outer, column);
    column->addStretch(1);
}

void StreamerApp::build_name_rows(QWidget* outer, QVBoxLayout* column) {
    auto* name_label = new QLabel(QStringLiteral("스트리머 이름"), outer);
    name_label->setObjectName("nameLabel");
    column->addWidget(name_label, 0, Qt::AlignLeft);

    auto* name_field = new QLineEdit(outer);
    name_field->setObjectName("nameField");
    name_field->setAccessibleName(QStringLiteral("스트리머 이름"));
    name_label->setBuddy(name_field);
    name_field->setText(streamer_name_var.get());
    connect(name_field, &QLineEdit::textEdited, &streamer_name_var, &TextValue::set);
    connect(&streamer_name_var, &TextValue::changed, name_field, [name_field](const QString& text) {
        if (name_field->text() != text) name_field->setText(text);
    });
    column->addWidget(name_field);
}

void StreamerApp::build_button_row(QWidget* outer, QVBoxLayout* column) {
    auto* button_row = new QHBoxLayout();
    button_row->setSpacing(0);
    auto* start_button = new QPushButton(QStringLiteral("시작"), outer);
    start_button->setObjectName("startButton");
    auto* new_code_button = new QPushButton(QStringLiteral("새 코드"), outer);
    new_code_button->setObjectName("newCodeButton");
    for (QPushButton* button : {start_button, new_code_button}) {
        // A click must not pull focus out of the delay box (see DelayBox).
        button->setFocusPolicy(Qt::TabFocus);
        set_width_in_chars(button, 10);
    }
    button_row->addWidget(start_button);
    button_row->addSpacing(6);
    button_row->addWidget(new_code_button);
    button_row->addStretch(1);
    column->addLayout(button_row);
    connect(start_button, &QPushButton::clicked, this, [this] { create_session(); });
    connect(new_code_button, &QPushButton::clicked, this, [this] { refresh_code(); });
}

void StreamerApp::build_code_panel(QWidget* outer, QVBoxLayout* column) {
    auto* code_panel = new QGroupBox(QStringLiteral("접속 코드"), outer);
    code_panel->setObjectName("codePanel");
    auto* code_layout = new QVBoxLayout(code_panel);
    code_layout->setContentsMargins(8, 8, 8, 8);
    auto* code_label = new LineLabel(code_panel);
    code_label->setObjectName("codeLabel");
    QFont code_font(QStringLiteral("Arial"), 22);
    code_font.setBold(true);
    code_label->setFont(code_font);
    code_label->setAlignment(Qt::AlignCenter);
    code_label->setAccessibleName(QStringLiteral("접속 코드"));
    code_label->set_spoken_form(spoken_code);
    bind_line(code_label, code_var);
    code_layout->addWidget(code_label);
    column->addWidget(code_panel);
}

void StreamerApp::build_option_row(QWidget* outer, QVBoxLayout* column) {
    auto* option_row = new QHBoxLayout();
    option_row->setSpacing(0);
    auto* allow_box = new QCheckBox(QStringLiteral("종료 허용"), outer);
    allow_box->setObjectName("allowBox");
    allow_box->setFocusPolicy(Qt::TabFocus);
    allow_box->setChecked(allow_var.get());
    // clicked fires for the user's click only, after the flip; toggled would
    // also fire when the program sets the box.
    connect(allow_box, &QCheckBox::clicked, this, [this](bool checked) {
        allow_var.set(checked);
        toggle_allow();
    });
    connect(&allow_var, &BoolValue::changed, allow_box, &QCheckBox::setChecked);
    option_row->addWidget(allow_box);
    option_row->addSpacing(12);

    auto* delay_label = new QLabel(QStringLiteral("지연(초)"), outer);
    delay_label->setObjectName("delayLabel");
    option_row->addWidget(delay_label);
    option_row->addSpacing(4);
    auto* delay_box = new DelayBox(config_.default_delay, outer);
    delay_box->setObjectName("delayBox");
    delay_box->setAccessibleName(QStringLiteral("지연(초)"));
    delay_label->setBuddy(delay_box);
    delay_box->set_text_value(delay_var.get());
    set_width_in_chars(delay_box, 5);
    connect(delay_box, &DelayBox::text_edited, &delay_var, &TextValue::set);
    connect(&delay_var, &TextValue::changed, delay_box, &DelayBox::set_text_value);
    connect(delay_box, &DelayBox::stepped, this, [this, delay_box] {
        delay_var.set(delay_box->text_value());
        update_delay();
    });
    connect(delay_box, &DelayBox::focus_lost, this, [this] { update_delay(); });
    option_row->addWidget(delay_box);
    option_row->addStretch(1);
    column->addLayout(option_row);
}

void StreamerApp::build_state_lines(QWidget* outer, QVBoxLayout* column) {
    // The two lines span the form's width so that a long text is cut at its
    // edge with "…"; their text stays at the left like a left-aligned label.
    auto* manager_line = new LineLabel(outer);
    manager_line->setObjectName("managerLine");
    manager_line->setAccessibleName(QStringLiteral("매니저 연결 상태"));
    bind_line(manager_line, manager_var);
    column->addWidget(manager_line);

    column->addSpacing(4);
    auto* status_line = new LineLabel(outer);
    status_line->setObjectName("statusLine");
    status_line->setAccessibleName(QStringLiteral("상태"));
    // Dark grey, or a readable grey on a dark palette.
    status_line->set_dimmed(true);
    bind_line(status_line, status_var);
    column->addWidget(status_line);
}

void StreamerApp::commit_text_input() {
    // A syllable still being composed by the input method (Korean, Japanese, Chinese) shows
    // in the field but is not its text yet; a click on a button that takes no focus does not
    // commit it. Committed now, what is sent is what the field shows.
    if (hooks_.commit_text_input) hooks_.commit_text_input();
}

void StreamerApp::on_close() {
    // Teardown moves the focus (the delay box reports its focus loss while
    // its window is destroyed); nothing may be sent from here on.
    closing_ = true;
    // A dialog left open would outlive its purpose and keep a nested event loop running.
    if (error_box_) error_box_->done(QMessageBox::Ok);
    if (root) root->deleteLater();
}

void StreamerApp::ask_for_attention() {
    if (root && hooks_.alert) hooks_.alert(root);
}

void StreamerApp::show_error(const QString& message) {
    if (window_going()) return;
    // One error dialog at a time: failures can come every poll while nobody answers, and each
    // stacked modal dialog is one more nested event loop on the stack.
    if (error_box_ && error_box_->isVisible()) {
        error_box_->setText(message);
        return;
    }
    QPointer<QMessageBox> box =
        make_message_box(root, QMessageBox::Critical, QStringLiteral("오류"), message, QMessageBox::Ok);
    error_box_ = box;
    box->exec();
    error_box_ = nullptr;
    if (box) box->deleteLater();
}

}  // namespace vantrel
