// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include "app/dim_colour.h"
#include "app/korean_font.h"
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
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>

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

TEST(KoreanFont, AFontWithoutHangulGivesWayToOneWithThemAtTheSameSize) {
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPointSizeF(8.25);
    const struct {
        const char* name;
        QString resolved;
        QStringList korean;
        QString expected;
    } cases[] = {
        {"Korean Windows: its UI font holds Hangul and stays", QStringLiteral("Malgun Gothic"),
         {QStringLiteral("Gulim"), QStringLiteral("Malgun Gothic")}, QStringLiteral("Tahoma")},
        {"other Windows: Windows' Korean UI font", QStringLiteral("Tahoma"),
         {QStringLiteral("Noto Sans CJK HK"), QStringLiteral("Gulim"), QStringLiteral("Malgun Gothic")},
         QStringLiteral("Malgun Gothic")},
        {"Linux: the Korean cut of Noto, not a monospaced one", QStringLiteral("DejaVu Sans"),
         {QStringLiteral("Noto Sans CJK HK"), QStringLiteral("Noto Sans Mono CJK KR"), QStringLiteral("Noto Sans CJK KR")},
         QStringLiteral("Noto Sans CJK KR")},
        {"none known: a plain sans before a serif", QStringLiteral("DejaVu Sans"),
         {QStringLiteral("Noto Serif CJK KR"), QStringLiteral("Baekmuk Dotum")}, QStringLiteral("Baekmuk Dotum")},
        {"no font with Hangul at all", QStringLiteral("DejaVu Sans"), {}, QStringLiteral("Tahoma")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QFont font = korean_ui_font(tahoma, c.resolved, c.korean);
        EXPECT_EQ(font.families().value(0, font.family()), c.expected);
        EXPECT_DOUBLE_EQ(font.pointSizeF(), 8.25);
    }
}

// What the program's texts are drawn with is the font the widgets measure by: no fallback
// font with taller lines for the Hangul.
TEST(KoreanFont, TheProgramsFontDrawsHangulItself) {
    if (QFontDatabase::families(QFontDatabase::Korean).isEmpty()) {
        GTEST_SKIP() << "this system has no font with Hangul";
    }
    const QFont font = QApplication::font();
    QTextLayout layout(QStringLiteral("접속 코드 스트리머 이름 종료 허용"), font);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns()) {
        EXPECT_EQ(run.rawFont().familyName(), QFontInfo(font).family());
    }
    EXPECT_LE(line.height(), std::ceil(QFontMetricsF(font).height()));
}

using Appearance = AppFixture;

// Pixels of `image` inside `area` (logical pixels) that stand out from `background` by more
// than half of what `ink` does: the cores of glyphs, not their antialiased rims nor a light
// frame line. Returns the count and the number of rows they span.
struct Ink {
    int pixels = 0;
    int rows = 0;
};
Ink ink_in(const QImage& image, const QRectF& area, QColor ink, QColor background) {
    const auto distance = [](QColor a, QColor b) {
        return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                         std::abs(a.blue() - b.blue())});
    };
    const int threshold = std::max(1, distance(ink, background) / 2);
    const qreal dpr = image.devicePixelRatio();
    const QRect device = QRect(qFloor(area.left() * dpr), qFloor(area.top() * dpr),
                               qCeil(area.width() * dpr), qCeil(area.height() * dpr))
                             .intersected(image.rect());
    Ink found;
    int top = -1, bottom = -1;
    for (int y = device.top(); y <= device.bottom(); ++y) {
        for (int x = device.left(); x <= device.right(); ++x) {
            if (distance(image.pixelColor(x, y), background) <= threshold) continue;
            ++found.pixels;
            if (top < 0) top = y;
            bottom = y;
        }
    }
    found.rows = top < 0 ? 0 : bottom - top + 1;
    return found;
}

