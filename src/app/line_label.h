#pragma once

#include <QLabel>
#include <QString>

class QFontMetrics;

namespace vantrel {

// Cuts text that is wider than `width` pixels at its end, on a boundary
// between user-perceived characters, and puts "…" there. Text that fits is
// returned unchanged.
QString elide_end(const QString& text, const QFontMetrics& metrics, int width);

// A one-line label inside a fixed window: a text too long for the line ends
// in "…", and the whole text stays reachable as the tooltip and the
// accessible description.
class LineLabel final : public QLabel {
    Q_OBJECT
public:
    explicit LineLabel(QWidget* parent = nullptr);

    // The whole text; text() is what the line shows.
    const QString& full_text() const { return full_text_; }
    void set_full_text(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    QString full_text_;
};

}  // namespace vantrel
