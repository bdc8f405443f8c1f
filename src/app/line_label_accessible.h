#pragma once

#include <QAccessibleWidget>

namespace vantrel {

class LineLabel;

// What a screen reader gets from a LineLabel: a fixed name, the spoken form
// of the text as the value, the whole text as the description.
class LineLabelAccessible final : public QAccessibleWidget {
public:
    explicit LineLabelAccessible(LineLabel* label);

    QString text(QAccessible::Text t) const override;
};

// Makes Qt hand out LineLabelAccessible for every LineLabel; installs once,
// however often it is called.
void install_line_label_accessible();

}  // namespace vantrel
