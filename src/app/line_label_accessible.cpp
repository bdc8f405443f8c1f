#include "app/line_label_accessible.h"

#include "app/line_label.h"

#include <QAccessible>

namespace vantrel {
namespace {

QAccessibleInterface* line_label_accessible(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String(LineLabel::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new LineLabelAccessible(static_cast<LineLabel*>(object));
    return nullptr;
}

}  // namespace

LineLabelAccessible::LineLabelAccessible(LineLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

QString LineLabelAccessible::text(QAccessible::Text t) const {
    const auto* label = static_cast<const LineLabel*>(widget());
    switch (t) {
        case QAccessible::Name:
            return label->accessibleName().isEmpty() ? label->full_text() : label->accessibleName();
        case QAccessible::Value:
            return label->spoken_text();
        case QAccessible::Description:
            return label->full_text();
        default:
            return QAccessibleWidget::text(t);
    }
}

void install_line_label_accessible() {
    static const bool installed = [] {
        QAccessible::installFactory(&line_label_accessible);
        return true;
    }();
    Q_UNUSED(installed);
}

}  // namespace vantrel
