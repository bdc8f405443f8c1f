// SPDX-License-Identifier: Apache-2.0
#include "app/tray_icon.h"
#include "app/tray_icon_art.h"

#include "app_fixture.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTextDocument>
#include <QTimer>

#include <QPainter>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace vantrel {
namespace test {
namespace {

const char* state_name(TrayState state) {
    switch (state) {
        case TrayState::NoSession: return "NoSession";
        case TrayState::NoManager: return "NoManager";
        case TrayState::ManagerConnected: return "ManagerConnected";
        case TrayState::ShutdownNotAllowed: return "ShutdownNotAllowed";
        case TrayState::ConnectionFailing: return "ConnectionFailing";
        case TrayState::ShutdownScheduled: return "ShutdownScheduled";
    }
    return "?";
}

}  // namespace
}  // namespace test

// Readable states in test failures.
void PrintTo(TrayState state, std::ostream* out) { *out << test::state_name(state); }

namespace test {
namespace {

// The main window with its notification-area icon, wired as the program wires them. Qt's
// offscreen platform has no notification area: the icon is missing, its state and tooltip
// are kept.
class Tray : public AppFixture {
protected:
    void start_with_tray(AppConfig config, std::function<bool()> has_notification_area = {}) {
        root = new QWidget();
        tray = has_notification_area ? std::make_unique<TrayIcon>(root.data(), std::move(has_notification_area))
                                     : std::make_unique<TrayIcon>(root.data());
        app = std::make_unique<StreamerApp>(root, std::move(config),
                                            tray->watch(std::make_unique<RecordingLauncher>(shutdowns)), hooks);
        tray->follow(*app);
        root->show();
    }
    void start_with_tray() { start_with_tray(make_config()); }

    void TearDown() override {
        AppFixture::TearDown();
        tray.reset();
    }

    // Answers status polls with what `answer` holds at the time.
    void serve_status() {
        service.on("GET", "/shutdown/session/status", [this](const RecordedRequest&) {
            std::lock_guard lock(answer_mutex);
            return answer;
        });
    }
    void answer_status(CannedResponse response) {
        std::lock_guard lock(answer_mutex);
        answer = std::move(response);
    }
    // One poll, run to its end.
    void poll_once() {
        const size_t before = service.count("/shutdown/session/status");
        app->poll_status();
        ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/status") == before + 1 && idle(); }));
    }
    void click_allow() {
        const size_t before = service.count("/shutdown/session/toggle");
        click("allowBox");
        ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/toggle") == before + 1 && idle(); }));
    }

    QAction* action(const char* name) const { return tray->menu()->findChild<QAction*>(QString::fromLatin1(name)); }
    // The window's title and the service the client talks to.
    QString first_line() const { return root->windowTitle() + " (127.0.0.1:" + QString::number(service.port()) + ")"; }

