// SPDX-License-Identifier: Apache-2.0
#include "app/delay_box.h"

#include "service/text_rules.h"

#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>

namespace vantrel {

DelayBox::DelayBox(long long fallback, QWidget* parent)
    : QAbstractSpinBox(parent), fallback_(fallback) {
    setWrapping(false);
    setKeyboardTracking(true);
    connect(lineEdit(), &QLineEdit::textEdited, this, &DelayBox::text_edited);
}

QString DelayBox::text_value() const { return lineEdit()->text(); }

void DelayBox::set_text_value(const QString& text) {
    if (lineEdit()->text() != text) lineEdit()->setText(text);
}

long long DelayBox::value() const { return parse_integer_text(text_value()).value_or(step_base()); }

long long DelayBox::step_base() const {
    return std::clamp(parse_integer_text(text_value()).value_or(fallback_), kMin, kMax);
}

void DelayBox::stepBy(int steps) {
    // Qt asks for ten steps with Ctrl held and for zero on a wheel turn short
    // of a notch; one arrow step is always one second, and no turn no step.
    if (steps == 0) return;
    const long long next = std::clamp(step_base() + (steps > 0 ? 1 : -1), kMin, kMax);
    set_text_value(plain_decimal(next));
    emit stepped();
}

QAbstractSpinBox::StepEnabled DelayBox::stepEnabled() const {
    const auto value = parse_integer_text(text_value());
    if (!value) return StepUpEnabled | StepDownEnabled;
    // Only the ends themselves stop a step: a number beyond them steps from
    // the nearest end in either direction.
    StepEnabled enabled = StepNone;
    if (*value != kMax) enabled |= StepUpEnabled;
    if (*value != kMin) enabled |= StepDownEnabled;
    return enabled;
}

QValidator::State DelayBox::validate(QString&, int&) const { return QValidator::Acceptable; }

void DelayBox::fixup(QString&) const {}

void DelayBox::focusOutEvent(QFocusEvent* event) {
    QAbstractSpinBox::focusOutEvent(event);
    emit focus_lost();
}

void DelayBox::keyPressEvent(QKeyEvent* event) {
    // Steps are of one second; page keys would jump by ten.
    if (event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown) {
        event->ignore();
        return;
    }
    QAbstractSpinBox::keyPressEvent(event);
}

}  // namespace vantrel
