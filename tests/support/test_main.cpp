// SPDX-License-Identifier: Apache-2.0
#include "app/korean_font.h"
#include "service/http_json.h"
#include "service/background.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <cstdlib>

int main(int argc, char** argv) {
    // Real widgets without a display, unless a platform is asked for by name (the Windows
    // lane runs the painting and icon tests on Qt's windows platform). A QT_QPA_PLATFORM set
    // in a developer's environment for other programs does not count.
    const QByteArray platform = qgetenv("VANTREL_TEST_PLATFORM");
    qputenv("QT_QPA_PLATFORM", platform.isEmpty() ? QByteArray("offscreen") : platform);
    vantrel::http_global_init();
    QApplication app(argc, argv);
    // The font the program uses: windows are measured as the streamer sees them.
    vantrel::use_korean_ui_font();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Let detached workers finish their requests before the process tears
    // down the libraries they use.
    QDeadlineTimer deadline(20000);
    while (vantrel::background_calls_in_flight() > 0 && !deadline.hasExpired()) QThread::msleep(5);
    return rc;
}