    std::unique_ptr<TrayIcon> tray;
    std::mutex answer_mutex;
    CannedResponse answer{200, "{}"};
};

TEST_F(Tray, TheStateFollowsTheSessionTheManagerAndTheAllowBox) {
    serve_status();
    service.on("POST", "/shutdown/session/toggle", CannedResponse{200, "{}"});
    start_with_tray();
    EXPECT_EQ(tray->state(), TrayState::NoSession);
    EXPECT_EQ(tray->tooltip(), first_line() + "\n연결된 매니저 없음\n연결 준비");

    start_session();  // shutdown allowed
    EXPECT_EQ(tray->icon(), nullptr);  // offscreen: no notification area, the window as ever
    EXPECT_EQ(tray->state(), TrayState::NoManager);
    EXPECT_EQ(tray->tooltip(), first_line() + "\n연결된 매니저 없음\n대기 중");

    answer_status({200, R"({"manager_connected": true, "manager_name": "김매니저"})"});
    poll_once();
    EXPECT_EQ(tray->state(), TrayState::ManagerConnected);
    EXPECT_EQ(tray->tooltip(), first_line() + "\n매니저 연결: 김매니저\n대기 중");

    click_allow();  // unticked: no request is carried out, manager or not
    EXPECT_EQ(tray->state(), TrayState::ShutdownNotAllowed);
    EXPECT_EQ(tray->tooltip(), first_line() + "\n매니저 연결: 김매니저\n종료 허용 꺼짐");
    click_allow();
    EXPECT_EQ(tray->state(), TrayState::ManagerConnected);

    answer_status({200, "{}"});  // the manager left
    poll_once();
    EXPECT_EQ(tray->state(), TrayState::NoManager);
}

// The icon follows whether a manager is connected, not how the manager line words it.
TEST_F(Tray, TheIconFollowsTheManagerNotTheWordsOfItsLine) {
    serve_status();
    service.on("POST", "/shutdown/session/refresh-code", CannedResponse{200, R"({"manager_code": "NEW222"})"});
    start_with_tray();
    start_session();

    app->manager_var.set("매니저 연결: 누군가");  // only words: no poll said so
    EXPECT_EQ(tray->state(), TrayState::NoManager);

    answer_status({200, R"({"manager_connected": true, "manager_name": "김매니저"})"});
    poll_once();
    ASSERT_EQ(tray->state(), TrayState::ManagerConnected);
    app->manager_var.set("김매니저 님이 들어와 있어");  // the same fact in other words
    EXPECT_EQ(tray->state(), TrayState::ManagerConnected);

    // A new code leaves the manager behind at once, before the next poll.
    dialogs.answer_next(QMessageBox::Yes);
    click("newCodeButton");
    ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/refresh-code") == 1 && idle(); }));
    EXPECT_EQ(app->code_var.get(), "NEW222");
    EXPECT_EQ(tray->state(), TrayState::NoManager);

    answer_status({200, R"({"manager_connected": true})"});  // the fallback name
    poll_once();
    EXPECT_EQ(tray->state(), TrayState::ManagerConnected);
    answer_status({200, R"({"manager_connected": false, "manager_name": "김매니저"})"});
    poll_once();
    EXPECT_EQ(tray->state(), TrayState::NoManager);
}

// A report that fails after the command started leaves the shutdown scheduled, and the icon
// says so.
TEST_F(Tray, AFailedReportLeavesTheIconScheduled) {
    serve_status();
    service.on("POST", "/shutdown/consume", CannedResponse{503, R"({"detail": "서버 점검 중"})"});
    start_with_tray();
    start_session();
    answer_status({200, R"({"shutdown_requested": true, "shutdown_request_id": "r1"})"});
    poll_once();
    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1; }));
    ASSERT_EQ(shutdowns->calls.size(), 1u);
    EXPECT_EQ(tray->state(), TrayState::ShutdownScheduled);
    EXPECT_TRUE(tray->tooltip().contains("\n종료 예약됨 (20초)")) << tray->tooltip().toStdString();
}

// The streamer sees which service the client talks to, and nothing of its address that may
// be secret.
TEST_F(Tray, TheTooltipNamesTheServiceByItsHostAlone) {
    AppConfig config = make_config();
    config.server_url =
        "http://manager:pa55word@127.0.0.1:" + std::to_string(service.port()) + "/team?streamer_token=tok3n#x";
    start_with_tray(std::move(config));
    const QString tip = tray->tooltip();
    EXPECT_TRUE(tip.startsWith(first_line() + "\n")) << tip.toStdString();
    for (const char* secret : {"pa55word", "manager:", "/team", "tok3n", "#x"})
        EXPECT_FALSE(tip.contains(QLatin1String(secret))) << secret;
}

