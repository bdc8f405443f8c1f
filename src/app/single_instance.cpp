// SPDX-License-Identifier: Apache-2.0
#include "app/single_instance.h"
#include "app/single_instance_p.h"

#include <QCryptographicHash>
#include <QDir>

namespace vantrel {

QString instance_name(const QString& user, const QString& home) {
    // Hashed: a user or folder name may hold characters a socket or pipe name cannot, and a
    // socket path has a short limit (108 bytes on Linux).
    const QByteArray key = (user + QChar(u'\n') + QDir::cleanPath(home)).toUtf8();
    return QStringLiteral("vantrel-streamer-") +
           QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24));
}

QString instance_name() {
    // USERNAME on Windows, USER on Linux; the home folder tells users apart where neither is set.
    QString user = qEnvironmentVariable("USERNAME");
    if (user.isEmpty()) user = qEnvironmentVariable("USER");
    return instance_name(instance_user(user), QDir::homePath());
}

SingleInstance::Claim SingleInstance::judge_answer(const QByteArray& answer, bool ended) {
    // Silence until the deadline: our copy, busy with its window (a shutdown being carried
    // out). Anything else, or the connection dropped unanswered, is not our hand-over.
    if (answer == kShownAnswer || (answer.isEmpty() && !ended)) {
        other_answered_ = answer == kShownAnswer;
        return Claim::RunningElsewhere;
    }
    failure_ = kNotOursText;
    return Claim::NotOurs;
}

bool SingleInstance::answer_request(const QByteArray& line) {
    if (line != kRaiseRequest) return false;
    emit raise_requested();
    return true;
}

}  // namespace vantrel
