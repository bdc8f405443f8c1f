// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QLabel>
#include <QString>

#include <functional>

namespace vantrel {

// A one-line label inside a fixed window that follows a changing text: a text
// too long for the line ends in "…", and the whole text stays reachable as the
// tooltip and the accessible description. For screen readers it has a fixed
// name, its text as the value, and each change raises a value-change event so
// that the new text is announced.
class LineLabel final : public QLabel {
    Q_OBJECT
public:
    explicit LineLabel(QWidget* parent = nullptr);

    // The whole text; text() is what the line shows.
    const QString& full_text() const { return full_text_; }
    void set_full_text(const QString& text);

    // What a screen reader reads as the value; the whole text by default.
    void set_spoken_form(std::function<QString(const QString&)> spoken) { spoken_ = std::move(spoken); }
    QString spoken_text() const { return spoken_ ? spoken_(full_text_) : full_text_; }

    // Dimmed text that stays readable on a dark palette.
    void set_dimmed(bool dimmed);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void apply_dim_colour();

    QString full_text_;
    std::function<QString(const QString&)> spoken_;
    bool dimmed_ = false;
};

}  // namespace vantrel
