#pragma once

#include <QMessageBox>
#include <QString>
#include <QWidget>

namespace vantrel {

// Fixes a widget's width to n characters of its font, like a character-sized
// entry, plus the room its frame and padding take.
void set_width_in_chars(QWidget* widget, int chars);

// Runs a modal message box and returns the button pressed. The box lives on
// the heap and is guarded, so a parent destroyed meanwhile cannot delete it
// twice.
QMessageBox::StandardButton show_message_box(QWidget* parent, QMessageBox::Icon icon,
                                             const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons);

}  // namespace vantrel
