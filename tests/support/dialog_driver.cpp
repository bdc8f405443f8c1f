// SPDX-License-Identifier: Apache-2.0
#include "dialog_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

namespace vantrel::test {

// Polls every 15 ms for a visible modal message box, records it once and, unless held, answers it
// with the next queued key or button, using properties on the box itself to remember what was
// done.
DialogDriver::DialogDriver() {
    timer_.setInterval(15);
    connect(&timer_, &QTimer::timeout, this, &DialogDriver::poll);
    timer_.start();
}

DialogDriver::~DialogDriver() { timer_.stop(); }

void DialogDriver::poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->property("vantrel_test_answered").toBool()) return;
    if (!box->property("vantrel_test_seen").toBool()) {
        box->setProperty("vantrel_test_seen", true);
        seen_.push_back({box->windowTitle(), box->text(), box->icon()});
    }
    if (hold_ && hold_()) return;
    // Marked before the key or click goes out, because either may run an event loop in which
    // poll() fires again for this box.
    box->setProperty("vantrel_test_answered", true);
    ++answered_;

    Answer wanted{QMessageBox::Ok, 0};
    if (!answers_.empty()) {
        wanted = answers_.front();
        answers_.pop_front();
    }
    if (wanted.key != 0) {
        QWidget* focused = box->focusWidget();
        QTest::keyClick(focused ? focused : box, Qt::Key(wanted.key));
        return;
    }
    QAbstractButton* button = box->button(wanted.button);
    // If the box lacks the wanted button, its first one is pressed.
    if (!button) button = box->buttons().value(0);
    if (button) button->click();
}

}  // namespace vantrel::test
