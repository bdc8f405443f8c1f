// SPDX-License-Identifier: Apache-2.0
// The window against a service that keeps failing or stalls: error dialogs do not pile up,
// a long answer shows quickly, and a close asked for during the consume report is carried
// out. The per-call faults are in tests/service/fault_matrix_test.cpp.
#include "app_fixture.h"
#include "service/outside_text.h"

#include <QApplication>
#include <QMessageBox>
#include <QWindow>
#if __has_include(<qpa/qwindowsysteminterface.h>)
#include <qpa/qwindowsysteminterface.h>
#define VANTREL_HAVE_WINDOW_SYSTEM_EVENTS 1
#endif

#include <atomic>
#include <memory>
#include <chrono>
#include <functional>

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kStatus = "/shutdown/session/status";
const std::string kConsume = "/shutdown/consume";

std::vector<QMessageBox*> open_message_boxes() {
    std::vector<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            boxes.push_back(box);
    }
    return boxes;
}

// An open modal dialog runs its own event loop, so a test cannot wait outside it: this probe
// runs inside every loop, does its check once the condition holds and then lets the dialog
// driver answer, or lets it answer anyway once the deadline has passed.
class ModalProbe : public QObject {
public:
    ModalProbe(DialogDriver& dialogs, std::function<bool()> ready, std::function<void()> check,
               std::chrono::milliseconds deadline = std::chrono::seconds(30))
        : dialogs_(dialogs), ready_(std::move(ready)), check_(std::move(check)) {
        dialogs_.set_paused(true);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (!ready_()) return;
            timer_.stop();
            check_();
            done_ = true;
            dialogs_.set_paused(false);
        });
        timer_.start(10);
        QTimer::singleShot(deadline, this, [this] {
            timer_.stop();
            dialogs_.set_paused(false);
        });
    }
    bool done() const { return done_; }

private:
    DialogDriver& dialogs_;
    std::function<bool()> ready_;
    std::function<void()> check_;
    QTimer timer_;
    bool done_ = false;
};

class HostileService : public AppFixture {};

// A new request every poll while every consume report fails, and nobody answers the dialog.
TEST_F(HostileService, FailuresWhileAnErrorDialogIsOpenUpdateItInsteadOfStacking) {
    // Shared: the server's threads may still be in a handler as the test body ends.
    const auto polls = std::make_shared<std::atomic<int>>(0);
    service.on("GET", kStatus, [polls](const RecordedRequest&) {
        const int n = ++*polls;
        return CannedResponse{200, Json{{"shutdown_requested", true},
                                        {"shutdown_request_id", "req-" + std::to_string(n)}}
                                       .dump()};
    });
    service.on("POST", kConsume, [&](const RecordedRequest& request) {
        const auto id = Json::parse(request.body).at("request_id").get<std::string>();
        return CannedResponse{500, Json{{"detail", "보고 실패 " + id}}.dump()};
    });
    start_app(make_config(50));
    start_session();

    size_t boxes = 0;
    QString box_text;
    QString status;
    ModalProbe probe(
        dialogs,
        [&] {
            return service.count(kConsume) >= 8 && idle() &&
                   app->status_var.get().startsWith(QStringLiteral("종료 예약됨 (20초), 서버에 알리지 못함: "));
        },
        [&] {
            boxes = open_message_boxes().size();
            box_text = open_message_boxes().front()->text();
            status = app->status_var.get();
        });
    ASSERT_TRUE(wait_until([&] { return probe.done(); }, 40s));
    EXPECT_EQ(boxes, 1u);
    // The dialog shows the latest failure, as the status line does.
    const QString said = QStringLiteral("manager 요청으로 20초 후 컴퓨터가 종료돼.\n서버에는 알리지 못했어: ");
    ASSERT_TRUE(box_text.startsWith(said + QStringLiteral("보고 실패 req-"))) << box_text.toStdString();
    EXPECT_EQ(QStringLiteral("종료 예약됨 (20초), 서버에 알리지 못함: ") + box_text.mid(said.size()), status);
    EXPECT_GE(shutdowns->calls.size(), 8u);
    EXPECT_TRUE(wait_until([] { return open_message_boxes().empty(); }));
}

TEST_F(HostileService, AMegabyteDetailShowsCutAndQuickly) {
    std::string detail;
    while (detail.size() < 1000000) detail += "긴 설명 ";
    std::atomic<Clock::rep> answered{0};
    service.on("POST", "/shutdown/session/create", [&](const RecordedRequest&) {
        answered = Clock::now().time_since_epoch().count();
        return CannedResponse{400, Json{{"detail", detail}}.dump()};
    });
    start_app();
    Clock::duration shown{};
    QString text;
    ModalProbe probe(
        dialogs, [] { return !open_message_boxes().empty(); },
        [&] {
            shown = Clock::now() - Clock::time_point(Clock::duration(answered.load()));
            text = open_message_boxes().front()->text();
        });
    click("startButton");
    ASSERT_TRUE(wait_until([&] { return probe.done(); }, 30s));
    EXPECT_EQ(text.toStdString(), readable_excerpt(detail));
    // A second in the product; more here for a loaded machine running sanitizers.
    EXPECT_LT(shown, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count()
                         << " ms";
}

// The window is asked to close while the consume report holds it; however the report ends,
// the window closes once it has, and nothing is left on screen.
class CloseDuringReport : public AppFixture, public ::testing::WithParamInterface<int> {};

TEST_P(CloseDuringReport, IsCarriedOutWhenTheReportSettles) {
#ifndef VANTREL_HAVE_WINDOW_SYSTEM_EVENTS
    GTEST_SKIP() << "needs Qt's platform headers to send a window system close";
#else
    const int report_status = GetParam();
    service.on("GET", kStatus,
               CannedResponse{200, Json{{"shutdown_requested", true}, {"shutdown_request_id", 7}}
                                       .dump()});
    QWindow* window_handle = nullptr;
    service.on("POST", kConsume, [&](const RecordedRequest&) {
        // The window system's close request (the title bar's button), queued while the window
        // is held; Qt refuses it for a window that a modal dialog blocks.
        QWindowSystemInterface::handleCloseEvent(window_handle);
        return CannedResponse{report_status, R"({"detail": "보고 실패"})"};
    });
    // Nobody answers a dialog; should one open, the probe's deadline lets it be answered so
    // the test can report it.
    ModalProbe probe(dialogs, [] { return false; }, [] {}, 15s);
    start_app(make_config(100));
    window_handle = root->windowHandle();
    start_session();

    EXPECT_TRUE(wait_until([&] { return root.isNull(); }, 20s));
    EXPECT_TRUE(open_message_boxes().empty());
    EXPECT_TRUE(dialogs.seen().empty());
    EXPECT_EQ(service.count(kConsume), 1u);
    EXPECT_EQ(shutdowns->calls.size(), 1u);
#endif
}

INSTANTIATE_TEST_SUITE_P(ReportSucceedsOrFails, CloseDuringReport, ::testing::Values(200, 500));

}  // namespace
}  // namespace vantrel::test
