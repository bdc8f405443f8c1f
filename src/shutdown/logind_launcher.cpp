// SPDX-License-Identifier: Apache-2.0
#include "shutdown/logind_launcher.h"

#ifndef _WIN32

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QVariant>

#include <chrono>

namespace vantrel {

namespace {

constexpr int kReplyTimeoutMs = 5000;

std::string dbus_error_text(const QDBusError& error, const char* fallback) {
    if (!error.message().isEmpty()) return error.message().toStdString();
    if (!error.name().isEmpty()) return error.name().toStdString();
    return fallback;
}

}  // namespace

void LogindLauncher::schedule(long long delay_sec, const QString& /*comment*/) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        throw LaunchError(dbus_error_text(bus.lastError(), "시스템 D-Bus에 연결할 수 없습니다."));
    }

    // logind wants the moment on CLOCK_REALTIME in microseconds (system_clock on Linux).
    // Clamped again here so that a stray value can neither overflow nor go negative.
    const auto now_usec = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const auto when_usec = static_cast<quint64>(now_usec) +
                           static_cast<quint64>(clamp_shutdown_delay(delay_sec)) * 1000000ULL;

    // A plain method call, not QDBusInterface: that would first introspect the
    // object with the default 25 s timeout.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ScheduleShutdown"));
    call << QStringLiteral("poweroff") << QVariant::fromValue<quint64>(when_usec);

    const QDBusMessage reply = bus.call(call, QDBus::Block, kReplyTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        throw LaunchError(
            dbus_error_text(QDBusError(reply), "logind가 종료 예약에 응답하지 않았습니다."));
    }
}

}  // namespace vantrel

#endif  // !_WIN32
