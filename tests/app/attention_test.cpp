// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include "app/elide_text.h"

#include <QFontMetrics>
#include <QLabel>
#include <QTextBoundaryFinder>

#include <atomic>

namespace vantrel::test {
namespace {

// The app with a recorder in place of the platform's attention request.
class Attention : public AppFixture {
protected:
    void start_recording(AppConfig config) {
        WindowHooks hooks;
        hooks.alert = [this](QWidget* window) {
            alerted_windows.push_back(window);
            failures_at_alert.push_back(failures_in_a_row.load());
        };
        root = new QWidget();
        app = std::make_unique<StreamerApp>(root, std::move(config),
                                            std::make_unique<RecordingLauncher>(shutdowns), hooks);
        root->show();
    }

    // Status answers: failing or idle, switched by the test.
    void serve_status() {
        service.on("GET", "/shutdown/session/status", [this](const RecordedRequest&) {
            if (failing) {
                ++failures_in_a_row;
                return CannedResponse{503, R"({"detail": "서버 점검 중"})"};
            }
            failures_in_a_row = 0;
            return CannedResponse{200, "{}"};
        });
    }

    std::atomic<bool> failing{true};
    std::atomic<int> failures_in_a_row{0};
    std::vector<QWidget*> alerted_windows;
    std::vector<int> failures_at_alert;
};

TEST_F(Attention, AsksOncePerBreakAfterThreeFailedPolls) {
    serve_status();
    start_recording(make_config(40));
    start_session();

    // The third failure in a row asks, the ones after it do not.
    ASSERT_TRUE(wait_until([&] { return alerted_windows.size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return failures_in_a_row >= 7; }));
    EXPECT_EQ(alerted_windows, std::vector<QWidget*>{root.data()});
    EXPECT_EQ(failures_at_alert, std::vector<int>{3});
    EXPECT_TRUE(app->status_var.get().startsWith("연결 오류: ")) << app->status_var.get().toStdString();

    // A successful poll ends the break; the next run of three asks again.
    failing = false;
    ASSERT_TRUE(wait_until([&] { return app->status_var.get() == "대기 중"; }));
    EXPECT_EQ(alerted_windows.size(), 1u);
    failing = true;
    ASSERT_TRUE(wait_until([&] { return alerted_windows.size() == 2; }));
    EXPECT_EQ(failures_at_alert, (std::vector<int>{3, 3}));
    EXPECT_EQ(dialogs.count(), 0u);
}

TEST_F(Attention, OnlyThreeFailuresInARowAsk) {
    // 'F' fails, '[' answers with something that is no status object, 'S'
    // succeeds; the number is how many times the window has asked after it.
    const struct {
        char answer;
        size_t alerts;
    } steps[] = {{'F', 0}, {'F', 0}, {'S', 0}, {'F', 0}, {'[', 0}, {'F', 1},
                 {'F', 1}, {'F', 1}, {'S', 1}, {'F', 1}, {'F', 1}, {'F', 2}};
    std::atomic<char> answer{'S'};
    service.on("GET", "/shutdown/session/status", [&](const RecordedRequest&) {
        switch (answer.load()) {
            case 'F': return CannedResponse{503, R"({"detail": "서버 점검 중"})"};
            case '[': return CannedResponse{200, "[]"};
            default: return CannedResponse{200, "{}"};
        }
    });
    start_recording(make_config());
    start_session();
    for (size_t i = 0; i < std::size(steps); ++i) {
        answer = steps[i].answer;
        const size_t before = service.count("/shutdown/session/status");
        app->poll_status();
        ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/status") == before + 1 && idle(); }));
        EXPECT_EQ(alerted_windows.size(), steps[i].alerts) << "after step " << i;
    }
}

TEST_F(Attention, AnExecutedRequestAsks) {
    service.on("POST", "/shutdown/consume", CannedResponse{200, R"({"ok": true})"});
    service.on("GET", "/shutdown/session/status",
               CannedResponse{200, R"({"shutdown_requested": true, "shutdown_request_id": "r1"})"});
    start_recording(make_config());
    start_session();
    app->poll_status();
    ASSERT_TRUE(wait_until([&] { return shutdowns->calls.size() == 1 && idle(); }));
    EXPECT_EQ(alerted_windows, std::vector<QWidget*>{root.data()});

    // The same request reported again is not acted on, and does not ask again.
    app->poll_status();
    ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/status") == 2 && idle(); }));
    EXPECT_EQ(alerted_windows.size(), 1u);
}

using LongTexts = AppFixture;

TEST_F(LongTexts, ALongLineEndsInAnEllipsisAndKeepsTheWholeTextAsTooltip) {
    start_app();
    const QString long_error = QStringLiteral(
        "연결 오류: 응답 대기 시간 초과: 12초 동안 서버와 주고받은 데이터가 없습니다 "
        "(Operation too slow. Less than 1 bytes/sec transferred the last 12 seconds)");
    const QString long_manager = QStringLiteral("매니저 연결: ") + QString(60, QChar(u'가'));
    for (const auto& [name, value, text] :
         {std::tuple{"statusLine", &app->status_var, long_error},
          std::tuple{"managerLine", &app->manager_var, long_manager}}) {
        SCOPED_TRACE(name);
        auto* line = widget<QLabel>(name);
        value->set(text);
        const QString shown = line->text();
        ASSERT_TRUE(shown.endsWith(QStringLiteral("…"))) << shown.toStdString();
        EXPECT_TRUE(text.startsWith(shown.chopped(1)));
        EXPECT_GT(shown.size(), 10);  // cut at the edge, not to nothing
        EXPECT_LE(line->fontMetrics().horizontalAdvance(shown), line->contentsRect().width());
        EXPECT_EQ(line->toolTip(), text);
        EXPECT_EQ(line->accessibleDescription(), text);
        // The line stays inside the fixed window.
        EXPECT_LE(line->mapTo(root.data(), QPoint(line->width(), 0)).x(), root->width());

        // A short text is shown exactly as it is, with no tooltip.
        value->set("대기 중");
        EXPECT_EQ(line->text(), "대기 중");
        EXPECT_EQ(line->toolTip(), "");
        EXPECT_EQ(line->accessibleDescription(), "대기 중");
    }
    EXPECT_EQ(root->width(), 320);
}

TEST(Eliding, CutsOnlyBetweenCharactersAndFitsEveryWidth) {
    QFont font;
    font.setPointSize(10);
    const QFontMetrics metrics(font);
    // Surrogate pairs, a combining accent, a flag of two regional indicators
    // and a Hangul syllable written as three conjoining jamo: none may be
    // split in two.
    const QString text = QStringLiteral("A😀 e\u0301 🇰🇷 \u1100\u1161\u11A8 한글 끝");
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const int full = metrics.horizontalAdvance(text);
    EXPECT_EQ(elide_end(text, metrics, full), text);
    for (int width = 0; width < full; ++width) {
        const QString shown = elide_end(text, metrics, width);
        ASSERT_TRUE(shown.endsWith(QStringLiteral("…"))) << width;
        const QString kept = shown.chopped(1);
        EXPECT_TRUE(text.startsWith(kept)) << width;
        finder.setPosition(kept.size());
        EXPECT_TRUE(finder.isAtBoundary()) << "cut inside a character at width " << width;
        // Fits, unless even "…" alone does not.
        if (!kept.isEmpty()) {
            EXPECT_LE(metrics.horizontalAdvance(shown), width) << width;
        }
    }
    EXPECT_EQ(elide_end("", metrics, 0), "");
}

}  // namespace
}  // namespace vantrel::test
