#include "app/widget_util.h"

#include <QFontMetrics>
#include <QPointer>
#include <QStyle>

namespace vantrel {

void set_width_in_chars(QWidget* widget, int chars) {
    const int text_width = QFontMetrics(widget->font()).averageCharWidth() * chars;
    const int frame = widget->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, widget);
    widget->setFixedWidth(text_width + 4 * frame + 8);
}

QMessageBox::StandardButton show_message_box(QWidget* parent, QMessageBox::Icon icon,
                                             const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons) {
    QPointer<QMessageBox> box = new QMessageBox(icon, title, text, buttons, parent);
    box->setObjectName("messageBox");
    box->setTextFormat(Qt::PlainText);
    const auto answer = static_cast<QMessageBox::StandardButton>(box->exec());
    if (box) box->deleteLater();
    return answer;
}

}  // namespace vantrel
