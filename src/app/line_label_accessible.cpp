// SPDX-License-Identifier: Apache-2.0
#include "app/line_label_accessible.h"

#include "app/line_label.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QWidget>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <oleauto.h>
#endif

#include <optional>
#include <utility>

namespace vantrel {
namespace {

QAccessibleInterface* line_label_accessible(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String(LineLabel::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new LineLabelAccessible(static_cast<LineLabel*>(object));
    return nullptr;
}

std::optional<LineLabelReading>& current_reading() {
    static std::optional<LineLabelReading> reading;
    return reading;
}

const LineLabelReading& reading() {
    auto& current = current_reading();
    if (!current) current = platform_line_label_reading();
    return *current;
}

QAccessible::UpdateHandler previous_handler = nullptr;

void announce_line_changes(QAccessibleEvent* event) {
    // A handler behind this one that passes events back to its own predecessor (this one)
    // brings the event here again: then only the platform's bridge is left.
    static bool passing_on = false;
    if (passing_on) {
        QAccessible::installUpdateHandler(nullptr);
        QAccessible::updateAccessibility(event);
        QAccessible::installUpdateHandler(&announce_line_changes);
        return;
    }
    if (event->type() == QAccessible::ValueChanged && reading().announce) {
        if (auto* label = qobject_cast<LineLabel*>(event->object())) {
            reading().announce(label->window(),
                               static_cast<QAccessibleValueChangeEvent*>(event)->value().toString());
        }
    }
    // On to what would have had the event: the handler before this one, or else Qt's
    // platform bridge, which Qt calls only while no handler is installed.
    if (previous_handler) {
        passing_on = true;
        previous_handler(event);
        passing_on = false;
        return;
    }
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&announce_line_changes);
}

#ifdef _WIN32
// UI Automation, loaded when first needed: UiaRaiseNotificationEvent exists from
// Windows 10 1709 on, and the program starts without it.
void uia_announce(QWidget* window, const QString& text) {
    using ClientsAreListening = BOOL(WINAPI*)();
    using HostProviderFromHwnd = HRESULT(WINAPI*)(HWND, IUnknown**);
    using RaiseNotificationEvent = HRESULT(WINAPI*)(IUnknown*, int, int, BSTR, BSTR);
    static const HMODULE uia = LoadLibraryW(L"uiautomationcore.dll");
    if (!uia || !window || !window->internalWinId()) return;
    const auto listening = reinterpret_cast<ClientsAreListening>(
        reinterpret_cast<void*>(GetProcAddress(uia, "UiaClientsAreListening")));
    const auto host_provider = reinterpret_cast<HostProviderFromHwnd>(
        reinterpret_cast<void*>(GetProcAddress(uia, "UiaHostProviderFromHwnd")));
    const auto raise = reinterpret_cast<RaiseNotificationEvent>(
        reinterpret_cast<void*>(GetProcAddress(uia, "UiaRaiseNotificationEvent")));
    if (!listening || !host_provider || !raise || !listening()) return;

    IUnknown* provider = nullptr;
    if (FAILED(host_provider(reinterpret_cast<HWND>(window->internalWinId()), &provider)) || !provider)
        return;
    constexpr int kNotificationKindOther = 4;
    // A newer text replaces one not yet spoken: a status read late is a wrong status.
    constexpr int kNotificationProcessingMostRecent = 3;
    BSTR display = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.utf16()),
                                     static_cast<UINT>(text.size()));
    BSTR activity = SysAllocString(L"vantrel.line");
    if (display && activity) {
        raise(provider, kNotificationKindOther, kNotificationProcessingMostRecent, display, activity);
    }
    SysFreeString(display);
    SysFreeString(activity);
    provider->Release();
}
#endif

}  // namespace

LineLabelAccessible::LineLabelAccessible(LineLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

QString LineLabelAccessible::text(QAccessible::Text t) const {
    const auto* label = static_cast<const LineLabel*>(widget());
    const QString fixed_name = label->accessibleName().isEmpty() ? label->full_text() : label->accessibleName();
    switch (t) {
        case QAccessible::Name:
            if (reading().name_is_text && !label->spoken_text().isEmpty()) return label->spoken_text();
            return fixed_name;
        case QAccessible::Value:
            return label->spoken_text();
        case QAccessible::Description:
            return label->full_text();
        default:
            return QAccessibleWidget::text(t);
    }
}

LineLabelReading platform_line_label_reading() {
    LineLabelReading reading;
#ifdef _WIN32
    if (QGuiApplication::platformName() == QLatin1String("windows")) {
        reading.name_is_text = true;
        reading.announce = &uia_announce;
    }
#endif
    return reading;
}

LineLabelReading set_line_label_reading(LineLabelReading next) {
    LineLabelReading before = reading();
    current_reading() = std::move(next);
    return before;
}

void install_line_label_accessible() {
    static const bool installed = [] {
        QAccessible::installFactory(&line_label_accessible);
        return true;
    }();
    Q_UNUSED(installed);
    // Again at each label: a handler installed since (a test's recorder) goes behind it.
    const QAccessible::UpdateHandler before = QAccessible::installUpdateHandler(&announce_line_changes);
    if (before != &announce_line_changes) previous_handler = before;
}

}  // namespace vantrel
