// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"
#include "scoped_env.h"

#include "shutdown/program_launcher.h"

#ifdef _WIN32
#include "shutdown/windows_launcher.h"
#endif

#include <QTemporaryDir>

namespace vantrel::test {
namespace {

// The rehearsal program (the recorder) answers the way shutdown.exe does; what the window
// says and what the service hears follows its answer.
class ShutdownResult : public AppFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = new QWidget();
        app = std::make_unique<StreamerApp>(root, make_config(),
                                            std::make_unique<ProgramLauncher>(recorder_program()));
        root->show();
        start_session();
        service.on("POST", "/shutdown/consume", CannedResponse{200, R"({"ok": true})"});
    }

    QTemporaryDir dir;
    const ScopedEnv log_env{"VANTREL_REHEARSAL_LOG", dir.filePath("rehearsal.log")};
};

TEST_F(ShutdownResult, ARefusalIsAFailureAndIsNotReported) {
    const ScopedEnv refuse("VANTREL_REHEARSAL_EXIT", QStringLiteral("5"));
    app->execute_shutdown(Json("r1"), QStringLiteral("매니저"), 20);

    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1; }));
    const QString shown = dialogs.seen().back().text;
#ifdef _WIN32
    EXPECT_EQ(shown, windows_error_text(5));  // ERROR_ACCESS_DENIED
#else
    EXPECT_TRUE(shown.contains(QStringLiteral("종료 코드 5"))) << shown.toStdString();
#endif
    EXPECT_EQ(app->status_var.get(), QStringLiteral("종료 실행 실패: ") + shown);
    EXPECT_EQ(service.count("/shutdown/consume"), 0u);
    EXPECT_EQ(app->notice_window(), nullptr);
}

// The newest request stands: the second is scheduled in place of the first and reported.
TEST_F(ShutdownResult, ASecondRequestWhileOneIsPendingIsCarriedOut) {
    const ScopedEnv pending("VANTREL_REHEARSAL_PENDING_FILE", dir.filePath("pending"));
    app->execute_shutdown(Json("r1"), QStringLiteral("매니저"), 60);
    EXPECT_EQ(app->status_var.get(), QStringLiteral("종료 예약됨 (60초)"));
    app->execute_shutdown(Json("r2"), QStringLiteral("매니저"), 5);
    EXPECT_EQ(app->status_var.get(), QStringLiteral("종료 예약됨 (5초)"));

    EXPECT_EQ(service.count("/shutdown/consume"), 2u);
    EXPECT_EQ(dialogs.count(), 0u);
}

}  // namespace
}  // namespace vantrel::test
