// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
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

    void answer_next(QMessageBox::StandardButton button) { answers_.push_back({button, 0}); }
    // Answers the next box with a key pressed where its focus is, as a user would.
    void press_next(int key) { answers_.push_back({QMessageBox::NoButton, key}); }
    // Leaves boxes open (seen, not answered) while the condition holds; it is
    // checked on each poll, inside the box's own event loop.
    void hold_while(std::function<bool()> condition) { hold_ = std::move(condition); }
    // Nobody at the keyboard: dialogs stay open, unseen, until resumed.
    void set_paused(bool paused) { paused ? timer_.stop() : timer_.start(); }
    const std::vector<SeenDialog>& seen() const { return seen_; }
    size_t count() const { return seen_.size(); }
    size_t answered() const { return answered_; }

private:
    struct Answer {
        QMessageBox::StandardButton button;
        int key;  // non-zero: press this key instead
    };
    void poll();

    QTimer timer_;
    std::deque<Answer> answers_;
    std::function<bool()> hold_;
    size_t answered_ = 0;
    std::vector<SeenDialog> seen_;
};

}  // namespace vantrel::test