TEST_F(Tray, ConnectionFailingIsTheBreakThatAsksForAttention) {
    std::vector<QWidget*> alerts;
    hooks.alert = [&](QWidget* window) { alerts.push_back(window); };
    serve_status();
    // 'S' an idle status, 'R' a request that the unticked box refuses (and that stays pending,
    // acted on once), 'F' a failure, '[' an answer that is no status object.
    const struct {
        char answer;
        TrayState state;
        size_t alerts;
    } steps[] = {
        {'S', TrayState::ShutdownNotAllowed, 0}, {'F', TrayState::ShutdownNotAllowed, 0},
        {'R', TrayState::ShutdownNotAllowed, 1}, {'F', TrayState::ShutdownNotAllowed, 1},
        {'F', TrayState::ShutdownNotAllowed, 1}, {'F', TrayState::ConnectionFailing, 2},
        {'F', TrayState::ConnectionFailing, 2},
        // Back with the request seen before: no line of the window changes, the break ends.
        {'R', TrayState::ShutdownNotAllowed, 2}, {'F', TrayState::ShutdownNotAllowed, 2},
        {'F', TrayState::ShutdownNotAllowed, 2}, {'[', TrayState::ConnectionFailing, 3},
        {'S', TrayState::ShutdownNotAllowed, 3},
    };
    start_with_tray();
    answer_create("tok-1", "ABC123", /*allow=*/false);
    click("startButton");
    ASSERT_TRUE(wait_until([&] { return app->has_token() && idle(); }));
    for (size_t i = 0; i < std::size(steps); ++i) {
        switch (steps[i].answer) {
            case 'S': answer_status({200, "{}"}); break;
            case 'R':
                answer_status({200, R"({"shutdown_requested": true, "shutdown_request_id": "r1"})"});
                break;
            case 'F': answer_status({503, R"({"detail": "서버 점검 중"})"}); break;
            default: answer_status({200, "[]"}); break;
        }
        const QString status_before = app->status_var.get();
        poll_once();
        EXPECT_EQ(tray->state(), steps[i].state) << "after step " << i;
        EXPECT_EQ(alerts.size(), steps[i].alerts) << "after step " << i;
        if (i == 7) {
            EXPECT_EQ(app->status_var.get(), status_before);  // nothing else told it
        }
    }
    EXPECT_TRUE(shutdowns->calls.empty());
}

TEST_F(Tray, AScheduledShutdownStaysOnTheIconAndAFailedOneDoesNot) {
    for (const bool launch_fails : {false, true}) {
        SCOPED_TRACE(launch_fails ? "the launch fails" : "scheduled");
        shutdowns->fail_with = launch_fails ? "시스템이 거부함" : "";
        serve_status();
        service.on("POST", "/shutdown/consume", CannedResponse{200, R"({"ok": true})"});
        start_with_tray();
        start_session();
        answer_status({200, R"({"shutdown_requested": true, "shutdown_request_id": "r1"})"});
        poll_once();
        if (launch_fails) {
            ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1; }));
            EXPECT_EQ(tray->state(), TrayState::NoManager);
        } else {
            ASSERT_EQ(shutdowns->calls.size(), 1u);
            EXPECT_EQ(tray->state(), TrayState::ShutdownScheduled);
            EXPECT_TRUE(tray->tooltip().endsWith("\n종료 예약됨 (20초)")) << tray->tooltip().toStdString();
            // Nothing here takes it back: not a broken connection, not the allow box.
            answer_status({503, R"({"detail": "서버 점검 중"})"});
            for (int i = 0; i < 3; ++i) poll_once();
            ASSERT_TRUE(app->connection_broken());
            EXPECT_EQ(tray->state(), TrayState::ShutdownScheduled);
        }
        TearDown();
        app.reset();
        shutdowns = std::make_shared<RecordingLauncher::Log>();
    }
}

TEST_F(Tray, WhereThereIsANotificationAreaTheIconShowsTheStateUntilTheWindowGoes) {
    start_with_tray(make_config(), [] { return true; });
    ASSERT_TRUE(wait_until([&] { return tray->icon() != nullptr; }));
    const auto shows = [&](TrayState state) {
        const QSystemTrayIcon* icon = tray->icon();
        return icon->isVisible() && icon->toolTip() == tray->tooltip() &&
               icon->icon().pixmap(32).toImage().convertToFormat(QImage::Format_ARGB32) ==
                   tray_image(state, 32).convertToFormat(QImage::Format_ARGB32);
    };
    EXPECT_TRUE(shows(TrayState::NoSession));
    start_session();
    EXPECT_TRUE(shows(TrayState::NoManager));
    EXPECT_TRUE(tray->icon()->toolTip().endsWith("\n대기 중"));

    root->close();
    ASSERT_TRUE(wait_until([&] { return root.isNull(); }));
    EXPECT_EQ(tray->icon(), nullptr);
}

