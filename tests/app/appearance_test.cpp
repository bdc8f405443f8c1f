#include "app_fixture.h"

#include "app/dim_colour.h"
#include "app/line_label.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QStyle>

namespace vantrel::test {
namespace {

TEST(DimText, DarkGreyOnLightWindowsAndAReadableGreyOnDarkOnes) {
    const QColor dark_grey(0x44, 0x44, 0x44);
    for (const char* light : {"#ffffff", "#f0f0f0", "#efefef", "#dcdcdc"})
        EXPECT_EQ(dim_text_colour(QColor(light)), dark_grey) << light;
    for (const char* background : {"#000000", "#1e1e1e", "#202020", "#2d2d2d", "#353535", "#444444",
                                   "#5a5a5a", "#777777", "#808080", "#a0a0a0", "#303050"}) {
        const QColor grey = dim_text_colour(QColor(background));
        EXPECT_GE(contrast_ratio(grey, QColor(background)), 4.5) << background;
        EXPECT_EQ(grey.red(), grey.green()) << background;
        EXPECT_EQ(grey.green(), grey.blue()) << background;
    }
    // The ratios of the usual definition: black on white is 21, equal is 1.
    EXPECT_NEAR(contrast_ratio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(contrast_ratio(dark_grey, dark_grey), 1.0, 1e-9);
}

using Appearance = AppFixture;

TEST_F(Appearance, TheStatusLineStaysReadableWhenThePaletteTurnsDark) {
    const QPalette original = QApplication::palette();
    start_app();
    auto* status = widget<QLabel>("statusLine");
    const auto shown = [&] { return status->palette().color(QPalette::WindowText); };
    const auto background = [&] { return root->palette().color(QPalette::Window); };
    EXPECT_EQ(shown(), QColor(0x44, 0x44, 0x44));

    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(0x2d, 0x2d, 0x2d));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Button, QColor(0x2d, 0x2d, 0x2d));
    dark.setColor(QPalette::ButtonText, Qt::white);
    QApplication::setPalette(dark);
    ASSERT_TRUE(wait_until([&] { return background() == QColor(0x1e, 0x1e, 0x1e); }));
    EXPECT_GE(contrast_ratio(shown(), background()), 4.5) << shown().name().toStdString();
    // Still dimmer than the window's own text.
    EXPECT_LT(contrast_ratio(shown(), background()), contrast_ratio(Qt::white, background()));

    // A window that opens while the palette is dark starts readable, too.
    app.reset();
    delete root.data();
    start_app();
    EXPECT_GE(contrast_ratio(widget<QLabel>("statusLine")->palette().color(QPalette::WindowText),
                             root->palette().color(QPalette::Window)),
              4.5);

    QApplication::setPalette(original);
    ASSERT_TRUE(wait_until([&] { return widget<QLabel>("statusLine")->palette().color(QPalette::WindowText) ==
                                        QColor(0x44, 0x44, 0x44); }));
}

// Every widget of both windows gets at least the size it asks for and lies
// inside its window, whatever the scale factor of this process.
TEST_F(Appearance, NoWidgetOfEitherWindowIsCut) {
    start_app();
    // The factor this process runs at has taken effect.
    EXPECT_DOUBLE_EQ(root->devicePixelRatioF(), qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble());
    app->code_var.set("ABC123");
    app->manager_var.set("매니저 연결: 김매니저");
    app->show_shutdown_notice("김매니저", 120);
    QWidget* notice = app->notice_window();
    ASSERT_TRUE(notice);
    for (QWidget* window : {root.data(), notice}) {
        for (QWidget* w : window->findChildren<QWidget*>()) {
            if (!w->isVisible() || w->window() != window ||
                qobject_cast<QAbstractSpinBox*>(w->parentWidget()))
                continue;
            const std::string name = w->objectName().toStdString() + " " + w->metaObject()->className();
            const QRect in_window(w->mapTo(window, QPoint(0, 0)), w->size());
            EXPECT_TRUE(window->rect().contains(in_window)) << name;
            EXPECT_GE(w->height(), w->sizeHint().height()) << name;
            if (auto* line = qobject_cast<LineLabel*>(w)) {
                EXPECT_EQ(line->text(), line->full_text()) << name;  // nothing elided
            } else if (auto* button = qobject_cast<QPushButton*>(w)) {
                // Its text fits; the style's preferred minimum width of a
                // button is no part of it.
                const int margin = w->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w);
                EXPECT_LE(w->fontMetrics().horizontalAdvance(button->text()) + 2 * margin, w->width()) << name;
            } else if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
                       qobject_cast<QGroupBox*>(w)) {
                EXPECT_GE(w->width(), w->sizeHint().width()) << name;
            } else {
                EXPECT_GE(w->width(), w->minimumSizeHint().width()) << name;
            }
        }
    }
}

// Qt reads QT_SCALE_FACTOR once, at start: each factor runs the check above in
// a process of its own.
TEST(Scaling, NoWidgetIsCutAt125150And200Percent) {
    for (const char* factor : {"1.25", "1.5", "2"}) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_SCALE_FACTOR", factor);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=Appearance.NoWidgetOfEitherWindowIsCut"});
        ASSERT_TRUE(child.waitForStarted());
        ASSERT_TRUE(child.waitForFinished(60000)) << factor;
        const QString output = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << "QT_SCALE_FACTOR=" << factor << "\n" << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    }
}

}  // namespace
}  // namespace vantrel::test
