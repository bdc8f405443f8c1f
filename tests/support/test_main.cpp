#include "service/http_json.h"
#include "service/background.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <cstdlib>

int main(int argc, char** argv) {
    // Real widgets without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    vantrel::http_global_init();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Let detached workers finish their requests before the process tears
    // down the libraries they use.
    QDeadlineTimer deadline(20000);
    while (vantrel::background_calls_in_flight() > 0 && !deadline.hasExpired()) QThread::msleep(5);
    return rc;
}