#ifdef _WIN32
// Qt's window that receives the icon's messages, in this process.
HWND tray_message_window() {
    HWND found = nullptr;
    EnumWindows(
        [](HWND window, LPARAM out) -> BOOL {
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            wchar_t title[64] = {};
            GetWindowTextW(window, title, 64);
            if (process != GetCurrentProcessId() || std::wstring_view(title) != L"QTrayIconMessageWindow") return TRUE;
            *reinterpret_cast<HWND*>(out) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// Whether the shell holds an icon of that window: a change of nothing succeeds only then.
bool shell_has_icon(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 0;  // Qt's one icon per window
    data.uFlags = 0;
    return Shell_NotifyIconW(NIM_MODIFY, &data) == TRUE;
}

// On Windows' own platform the icon is asked of the shell itself, with the program's own
// test of a notification area.
TEST_F(Tray, OnWindowsTheShellHoldsTheIconWhileTheWindowIsUp) {
    if (QGuiApplication::platformName() != QStringLiteral("windows")) {
        GTEST_SKIP() << "Qt's " << QGuiApplication::platformName().toStdString()
                     << " platform has no notification area; the Windows lane runs this on Qt's windows platform";
    }
    start_with_tray();
    ASSERT_TRUE(wait_until([&] { return tray->icon() != nullptr; }));
    HWND window = nullptr;
    ASSERT_TRUE(wait_until([&] { return (window = tray_message_window()) != nullptr; }));
    EXPECT_TRUE(wait_until([&] { return shell_has_icon(window); }));

    root->close();
    ASSERT_TRUE(wait_until([&] { return root.isNull(); }));
    EXPECT_FALSE(shell_has_icon(window));
}
#endif

TEST_F(Tray, TheTooltipKeepsThreeLinesWithinWindowsLimit) {
    start_with_tray();
    const QString title = first_line();
    const QString astral = QString::fromUtf8("\xF0\x9F\x8E\xAE");  // a game controller, two UTF-16 units
    const struct {
        const char* what;
        QString manager;
        QString status;
    } cases[] = {
        {"short lines", "연결된 매니저 없음", "대기 중"},
        {"a long status", "연결된 매니저 없음",
         "연결 오류: 응답 대기 시간 초과: 12초 동안 서버와 주고받은 데이터가 없습니다 (Operation too slow. "
         "Less than 1 bytes/sec transferred the last 12 seconds)"},
        {"both long", "매니저 연결: " + QString(200, u'가'), "연결 오류: " + QString(200, u'x')},
        {"line breaks and a NUL from outside", QStringLiteral("매니저 연결: a\nb\r\nc"),
         QStringLiteral("연결 오류: x") + QChar(0) + QStringLiteral("y\u2028z")},
        {"markup", "매니저 연결: <b>굵게</b>", "연결 오류: <img src=\"x.png\"><a href=\"x\">링크</a>"},
        {"characters of two units at the cut", "매니저 연결: " + astral.repeated(80), "대기 중" + astral.repeated(80)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app->manager_var.set(c.manager);
        app->status_var.set(c.status);
        const QString tip = tray->tooltip();
        EXPECT_LE(tip.size(), kMaxTrayTooltipUnits) << tip.toStdString();
        const QStringList lines = tip.split(u'\n');
        ASSERT_EQ(lines.size(), 3) << tip.toStdString();
        EXPECT_EQ(lines[0], title);
        // Qt reads a tooltip as markup only when its first line looks like it.
        EXPECT_FALSE(Qt::mightBeRichText(tip));
        EXPECT_TRUE(QStringView(tip).isValidUtf16());
        for (const auto& [shown, whole] : {std::pair{lines[1], c.manager}, std::pair{lines[2], c.status}}) {
            for (const QChar ch : shown) EXPECT_NE(ch.category(), QChar::Other_Control);
            if (shown.endsWith(u'…') && !whole.endsWith(u'…')) {
                EXPECT_GT(shown.size(), 20);  // cut at the limit, not to nothing
                // What is shown is the start of the text, breaks as spaces.
                const QString start = shown.chopped(1);
                for (qsizetype k = 0; k < start.size(); ++k) {
                    const QChar w = whole[k];
                    EXPECT_TRUE(start[k] == w || start[k] == u' ') << k;
                }
            } else {
                EXPECT_EQ(shown.size(), whole.size());
            }
        }
    }
}

TEST_F(Tray, AClickOrShowWindowBringsTheMinimisedWindowBack) {
    start_with_tray();
    QWidget elsewhere;
    elsewhere.show();
    const auto minimise = [&] {
        root->showMinimized();
        elsewhere.activateWindow();
        return wait_until([&] { return QApplication::activeWindow() == &elsewhere && root->isMinimized(); });
    };
    const struct {
        const char* what;
        std::function<void()> act;
        bool brings_back;
    } cases[] = {
        {"a click", [&] { tray->on_activated(QSystemTrayIcon::Trigger); }, true},
        {"a double click", [&] { tray->on_activated(QSystemTrayIcon::DoubleClick); }, true},
        {"창 보이기", [&] { action("trayShowAction")->trigger(); }, true},
        {"the menu opening", [&] { tray->on_activated(QSystemTrayIcon::Context); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(minimise());
        c.act();
        if (c.brings_back) {
            EXPECT_FALSE(root->isMinimized());
            EXPECT_TRUE(wait_until([&] { return QApplication::activeWindow() == root.data(); }));
        } else {
            EXPECT_TRUE(root->isMinimized());
        }
    }
    EXPECT_EQ(action("trayShowAction")->text(), "창 보이기");
    EXPECT_EQ(action("trayQuitAction")->text(), "종료");
}

TEST_F(Tray, QuitClosesTheWindowByEveryRuleOfClosing) {
    // With the delay box focused: closing sends nothing, not even the delay that the focus
    // loss would send.
    start_with_tray();
    start_session();
    QApplication::setActiveWindow(root);
    widget("delayBox")->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(wait_until([&] { return widget("delayBox")->hasFocus(); }));
    const size_t sent = service.requests().size();
    action("trayQuitAction")->trigger();
    ASSERT_TRUE(wait_until([&] { return root.isNull(); }));
    EXPECT_FALSE(app->is_busy());
    ASSERT_TRUE(wait_until([] { return background_calls_in_flight() == 0; }));
    EXPECT_EQ(service.requests().size(), sent);
    TearDown();

    // With an error dialog open: it goes with the window.
    dialogs.set_paused(true);
    service.on("POST", "/shutdown/session/create", CannedResponse{500, R"({"detail": "고장"})"});
    start_with_tray();
    QTimer quit_from_tray;
    QObject::connect(&quit_from_tray, &QTimer::timeout, [&] {
        if (QApplication::activeModalWidget()) action("trayQuitAction")->trigger();
    });
    quit_from_tray.start(10);
    click("startButton");
    ASSERT_TRUE(wait_until([&] { return root.isNull(); }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    quit_from_tray.stop();
}

TEST(TrayArt, EachStateReadsWithoutColour) {
    constexpr TrayState kStates[] = {TrayState::NoSession,          TrayState::NoManager,
                                     TrayState::ManagerConnected,   TrayState::ShutdownNotAllowed,
                                     TrayState::ConnectionFailing,  TrayState::ShutdownScheduled};
    // Grey on white: what a reader who cannot tell the colours apart sees.
    const auto grey = [](TrayState state, int size) {
        QImage on_white(size, size, QImage::Format_ARGB32);
        on_white.fill(Qt::white);
        QPainter p(&on_white);
        p.drawImage(0, 0, tray_image(state, size));
        p.end();
        return on_white.convertToFormat(QImage::Format_Grayscale8);
    };
    for (const int size : {16, 32}) {
        SCOPED_TRACE(size);
        for (size_t a = 0; a < std::size(kStates); ++a) {
            for (size_t b = a + 1; b < std::size(kStates); ++b) {
                const QImage first = grey(kStates[a], size), second = grey(kStates[b], size);
                int differing = 0;
                for (int y = 0; y < size; ++y) {
                    for (int x = 0; x < size; ++x) differing += std::abs(qGray(first.pixel(x, y)) - qGray(second.pixel(x, y))) > 80;
                }
                // A shape or mark of its own: two states in the same shape that differ only in
                // colour come out within a few grey levels of each other.
                EXPECT_GE(differing, size * size / 32) << state_name(kStates[a]) << " / " << state_name(kStates[b]);
            }
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace vantrel
