#include "test_util.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

namespace vantrel::test {
namespace {

// The real program, started as a user would, with a delay it cannot use.
TEST(Startup, ADefaultDelayThatIsNotIntegerTextStopsWithAMessage) {
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VANTREL_DEFAULT_DELAY", "스무초");
    env.insert("VANTREL_SERVER_URL", "http://127.0.0.1:9");
    // Never the real shutdown, even if start-up went wrong.
    env.insert("VANTREL_SHUTDOWN_PROGRAM", VANTREL_SOURCE_DIR "/scripts/rehearsal-shutdown");
    program.setProcessEnvironment(env);
    program.start(VANTREL_TEST_BIN_DIR "/vantrel-streamer", {});
    ASSERT_TRUE(program.waitForStarted());

    QByteArray err;
    const bool said = wait_until([&] {
        err += program.readAllStandardError();
        return err.contains("VANTREL_DEFAULT_DELAY") && err.contains("스무초");
    });
    // It waits on its error dialog; nobody is there to answer it.
    program.kill();
    program.waitForFinished();
    EXPECT_TRUE(said) << err.toStdString();
}

}  // namespace
}  // namespace vantrel::test
