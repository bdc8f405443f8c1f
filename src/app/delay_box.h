// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QAbstractSpinBox>

namespace vantrel {

// A spin box whose text is free: typed text stays as typed, even "abc" or
// "500". Arrow steps (buttons, Up/Down keys, wheel) move by 1 within 0..120
// without wrapping and then report; so does every loss of focus. A number
// outside the range steps from the nearest end; text that is not a number
// steps from the fallback, brought into the range.
class DelayBox final : public QAbstractSpinBox {
    Q_OBJECT
    // Qt's accessibility interface for spin boxes reads these by name: a
    // screen reader gets the number shown and the range.
    Q_PROPERTY(qlonglong value READ value)
    Q_PROPERTY(qlonglong minimum READ minimum CONSTANT)
    Q_PROPERTY(qlonglong maximum READ maximum CONSTANT)
public:
    static constexpr long long kMin = 0;
    static constexpr long long kMax = 120;

    DelayBox(long long fallback, QWidget* parent = nullptr);

    QString text_value() const;
    // The number shown when the text is a number; else the one the arrows
    // step from.
    long long value() const;
    long long minimum() const { return kMin; }
    long long maximum() const { return kMax; }

    // Sets the text without reporting anything.
    void set_text_value(const QString& text);

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

signals:
    void text_edited(const QString& text);  // by the user, while typing
    void stepped();                          // after an arrow step wrote its value
    void focus_lost();

protected:
    StepEnabled stepEnabled() const override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    long long step_base() const;

    long long fallback_;
};

}  // namespace vantrel
