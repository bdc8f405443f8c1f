// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include "app/delay_box.h"
#include "app/line_label_accessible.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>

#include <optional>

#ifdef VANTREL_HAVE_QPA_ACCESSIBILITY
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#endif

namespace vantrel::test {
namespace {

struct Spoken {
    QString name;
    QString value;
    QString description;
    QAccessible::Role role;
};

Spoken spoken(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    if (!iface) return {};
    return {iface->text(QAccessible::Name), iface->text(QAccessible::Value),
            iface->text(QAccessible::Description), iface->role()};
}

// Accessibility events are delivered only while accessibility is active; the
// handler records them instead of passing them to a platform bridge.
class Accessibility : public AppFixture {
protected:
    void SetUp() override {
        previous_ = QAccessible::installUpdateHandler(&Accessibility::record);
        events().clear();
    }
    void TearDown() override {
        set_active(false);
        QAccessible::installUpdateHandler(previous_);
        AppFixture::TearDown();
    }

    // What a screen reader does on connecting. Returns false where Qt's
    // platform interface is not available to the test.
    static bool set_active(bool active) {
#ifdef VANTREL_HAVE_QPA_ACCESSIBILITY
        if (QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility()) {
            platform->setActive(active);
            return QAccessible::isActive() == active;
        }
#endif
        return false;
    }

    struct Event {
        QObject* object;
        QAccessible::Event type;
        QString value;
    };
    static std::vector<Event>& events() {
        static std::vector<Event> recorded;
        return recorded;
    }
    static void record(QAccessibleEvent* event) {
        QString value;
        if (event->type() == QAccessible::ValueChanged)
            value = static_cast<QAccessibleValueChangeEvent*>(event)->value().toString();
        events().push_back({event->object(), event->type(), value});
    }
    static std::vector<QString> value_changes(QObject* object) {
        std::vector<QString> values;
        for (const Event& e : events())
            if (e.object == object && e.type == QAccessible::ValueChanged) values.push_back(e.value);
        return values;
    }

private:
    QAccessible::UpdateHandler previous_ = nullptr;
};

TEST_F(Accessibility, EveryControlAndTextHasAKoreanName) {
    start_app();
    app->code_var.set("123456");
    const struct {
        const char* object;
        const char* name;
        const char* value;  // nullptr: not checked
        QAccessible::Role role;
    } expected[] = {
        {"nameLabel", "스트리머 이름", nullptr, QAccessible::StaticText},
        {"nameField", "스트리머 이름", "", QAccessible::EditableText},
        {"startButton", "시작", nullptr, QAccessible::Button},
        {"newCodeButton", "새 코드", nullptr, QAccessible::Button},
        {"codePanel", "접속 코드", nullptr, QAccessible::Grouping},
        {"codeLabel", "접속 코드", "1 2 3 4 5 6", QAccessible::StaticText},
        {"allowBox", "종료 허용", nullptr, QAccessible::CheckBox},
        {"delayLabel", "지연(초)", nullptr, QAccessible::StaticText},
        {"delayBox", "지연(초)", "20", QAccessible::SpinBox},
        {"managerLine", "매니저 연결 상태", "연결된 매니저 없음", QAccessible::StaticText},
        {"statusLine", "상태", "연결 준비", QAccessible::StaticText},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.object);
        const Spoken s = spoken(widget(e.object));
        EXPECT_EQ(s.name, e.name);
        if (e.value) {
            EXPECT_EQ(s.value, e.value);
        }
        EXPECT_EQ(s.role, e.role);
    }
    // The two fixed labels name their fields.
    EXPECT_EQ(widget<QLabel>("nameLabel")->buddy(), widget("nameField"));
    EXPECT_EQ(widget<QLabel>("delayLabel")->buddy(), widget("delayBox"));
    const auto labelled_by = QAccessible::queryAccessibleInterface(widget("nameField"))
                                 ->relations(QAccessible::Label);
    ASSERT_FALSE(labelled_by.isEmpty());
    EXPECT_EQ(labelled_by.first().first->object(), widget("nameLabel"));

    // Nothing a reader can reach is left without a name.
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible() || qobject_cast<QAbstractSpinBox*>(w->parentWidget())) continue;
        if (w->objectName() == "outerFrame") continue;  // layout only
        EXPECT_FALSE(spoken(w).name.isEmpty()) << w->metaObject()->className() << " "
                                               << w->objectName().toStdString();
    }

    // The code is read character by character; no code is said in words.
    const struct {
        const char* code;
        const char* value;
    } codes[] = {{"AB12", "A B 1 2"}, {"------", "코드 없음"}, {"", "코드 없음"}, {"가😀", "가 😀"}};
    for (const auto& c : codes) {
        app->code_var.set(c.code);
        EXPECT_EQ(spoken(widget("codeLabel")).value, c.value) << c.code;
    }
}

