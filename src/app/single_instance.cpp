#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#ifdef _WIN32
#include <windows.h>
#endif

#include <memory>
#include <utility>

namespace vantrel {
namespace {

// What a later start says, and what the running copy answers once its window is up.
constexpr char kRaiseRequest[] = "raise\n";
constexpr char kShownAnswer[] = "shown\n";
// Longer lines are no request of ours: the connection is dropped unread.
constexpr qint64 kMaxLineBytes = 64;
// A later start that connects and says nothing is dropped after this.
constexpr int kSilentClientMs = 2000;
// How long a later start waits for the running copy: connecting is immediate on Linux; a
// busy pipe on Windows waits for a free instance.
constexpr int kConnectWaitMs = 1000;
// The running copy may be holding its window while a shutdown is carried out; after this the
// later start ends all the same, without the answer.
constexpr int kAnswerWaitMs = 3000;
// Two starts at the same moment wait for each other's claim at most this long.
constexpr int kClaimWaitMs = 3000;

// Serialises the claim between starts of one user at the same moment. Windows lets a second
// pipe server take a name that is already served, so two starts that both found nobody would
// both run; and two starts that both found a crashed copy's socket must not both take it over.
// The system releases the lock when its process ends, so a crash never leaves it held; a lock
// not had in time is gone without, which at worst is as if there were none.
class ClaimLock {
public:
#ifdef _WIN32
    // A mutex in the session's own namespace.
    explicit ClaimLock(const QString& name) {
        const std::wstring mutex_name = (QStringLiteral("Local\\") + name + QStringLiteral(".claim")).toStdWString();
        mutex_ = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
        if (!mutex_) return;
        // WAIT_ABANDONED: its last holder ended without releasing it; it is ours now.
        const DWORD waited = WaitForSingleObject(mutex_, kClaimWaitMs);
        owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    ~ClaimLock() {
        if (owned_) ReleaseMutex(mutex_);
        if (mutex_) CloseHandle(mutex_);
    }

private:
    HANDLE mutex_ = nullptr;
    bool owned_ = false;
#else
    // A socket in Linux's abstract namespace: bound by one process at a time, no file, gone
    // with its process.
    explicit ClaimLock(const QString& name) {
        lock_.setSocketOptions(QLocalServer::AbstractNamespaceOption);
        const QDeadlineTimer deadline(kClaimWaitMs);
        while (!lock_.listen(name + QStringLiteral(".claim")) &&
               lock_.serverError() == QAbstractSocket::AddressInUseError && !deadline.hasExpired())
            QThread::msleep(5);
    }

private:
    QLocalServer lock_;
#endif
public:
    Q_DISABLE_COPY_MOVE(ClaimLock)
};

// A connection to the copy serving the name, or nothing when nobody answers there.
std::unique_ptr<QLocalSocket> connect_to_running(const QString& name) {
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(name);
    if (!socket->waitForConnected(kConnectWaitMs)) return nullptr;
    return socket;
}

}  // namespace

QString instance_name(const QString& user, const QString& home) {
    // Hashed: a user or folder name may hold characters a socket or pipe name cannot, and a
    // socket path has a short limit (108 bytes on Linux).
    const QByteArray key = (user + QChar(u'\n') + QDir::cleanPath(home)).toUtf8();
    return QStringLiteral("vantrel-streamer-") +
           QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24));
}

QString instance_user(const QString& user_name) {
#ifdef _WIN32
    // The same user on the console and in a remote desktop session runs one copy in each.
    DWORD session = 0;
    if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
        return user_name + QStringLiteral("\nsession %1").arg(session);
    }
#endif
    return user_name;
}

QString instance_name() {
    // USERNAME on Windows, USER on Linux; the home folder tells users apart where neither is set.
    QString user = qEnvironmentVariable("USERNAME");
    if (user.isEmpty()) user = qEnvironmentVariable("USER");
    return instance_name(instance_user(user), QDir::homePath());
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {
    // No access options: bind() then refuses a name in use. With one, Qt moves its socket
    // into place by renaming and would replace the socket of the copy already running.
    server_.setSocketOptions(QLocalServer::NoOptions);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Claim SingleInstance::claim() {
    std::unique_ptr<QLocalSocket> running;
    {
        const ClaimLock lock(name_);
        for (int round = 0; round < 2; ++round) {
            running = connect_to_running(name_);
            if (running) break;
            if (server_.listen(name_)) return Claim::First;
            if (server_.serverError() != QAbstractSocket::AddressInUseError) break;
            // The name is in use and nobody answers on it: a socket file left by a copy that
            // ended without closing it (a crash). Taken over; with the lock held, no other
            // start comes between the check above and this.
            QLocalServer::removeServer(name_);
        }
    }
    if (running) {
        other_answered_ = hand_over_to(*running);
        return Claim::RunningElsewhere;
    }
    failure_ = server_.errorString();
    return Claim::Unguarded;
}

bool SingleInstance::hand_over_to(QLocalSocket& running) {
#ifdef _WIN32
    // Windows lets only the foreground process give the foreground away; this start is it
    // (the streamer just launched it), the running copy is not.
    AllowSetForegroundWindow(ASFW_ANY);
#endif
    running.write(kRaiseRequest);
    const QDeadlineTimer deadline(kAnswerWaitMs);
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < kMaxLineBytes) {
        if (running.bytesAvailable() == 0 && !running.waitForReadyRead(int(deadline.remainingTime()))) break;
        answer += running.read(kMaxLineBytes);
    }
    return answer == kShownAnswer;
}

void SingleInstance::close() { server_.close(); }

void SingleInstance::on_connection() {
    while (QLocalSocket* client = server_.nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        // A child of the connection: it goes with it.
        auto* silence = new QTimer(client);
        silence->setSingleShot(true);
        connect(silence, &QTimer::timeout, client, &QLocalSocket::abort);
        silence->start(kSilentClientMs);
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            if (!client->canReadLine()) {
                if (client->bytesAvailable() >= kMaxLineBytes) client->abort();
                return;
            }
            const QByteArray line = client->readLine(kMaxLineBytes + 1);
            if (line == kRaiseRequest) {
                emit raise_requested();
                client->write(kShownAnswer);
            }
            // Sends what is written first.
            client->disconnectFromServer();
        });
    }
}

}  // namespace vantrel
