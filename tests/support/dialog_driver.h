#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <vector>

namespace vantrel::test {

struct SeenDialog {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers real modal message boxes: polls for the active modal widget, records
// its title and text, and presses the next queued button (OK when none is
// queued). Lives on the UI thread; its timer runs inside nested dialog loops.
class DialogDriver : public QObject {
public:
    DialogDriver();
    ~DialogDriver() override;

    void answer_next(QMessageBox::StandardButton button) { answers_.push_back(button); }
    const std::vector<SeenDialog>& seen() const { return seen_; }
    size_t count() const { return seen_.size(); }

private:
    void poll();

    QTimer timer_;
    std::deque<QMessageBox::StandardButton> answers_;
    std::vector<SeenDialog> seen_;
};

}  // namespace vantrel::test
