#include "app_fixture.h"

#include "app/config.h"

#include <map>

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
        const auto config = config_from_env([&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(config.allow_capture, c.allow_capture) << (c.env.empty() ? "absent" : c.env.begin()->second);
    }
}

// The app with a recorder standing in for Windows' display affinity call.
class Capture : public AppFixture {
protected:
    struct Call {
        QWidget* window;
        DisplayAffinity affinity;
    };

    void start_recording(bool allow_capture, std::vector<bool> answers) {
        answers_ = std::move(answers);
        WindowHooks hooks;
        hooks.set_display_affinity = [this](QWidget* window, DisplayAffinity affinity) {
            calls.push_back({window, affinity});
            const bool taken = calls.size() <= answers_.size() && answers_[calls.size() - 1];
            return taken;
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
    std::vector<bool> answers_;
};

TEST_F(Capture, TheMainWindowIsExcludedFromCaptureByDefault) {
    start_recording(false, {true});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].window, root.data());
    EXPECT_EQ(calls[0].affinity, DisplayAffinity::ExcludeFromCapture);

    // The notice window holds no secret and stays capturable.
    app->show_shutdown_notice("매니저", 20);
    ASSERT_TRUE(app->notice_window());
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Capture, OlderSystemsShowTheWindowBlackInstead) {
    start_recording(false, {false, true});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].affinity, DisplayAffinity::ExcludeFromCapture);
    EXPECT_EQ(calls[1].affinity, DisplayAffinity::Monitor);
    EXPECT_EQ(calls[1].window, root.data());
}

TEST_F(Capture, AllowedCaptureLeavesTheWindowAlone) {
    start_recording(true, {true});
    EXPECT_TRUE(calls.empty());
}

TEST(CaptureExclusion, ReportsWhatTookEffect) {
    QWidget window;
    int calls = 0;
    WindowHooks refusing;
    refusing.set_display_affinity = [&](QWidget*, DisplayAffinity) { ++calls; return false; };
    EXPECT_EQ(exclude_from_capture(&window, refusing), std::nullopt);
    EXPECT_EQ(calls, 2);
    // Where the platform has no such facility nothing is called.
    EXPECT_EQ(exclude_from_capture(&window, WindowHooks{}), std::nullopt);
#ifndef _WIN32
    EXPECT_FALSE(platform_window_hooks().set_display_affinity);
#endif
}

}  // namespace
}  // namespace vantrel::test
