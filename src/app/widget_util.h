// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QAbstractSpinBox>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace vantrel {

// Widths in characters are those of the text area: n characters of the
// widget's font (each as wide as a "0"), with the frame, the margins and the
// arrows on top.
int char_width(const QFont& font);
void set_width_in_chars(QPushButton* button, int chars);
void set_width_in_chars(QAbstractSpinBox* box, int chars);

// A message box as the program shows them: plain text (texts from outside are never
// rendered as markup), Return pressing default_button whatever the platform's order.
QMessageBox* make_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                              const QString& text, QMessageBox::StandardButtons buttons,
                              QMessageBox::StandardButton default_button = QMessageBox::NoButton);

// Runs a modal message box and returns the button pressed. The box lives on
// the heap and is guarded, so a parent destroyed meanwhile cannot delete it
// twice.
QMessageBox::StandardButton show_message_box(QWidget* parent, QMessageBox::Icon icon,
                                             const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton default_button = QMessageBox::NoButton);

}  // namespace vantrel
