// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QObject>
#include <QString>

namespace vantrel {

// A text variable of the form. Widgets follow it; setting it never starts an
// operation, it only notifies the widgets bound to it.
class TextValue final : public QObject {
    Q_OBJECT
public:
    explicit TextValue(QString initial = {}) : value_(std::move(initial)) {}

    const QString& get() const { return value_; }
    void set(const QString& value) {
        if (value == value_) return;
        value_ = value;
        emit changed(value_);
    }

signals:
    void changed(const QString& value);

private:
    QString value_;
};

// The boolean variable of the allow box.
class BoolValue final : public QObject {
    Q_OBJECT
public:
    explicit BoolValue(bool initial = false) : value_(initial) {}

    bool get() const { return value_; }
    void set(bool value) {
        if (value == value_) return;
        value_ = value;
        emit changed(value_);
    }

signals:
    void changed(bool value);

private:
    bool value_;
};

}  // namespace vantrel
