// SPDX-License-Identifier: Apache-2.0
#include "test_util.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

namespace vantrel::test {
namespace {

// The real program, started as a user would, with a delay it cannot use: it
// names the value and says what is wrong with it.
TEST(Startup, ADefaultDelayItCannotUseStopsWithAMessage) {
    const struct {
        QString value;
        QString says;
    } cases[] = {
        {"스무초", "정수가 아닙니다"},
        {"99999999999999999999", "범위"},
        // A byte-order mark is no white space, here as in the delay box.
        {QChar(0xFEFF) + QString("20"), "정수가 아닙니다"},
    };
    for (const auto& c : cases) {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VANTREL_DEFAULT_DELAY", c.value);
        env.insert("VANTREL_SERVER_URL", "http://127.0.0.1:9");
        // Never the real shutdown, even if start-up went wrong.
        env.insert("VANTREL_SHUTDOWN_PROGRAM", recorder_program());
        program.setProcessEnvironment(env);
        program.start(VANTREL_TEST_BIN_DIR "/vantrel-streamer", {});
        ASSERT_TRUE(program.waitForStarted());

        QByteArray err;
        const bool said = wait_until([&] {
            err += program.readAllStandardError();
            const QString text = QString::fromUtf8(err);
            return text.contains("VANTREL_DEFAULT_DELAY") && text.contains(c.says);
        });
        // It waits on its error dialog; nobody is there to answer it.
        program.kill();
        program.waitForFinished();
        EXPECT_TRUE(said) << c.value.toStdString() << ": " << err.toStdString();
    }
}

}  // namespace
}  // namespace vantrel::test