// What `text` in `font` leaves on a plain background at this process's scale: the measure a
// widget's own drawing of it is held to.
Ink reference_ink(const QString& text, const QFont& font, qreal dpr, QColor ink, QColor background) {
    const QFontMetricsF metrics(font);
    const QSizeF size(metrics.horizontalAdvance(text) + 8, metrics.height() + 8);
    QImage image((size * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(background);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(QPointF(4, 4 + metrics.ascent()), text);
    painter.end();
    return ink_in(image, QRectF(QPointF(0, 0), size), ink, background);
}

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
    if (QFontDatabase::families(QFontDatabase::Korean).isEmpty()) {
        GTEST_SKIP() << "no font with Hangul on this platform (Qt's offscreen platform on Windows has none), "
                        "so no width to measure; the Windows lane runs this on Qt's windows platform";
    }
    start_app();
    // The factor this process runs at has taken effect.
    EXPECT_DOUBLE_EQ(root->devicePixelRatioF(), qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble());
    // The widest manager code the service can issue: ten of its widest symbol, in two groups.
    const QString alphabet = QStringLiteral("23456789ABCDEFGHJKLNPQRSTUVXYZ");
    const QFontMetrics code_metrics = widget<QLabel>("codeLabel")->fontMetrics();
    QChar widest = alphabet.front();
    for (const QChar c : alphabet)
        if (code_metrics.horizontalAdvance(c) > code_metrics.horizontalAdvance(widest)) widest = c;
    app->code_var.set(QString(5, widest) + u'-' + QString(5, widest));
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

// The delay box's digits and the code panel's title are in what the window paints, whole:
// as much ink as the same text drawn alone, over as many rows (a title cut at its top loses
// rows). The grab is the window's own painting, before any presentation by the platform.
TEST_F(Appearance, TheDelayDigitsAndTheCodePanelTitleArePaintedWhole) {
    start_app();
    const QImage window = root->grab().toImage();
    const qreal dpr = window.devicePixelRatio();

    auto* delay = widget<QAbstractSpinBox>("delayBox");
    ASSERT_EQ(delay->text(), QStringLiteral("20"));
    auto* edit = delay->findChild<QLineEdit*>();
    ASSERT_TRUE(edit);
    const QColor text = edit->palette().color(QPalette::Text);
    const QColor base = edit->palette().color(QPalette::Base);
    // Ink the same colour as the paper would leave nothing to measure on either side.
    ASSERT_GE(contrast_ratio(text, base), 3.0);
    const Ink digits = ink_in(window, QRectF(edit->mapTo(root.data(), QPoint(0, 0)), edit->size()), text, base);
    const Ink digits_alone = reference_ink(delay->text(), edit->font(), dpr, text, base);
    ASSERT_GT(digits_alone.pixels, 0);
    EXPECT_GE(digits.pixels, digits_alone.pixels * 7 / 10)
        << "delay box: " << digits.pixels << " of " << digits_alone.pixels << " ink pixels";
    EXPECT_GE(digits.rows, digits_alone.rows * 9 / 10) << digits.rows << " of " << digits_alone.rows << " rows";

    auto* panel = widget<QGroupBox>("codePanel");
    QStyleOptionGroupBox option;
    option.initFrom(panel);
    option.text = panel->title();
    option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    option.lineWidth = 1;
    option.textAlignment = panel->alignment();
    const QRect label = panel->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, panel);
    ASSERT_FALSE(label.isEmpty());
    // A little room around the label, inside the panel: a title drawn off its place is found.
    const QRect around = label.adjusted(-2, -6, 2, 6).intersected(panel->rect());
    const QColor title_ink = panel->palette().color(QPalette::WindowText);
    const QColor window_colour = root->palette().color(QPalette::Window);
    ASSERT_GE(contrast_ratio(title_ink, window_colour), 3.0);
    const Ink title = ink_in(window, QRectF(panel->mapTo(root.data(), around.topLeft()), around.size()), title_ink,
                             window_colour);
    const Ink title_alone = reference_ink(panel->title(), panel->font(), dpr, title_ink, window_colour);
    ASSERT_GT(title_alone.pixels, 0);
    EXPECT_GE(title.pixels, title_alone.pixels * 7 / 10)
        << "code panel title: " << title.pixels << " of " << title_alone.pixels << " ink pixels";
    EXPECT_GE(title.rows, title_alone.rows * 9 / 10) << title.rows << " of " << title_alone.rows << " rows";
}

// Qt reads QT_SCALE_FACTOR once, at start: each factor runs the check above in
// a process of its own.
TEST(Scaling, NoWidgetIsCutAt125150And200Percent) {
    if (QFontDatabase::families(QFontDatabase::Korean).isEmpty()) {
        GTEST_SKIP() << "no font with Hangul on this platform (Qt's offscreen platform on Windows has none), "
                        "so no width to measure; the Windows lane runs this on Qt's windows platform";
    }
    for (const char* factor : {"1.25", "1.5", "2"}) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The platform this run uses: the wine lane runs these on Windows' own one too.
        env.insert("QT_QPA_PLATFORM", qEnvironmentVariable("QT_QPA_PLATFORM", "offscreen"));
        env.insert("QT_SCALE_FACTOR", factor);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=Appearance.NoWidgetOfEitherWindowIsCut:Appearance.TheDelayDigitsAndTheCodePanelTitleArePaintedWhole"});
        ASSERT_TRUE(child.waitForStarted());
        ASSERT_TRUE(child.waitForFinished(60000)) << factor;
        const QString output = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << "QT_SCALE_FACTOR=" << factor << "\n" << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 2 tests")) << output.toStdString();
    }
}

}  // namespace
}  // namespace vantrel::test
