// SPDX-License-Identifier: Apache-2.0
#include "app/qt_translation.h"
#include "app/widget_util.h"

#include "dialog_driver.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTranslator>

#include <map>
#include <string>

namespace vantrel::test {
namespace {

// The texts of a question box's buttons, read while the real modal box is open.
std::map<QMessageBox::StandardButton, std::string> question_box_buttons() {
    std::map<QMessageBox::StandardButton, std::string> texts;
    DialogDriver dialogs;
    dialogs.hold_while([&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return true;
        for (const auto which : {QMessageBox::Yes, QMessageBox::No}) {
            if (QAbstractButton* button = box->button(which)) texts[which] = button->text().toStdString();
        }
        return false;
    });
    dialogs.answer_next(QMessageBox::No);
    show_message_box(nullptr, QMessageBox::Question, QStringLiteral("질문"),
                     QStringLiteral("계속할까요?"), QMessageBox::Yes | QMessageBox::No);
    return texts;
}

// The translation is inside the program, not looked up in Qt's installation, so the
// Windows zip has it too.
TEST(QtTranslation, QuestionBoxButtonsAreKoreanFromTheProgramsOwnResource) {
    QTranslator* translator = install_qt_korean(*QCoreApplication::instance());
    ASSERT_NE(translator, nullptr) << "qtbase_ko.qm is not among the program's resources";
    const auto texts = question_box_buttons();
    QCoreApplication::removeTranslator(translator);
    delete translator;

    EXPECT_EQ(texts.count(QMessageBox::Yes), 1u);
    EXPECT_EQ(texts.count(QMessageBox::No), 1u);
    for (const auto& [which, text] : texts) {
        // "예(&Y)" / "아니요(&N)": the mnemonic stays, the word is Korean.
        const std::string word = which == QMessageBox::Yes ? "예" : "아니요";
        EXPECT_EQ(text.rfind(word, 0), 0u) << text;
    }
    // Without it, Qt's own English comes back: the test sees the translation, not a default.
    const auto english = question_box_buttons();
    ASSERT_EQ(english.count(QMessageBox::Yes), 1u);
    EXPECT_EQ(english.at(QMessageBox::Yes), "&Yes");
}

}  // namespace
}  // namespace vantrel::test