TEST_F(Accessibility, TheDelayBoxTellsTheNumberItShowsAndItsRange) {
    start_app();
    auto* box = widget<DelayBox>("delayBox");
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(box);
    ASSERT_TRUE(iface);
    QAccessibleValueInterface* range = iface->valueInterface();
    ASSERT_TRUE(range);
    const auto number = [](const QVariant& v) -> std::optional<long long> {
        bool ok = false;
        const long long n = v.toLongLong(&ok);
        return ok ? std::optional<long long>(n) : std::nullopt;
    };

    // The window's default delay is 20: text that is no number reads as the
    // number the arrows step from.
    const struct {
        const char* text;
        long long value;
    } cases[] = {{"20", 20}, {"0", 0}, {"120", 120}, {" 7 ", 7}, {"500", 500}, {"abc", 20}, {"", 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        app->delay_var.set(QString::fromUtf8(c.text));
        ASSERT_EQ(box->text_value(), QString::fromUtf8(c.text));
        EXPECT_EQ(number(range->currentValue()), c.value);
        EXPECT_EQ(number(range->minimumValue()), 0);
        EXPECT_EQ(number(range->maximumValue()), 120);
        EXPECT_EQ(iface->text(QAccessible::Value), QString::fromUtf8(c.text));
    }

    // An arrow step from such a text lands one above what was read.
    app->delay_var.set("abc");
    const auto before = number(range->currentValue());
    ASSERT_TRUE(before);
    box->stepUp();
    EXPECT_EQ(box->text_value(), QString::number(*before + 1));
    EXPECT_EQ(number(range->currentValue()), *before + 1);
}

TEST_F(Accessibility, TheNoticeWindowIsRead) {
    start_app();
    app->show_shutdown_notice("김매니저", 15);
    QWidget* notice = app->notice_window();
    ASSERT_TRUE(notice);
    EXPECT_EQ(spoken(notice).name, "종료 요청");
    EXPECT_EQ(spoken(notice->findChild<QWidget*>("noticeHeadline")).name, "종료 요청이 접수됐어");
    EXPECT_EQ(spoken(notice->findChild<QWidget*>("noticeMessage")).name,
              "김매니저가 종료를 요청했어.\n확인을 누르지 않아도 15초 후 자동 종료돼.");
    EXPECT_EQ(spoken(notice->findChild<QWidget*>("noticeCloseButton")).name, "닫기");
}

TEST_F(Accessibility, ChangesOfTheLinesAndTheCodeAreAnnounced) {
    if (!set_active(true)) GTEST_SKIP() << "Qt's private platform headers are not installed (qt6-base-private-dev)";
    start_app();
    events().clear();
    app->status_var.set("대기 중");
    app->manager_var.set("매니저 연결: 김매니저");
    app->code_var.set("XY7");
    // The same text again is no change and says nothing.
    app->status_var.set("대기 중");
    EXPECT_EQ(value_changes(widget("statusLine")), std::vector<QString>{"대기 중"});
    EXPECT_EQ(value_changes(widget("managerLine")), std::vector<QString>{"매니저 연결: 김매니저"});
    EXPECT_EQ(value_changes(widget("codeLabel")), std::vector<QString>{"X Y 7"});

    // A long text is announced whole, not as the cut line shows it.
    const QString long_error = QStringLiteral("연결 오류: ") + QString(200, QChar(u'가'));
    app->status_var.set(long_error);
    EXPECT_EQ(value_changes(widget("statusLine")).back(), long_error);
    EXPECT_EQ(spoken(widget("statusLine")).description, long_error);
}

// Reads LineLabels as the given platform does for the scope.
class ScopedReading final {
public:
    explicit ScopedReading(LineLabelReading reading) : before_(set_line_label_reading(std::move(reading))) {}
    ~ScopedReading() { set_line_label_reading(std::move(before_)); }
    ScopedReading(const ScopedReading&) = delete;
    ScopedReading& operator=(const ScopedReading&) = delete;

private:
    LineLabelReading before_;
};

// Windows' reader reads a static text's name only: there the name is the current text, the
// code as single characters. Elsewhere the name stays fixed and the value carries the text.
TEST_F(Accessibility, WhereOnlyNamesAreReadTheNameIsTheText) {
    start_app();
    app->code_var.set("XY7");
    app->status_var.set("대기 중");
    const struct {
        bool name_is_text;
        const char* line;
        QString name;
    } cases[] = {
        {true, "codeLabel", "X Y 7"},
        {true, "statusLine", "대기 중"},
        {false, "codeLabel", "접속 코드"},
        {false, "statusLine", "상태"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ScopedReading reading({c.name_is_text, {}});
        EXPECT_EQ(spoken(widget(c.line)).name, c.name);
    }
    // Windows' reading, an empty line: the fixed name, never a nameless text.
    const ScopedReading reading({true, {}});
    app->status_var.set("");
    EXPECT_EQ(spoken(widget("statusLine")).name, "상태");
#ifndef _WIN32
    EXPECT_FALSE(platform_line_label_reading().name_is_text);
    EXPECT_FALSE(platform_line_label_reading().announce);
#endif
}

// Each change is announced to the platform's announcer with the window and the spoken text,
// and Qt's own accessibility events still go out.
TEST_F(Accessibility, ChangesOfTheLinesAreAnnouncedWhereValueChangesAreNotHeard) {
    if (!set_active(true)) GTEST_SKIP() << "Qt's private platform headers are not installed (qt6-base-private-dev)";
    std::vector<std::pair<QWidget*, QString>> announced;
    const ScopedReading reading(
        {true, [&](QWidget* window, const QString& text) { announced.emplace_back(window, text); }});
    start_app();
    events().clear();
    announced.clear();
    app->status_var.set("대기 중");
    app->code_var.set("XY7");
    app->status_var.set("대기 중");  // no change, nothing said
    const std::vector<std::pair<QWidget*, QString>> expected = {{root.data(), "대기 중"}, {root.data(), "X Y 7"}};
    EXPECT_EQ(announced, expected);
    EXPECT_EQ(value_changes(widget("statusLine")), std::vector<QString>{"대기 중"});
}

}  // namespace
}  // namespace vantrel::test
