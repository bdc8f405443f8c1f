// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QAccessibleWidget>
#include <QString>

#include <functional>

class QWidget;

namespace vantrel {

class LineLabel;

// What a screen reader gets from a LineLabel: the spoken form of the text as the value
// and the whole text as the description; its name is fixed, or where the platform's
// reader reads only names, the spoken text itself.
class LineLabelAccessible final : public QAccessibleWidget {
public:
    explicit LineLabelAccessible(LineLabel* label);

    QString text(QAccessible::Text t) const override;
};

// How LineLabels are read on a platform. Windows' UI Automation gives a static text its
// Name only (Qt offers the Value pattern to other roles), and Narrator and NVDA ignore a
// value change of text that has no focus: there the name is the text, and each change is
// announced as a notification of the window.
struct LineLabelReading {
    bool name_is_text = false;
    // Called with the label's window and its new spoken text; empty where the platform's
    // own accessibility events are heard (Linux, AT-SPI).
    std::function<void(QWidget* window, const QString& text)> announce;
};

// Windows (its own window system, not Qt's offscreen one): the name is the text, and
// changes go to UiaRaiseNotificationEvent (Windows 10 1709 and later; nothing on older
// systems). Elsewhere: the fixed name, no announcement of its own.
LineLabelReading platform_line_label_reading();

// Replaces how LineLabels are read, for tests that read Windows' way on Linux; returns
// the reading before.
LineLabelReading set_line_label_reading(LineLabelReading reading);

// Makes Qt hand out LineLabelAccessible for every LineLabel (once, however often it is
// called) and puts the announcer in front of Qt's accessibility update handler, passing
// every event on.
void install_line_label_accessible();

}  // namespace vantrel
