// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include "app/delay_box.h"

#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

namespace vantrel::test {
namespace {

using Widths = AppFixture;

// Width of one character of a widget sized "in characters".
int char_width(const QWidget* widget) { return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')); }

// Whether the delay box shows the whole text: a line edit scrolls a text that
// does not fit, so with the cursor at the end its start moves out of view.
bool shows_whole(DelayBox* box, const QString& text) {
    auto* edit = box->findChild<QLineEdit*>();
    box->set_text_value(QString());
    box->grab();
    const int start = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().left();
    box->set_text_value(text);
    edit->setCursorPosition(int(text.size()));
    box->grab();  // paints, and so scrolls if it must
    edit->setCursorPosition(0);
    return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().left() == start;
}

// The room a button's style gives its label: the contents rectangle less
// the margin the style keeps around a label.
int label_room(const QPushButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    return contents.width() - button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
}

TEST_F(Widths, EachValueAndLabelFitsItsTextArea) {
    start_app();
    auto* box = widget<DelayBox>("delayBox");
    // Five characters of text, the arrows on top; every value of the arrows' range.
    EXPECT_TRUE(shows_whole(box, "00000"));
    for (int value = DelayBox::kMin; value <= DelayBox::kMax; ++value)
        EXPECT_TRUE(shows_whole(box, QString::number(value))) << value;
    EXPECT_FALSE(shows_whole(box, QString(12, u'0')));  // the check can fail

    app->show_shutdown_notice("매니저", 20);
    for (QPushButton* button : {widget<QPushButton>("startButton"), widget<QPushButton>("newCodeButton"),
                                app->notice_window()->findChild<QPushButton*>("noticeCloseButton")}) {
        EXPECT_GE(label_room(button), 10 * char_width(button)) << button->objectName().toStdString();
        EXPECT_GE(label_room(button), button->fontMetrics().horizontalAdvance(button->text()))
            << button->objectName().toStdString();
    }
    // The wider widgets still leave every one of them inside the window.
    for (const char* name : {"startButton", "newCodeButton", "delayBox", "allowBox"}) {
        const QWidget* w = widget(name);
        EXPECT_TRUE(root->rect().contains(QRect(w->mapTo(root.data(), QPoint(0, 0)), w->size()))) << name;
    }
}

}  // namespace
}  // namespace vantrel::test
