// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "app/streamer_app.h"
#include "dialog_driver.h"
#include "fake_service.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace vantrel::test {

// Stands in for the operating system's shutdown: records each call and can
// be told to fail the way a missing program does.
class RecordingLauncher final : public ShutdownLauncher {
public:
    struct Call {
        long long delay_sec;
        QString comment;
        std::chrono::steady_clock::time_point at;
    };
    struct Log {
        std::vector<Call> calls;
        std::string fail_with;  // non-empty: schedule() throws this
    };

    explicit RecordingLauncher(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    void schedule(long long delay_sec, const QString& comment) override {
        if (!log_->fail_with.empty()) throw LaunchError(log_->fail_with);
        log_->calls.push_back({delay_sec, comment, std::chrono::steady_clock::now()});
    }

private:
    std::shared_ptr<Log> log_;
};

// A main window and its application object against a scriptable loopback
// service, with a recording launcher and a driver for modal dialogs.
class AppFixture : public ::testing::Test {
protected:
    // Long by default: a status request in flight would silently drop the
    // actions under test, so polling starts only where a test asks for it.
    AppConfig make_config(int poll_interval_ms = 600000) const {
        AppConfig config;
        config.server_url = service.url();
        config.default_delay = 20;
        config.poll_interval_ms = poll_interval_ms;
        config.first_poll_ms = poll_interval_ms;
        config.http.timeout = std::chrono::seconds(5);
        return config;
    }

    void start_app(AppConfig config) {
        root = new QWidget();
        app = std::make_unique<StreamerApp>(
            root, std::move(config), std::make_unique<RecordingLauncher>(shutdowns), hooks);
        root->show();
    }
    void start_app() { start_app(make_config()); }

    void TearDown() override {
        // What the test body gave them may refer to its locals, which are gone now.
        dialogs.hold_while({});
        service.forget_handlers();
        service.release_held();
        // Let a call still in flight finish before the fixture goes.
        wait_until([this] { return !app || !app->is_busy(); });
        app.reset();
        delete root.data();
    }

    template <typename T = QWidget>
    T* widget(const char* name) const {
        T* found = root->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    void click(const char* name) { widget<QAbstractButton>(name)->click(); }

    void answer_create(const std::string& token = "tok-1", const std::string& code = "ABC123",
                       bool allow = false) {
        service.on("POST", "/shutdown/session/create",
                   CannedResponse{200, Json{{"streamer_token", token},
                                            {"manager_code", code},
                                            {"allow_shutdown", allow}}
                                           .dump()});
    }
    // Starts a session through the Start button, shutdown allowed, and waits until it is
    // in place.
    void start_session(const std::string& token = "tok-1", const std::string& code = "ABC123") {
        answer_create(token, code, /*allow=*/true);
        click("startButton");
        ASSERT_TRUE(wait_until([&] { return app->has_token() && !app->is_busy(); }));
    }
    bool idle() const { return !app->is_busy(); }

    FakeService service;
    DialogDriver dialogs;
    WindowHooks hooks = platform_window_hooks();  // a test may replace one before start_app
    std::shared_ptr<RecordingLauncher::Log> shutdowns = std::make_shared<RecordingLauncher::Log>();
    QPointer<QWidget> root;
    std::unique_ptr<StreamerApp> app;
};

}  // namespace vantrel::test
