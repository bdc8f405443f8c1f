// SPDX-License-Identifier: Apache-2.0
#include "app/widget_util.h"

#include <QAbstractSpinBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSpinBox>

#include <algorithm>

namespace vantrel {
namespace {

// Room between a line edit's contents rectangle and its text, on each side:
// Qt's line edit keeps two pixels there, besides any text margins.
constexpr int kLineEditTextMargin = 2;

}  // namespace

int char_width(const QFont& font) { return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')); }

// The width is fixed from the font, label and default state at the time of the call, so set those
// first; a longer label set later does not widen the button.
void set_width_in_chars(QPushButton* button, int chars) {
    const QFontMetrics metrics(button->font());
    // The label always fits, even one longer than the width asked for.
    const int text_width = std::max(char_width(button->font()) * chars,
                                    metrics.horizontalAdvance(button->text()));
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    // Some styles reserve extra room around a button that can become the default, and they learn
    // of it only through this flag.
    if (button->autoDefault() || button->isDefault())
        option.features |= QStyleOptionButton::AutoDefaultButton;
    // The style adds its frame and the margins around the label.
    const QSize size = button->style()->sizeFromContents(
        QStyle::CT_PushButton, &option, QSize(text_width, metrics.height()), button);
    button->setFixedWidth(size.width());
}

// Works in two parts: the width the line edit needs for its text, then what the style takes around
// the edit field. As with the button, a later change of font or button symbols needs another call.
void set_width_in_chars(QAbstractSpinBox* box, int chars) {
    const int text_width = char_width(box->font()) * chars;
    // The editor is looked up as a child; if none is found, its margins count as zero.
    QLineEdit* edit = box->findChild<QLineEdit*>();
    const QMargins text_margins = edit ? edit->textMargins() : QMargins();
    const QMargins edit_margins = edit ? edit->contentsMargins() : QMargins();
    // The cursor needs its own room after the last character, or a full field would scroll its
    // text.
    const int cursor = box->style()->pixelMetric(QStyle::PM_TextCursorWidth, nullptr, box);
    const int edit_width = text_width + 2 * kLineEditTextMargin + text_margins.left() +
                           text_margins.right() + edit_margins.left() + edit_margins.right() +
                           cursor;

    // What the arrows and the frame take, measured on a wide probe box.
    QStyleOptionSpinBox option;
    option.initFrom(box);
    option.buttonSymbols = box->buttonSymbols();
    option.frame = box->hasFrame();
    option.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField;
    if (box->buttonSymbols() != QAbstractSpinBox::NoButtons)
        option.subControls |= QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
    constexpr int kProbeWidth = 1000;
    // The style lays out a box 1000 wide and reports the edit field inside it. If the field comes
    // back 970 wide, arrows and frame take 30, and that is added to edit_width. This relies on
    // their share not growing with the width of the box.
    option.rect = QRect(0, 0, kProbeWidth, box->sizeHint().height());
    const QRect field =
        box->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, box);
    box->setFixedWidth(edit_width + kProbeWidth - field.width());
}

QMessageBox* make_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                              const QString& text, QMessageBox::StandardButtons buttons,
                              QMessageBox::StandardButton default_button) {
    // The parent owns the box; with a null parent the caller has to delete it.
    auto* box = new QMessageBox(icon, title, text, buttons, parent);
    // With NoButton the choice of default is left to Qt.
    if (default_button != QMessageBox::NoButton) box->setDefaultButton(default_button);
    box->setObjectName("messageBox");
    box->setTextFormat(Qt::PlainText);
    return box;
}

QMessageBox::StandardButton show_message_box(QWidget* parent, QMessageBox::Icon icon,
                                             const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton default_button) {
    // exec() runs an event loop of its own, in which the parent and this box with it may be
    // destroyed. The QPointer then turns null, so it is tested before the box is touched again.
    QPointer<QMessageBox> box = make_message_box(parent, icon, title, text, buttons, default_button);
    const auto answer = static_cast<QMessageBox::StandardButton>(box->exec());
    if (box) box->deleteLater();
    return answer;
}

}  // namespace vantrel
