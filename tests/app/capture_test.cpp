// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include "app/config.h"
#include "app/line_label.h"

#include <QEvent>
#include <QFontDatabase>

#include <map>
#include <optional>
#include <vector>

namespace vantrel::test {
namespace {

TEST(CaptureConfig, PresentAllowsCaptureEvenWhenEmpty) {
    const struct {
        std::map<std::string, std::string> env;
        bool allow_capture;
    } cases[] = {
        {{}, false},
        {{{"VANTREL_ALLOW_CAPTURE", ""}}, true},
        {{{"VANTREL_ALLOW_CAPTURE", "0"}}, true},
        {{{"VANTREL_ALLOW_CAPTURE", "1"}}, true},
        {{{"VANTREL_ALLOW_CAPTUR", "1"}}, false},
    };
    for (const auto& c : cases) {
        // The lookup returns nullopt for a name that is not in the map and the stored string
        // otherwise, so unset and set to empty stay apart. The last row is one letter short and
        // must count as absent.
        const auto config = config_from_env([&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(config.allow_capture, c.allow_capture) << (c.env.empty() ? "absent" : c.env.begin()->second);
    }
}

// How a Windows answers SetWindowDisplayAffinity and what GetWindowDisplayAffinity then
// reads.
struct System {
    bool takes_exclusion = true;             // SetWindowDisplayAffinity(WDA_EXCLUDEFROMCAPTURE)
    // Has an effect only while takes_exclusion is true: a refused request returns before the held
    // affinity is changed.
    bool exclusion_acts_as_monitor = false;  // before Windows 10 2004
    bool takes_monitor = true;
};

// The app against a stand-in for Windows' display affinity: it records each call and
// acts as the system it is told to be.
class Capture : public AppFixture {
protected:
    struct Call {
        QWidget* window;
        DisplayAffinity affinity;
    };

    // The hooks go in through the constructor because the first request is made by the time
    // root->show() returns; callers check the calls straight away, without waiting.
    void start_recording(bool allow_capture, System system = {}) {
        system_ = system;
        WindowHooks hooks;
        hooks.set_display_affinity = [this](QWidget* window, DisplayAffinity affinity) {
            // As Windows' own: the affinity needs the native window, made here if need be.
            window->winId();
            // Logged before the system decides, so refused requests count too.
            calls.push_back({window, affinity});
            const bool exclusion = affinity == DisplayAffinity::ExcludeFromCapture;
            // Picks the flag that belongs to the requested kind. A refusal leaves held_ as it was,
            // so a window with no accepted request still reads back None.
            if (exclusion ? !system_.takes_exclusion : !system_.takes_monitor) return false;
            // May store something other than what was asked: with exclusion_acts_as_monitor set,
            // ExcludeFromCapture is held as Monitor while the call still reports success.
            held_[window] = exclusion && system_.exclusion_acts_as_monitor ? DisplayAffinity::Monitor
                                                                           : affinity;
            return true;
        };
        hooks.display_affinity = [this](QWidget* window) {
            const auto it = held_.find(window);
            return it == held_.end() ? DisplayAffinity::None : it->second;
        };
        AppConfig config = make_config();
        config.allow_capture = allow_capture;
        root = new QWidget();
        app = std::make_unique<StreamerApp>(root, std::move(config),
                                            std::make_unique<RecordingLauncher>(shutdowns), hooks);
        root->show();
    }

    std::vector<Call> calls;

private:
    System system_;
    // Keyed by widget, not by native window: a remade native window still reads back the old
    // affinity here, so tests of that case must count calls instead.
    std::map<QWidget*, DisplayAffinity> held_;
};

// Must match the app's status text to the letter. It says that hiding from capture failed and the
// access code may be visible on the broadcast.
const QString kCaptureWarning =
    QStringLiteral("캡처 숨김 실패: 접속 코드가 방송에 보일 수 있어.");

TEST_F(Capture, TheMainWindowIsExcludedFromCaptureByDefault) {
    start_recording(false);
    // Exactly one request: exclusion was accepted and held, so there is no fallback to Monitor.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].window, root.data());
    EXPECT_EQ(calls[0].affinity, DisplayAffinity::ExcludeFromCapture);
    EXPECT_EQ(app->status_var.get(), QStringLiteral("연결 준비"));

    // The notice window holds no secret and stays capturable.
    app->show_shutdown_notice("매니저", 20);
    ASSERT_TRUE(app->notice_window());
    EXPECT_EQ(calls.size(), 1u);
}

// What each kind of Windows does with the request, and what the streamer is told.
TEST(CaptureExclusion, WhatTheSystemHoldsIsWhatCounts) {
    // In each row, taken is the expected return value and asked the expected requests in order.
    // Monitor is tried only after exclusion has been refused.
    const struct {
        const char* name;
        bool takes_exclusion;
        bool acts_as_monitor;
        bool takes_monitor;
        std::optional<DisplayAffinity> taken;
        std::vector<DisplayAffinity> asked;
    } cases[] = {
        {"Windows 10 2004 and later", true, false, true, DisplayAffinity::ExcludeFromCapture,
         {DisplayAffinity::ExcludeFromCapture}},
        // Exclusion succeeds but shows the window black: no second call is made, and black
        // is what is reported.
        {"before Windows 10 2004", true, true, true, DisplayAffinity::Monitor,
         {DisplayAffinity::ExcludeFromCapture}},
        {"exclusion refused, black taken", false, false, true, DisplayAffinity::Monitor,
         {DisplayAffinity::ExcludeFromCapture, DisplayAffinity::Monitor}},
        {"both refused", false, false, false, std::nullopt,
         {DisplayAffinity::ExcludeFromCapture, DisplayAffinity::Monitor}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        std::vector<DisplayAffinity> asked;
        DisplayAffinity held = DisplayAffinity::None;
        WindowHooks hooks;
        hooks.set_display_affinity = [&](QWidget*, DisplayAffinity affinity) {
            asked.push_back(affinity);
            const bool exclusion = affinity == DisplayAffinity::ExcludeFromCapture;
            if (exclusion ? !c.takes_exclusion : !c.takes_monitor) return false;
            held = exclusion && c.acts_as_monitor ? DisplayAffinity::Monitor : affinity;
            return true;
        };
        hooks.display_affinity = [&](QWidget*) { return held; };
        // The result has to come from reading the affinity back, not from the setter's true. In
        // the second row the setter accepts ExcludeFromCapture but held becomes Monitor, so
        // Monitor is expected after a single request.
        EXPECT_EQ(exclude_from_capture(&window, hooks), c.taken);
        EXPECT_EQ(asked, c.asked);
    }
    // Where the platform has no such facility nothing is called.
    QWidget window;
    EXPECT_EQ(exclude_from_capture(&window, WindowHooks{}), std::nullopt);
#ifndef _WIN32
    EXPECT_FALSE(platform_window_hooks().set_display_affinity);
#endif
}

TEST_F(Capture, WhenNothingTakesEffectTheStatusLineSaysTheCodeMayShow) {
    start_recording(false, {.takes_exclusion = false, .takes_monitor = false});
    // Two requests: exclusion, then Monitor as the fallback, both refused.
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(app->status_var.get(), kCaptureWarning);
}

TEST_F(Capture, TheWarningIsReadWholeInTheStatusLine) {
    if (QFontDatabase::families(QFontDatabase::Korean).isEmpty()) {
        GTEST_SKIP() << "no font with Hangul on this platform (Qt's offscreen platform on Windows has none), "
                        "so no width to measure; the Windows lane runs this on Qt's windows platform";
    }
    start_recording(false, {.takes_exclusion = false, .takes_monitor = false});
    // Its end is what matters.
    auto* line = widget<LineLabel>("statusLine");
    ASSERT_TRUE(wait_until([&] { return line->full_text() == kCaptureWarning; }));
    // full_text() is the whole message and text() what the label displays, so the two are equal
    // only if nothing was cut to fit the width.
    EXPECT_EQ(line->text(), line->full_text());
}

// Counts a widget's native-window changes.
class WinIdChanges final : public QObject {
public:
    // Counts only from here on, so it has to be created after the window's first native window
    // exists.
    explicit WinIdChanges(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::WinIdChange) ++count;
        // Returning false passes the event on, so the widget and the app still see it.
        return false;
    }
};

// The affinity belongs to the native window: one made anew (new window flags) gets it again.
TEST_F(Capture, ANewNativeWindowIsExcludedAgain) {
    start_recording(false);
    ASSERT_EQ(calls.size(), 1u);
    WinIdChanges changes(root);
    // Changing the flags hides the widget, hence the show() that follows.
    root->setWindowFlags(root->windowFlags() | Qt::WindowStaysOnTopHint);
    root->show();
    // internalWinId() only reads the handle, whereas winId() would create the native window and so
    // make the wait meaningless.
    ASSERT_TRUE(wait_until([&] { return root->internalWinId() != 0; }));
    ASSERT_GE(changes.count, 1) << "the platform kept the native window";
    // One request for the first native window and one for its replacement, however many
    // WinIdChange events were counted.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.back().window, root.data());
    EXPECT_EQ(calls.back().affinity, DisplayAffinity::ExcludeFromCapture);
    EXPECT_EQ(app->status_var.get(), QStringLiteral("연결 준비"));
}

TEST_F(Capture, AllowedCaptureLeavesTheWindowAlone) {
    start_recording(true);
    // No request at all, not even one that sets the affinity to None.
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace vantrel::test
