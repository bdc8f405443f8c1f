// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include "shutdown/program_launcher.h"

#include <QTemporaryDir>

namespace vantrel::test {
namespace {

// A real launcher whose program is not there: the user reads the system's own words.
TEST_F(AppFixture, AFailedStartShowsTheSystemDescription) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    root = new QWidget();
    app = std::make_unique<StreamerApp>(
        root, make_config(), std::make_unique<ProgramLauncher>(dir.filePath("no-such-program")));
    root->show();
    start_session();

    app->execute_shutdown(Json("r1"), QStringLiteral("매니저"), 20);

    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1; }));
    const QString shown = dialogs.seen().back().text;
    EXPECT_TRUE(shown.contains(missing_program_description())) << shown.toStdString();
    EXPECT_EQ(app->status_var.get(), QStringLiteral("종료 실행 실패: ") + shown);
    EXPECT_EQ(service.count("/shutdown/consume"), 0u);
}

}  // namespace
}  // namespace vantrel::test
