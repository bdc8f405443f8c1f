#include "dialog_driver.h"

#include <QAbstractButton>
#include <QApplication>

namespace vantrel::test {

DialogDriver::DialogDriver() {
    timer_.setInterval(15);
    connect(&timer_, &QTimer::timeout, this, &DialogDriver::poll);
    timer_.start();
}

DialogDriver::~DialogDriver() { timer_.stop(); }

void DialogDriver::poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->property("vantrel_test_answered").toBool()) return;
    box->setProperty("vantrel_test_answered", true);
    seen_.push_back({box->windowTitle(), box->text(), box->icon()});

    QMessageBox::StandardButton wanted = QMessageBox::Ok;
    if (!answers_.empty()) {
        wanted = answers_.front();
        answers_.pop_front();
    }
    QAbstractButton* button = box->button(wanted);
    if (!button) button = box->buttons().value(0);
    if (button) button->click();
}

}  // namespace vantrel::test
