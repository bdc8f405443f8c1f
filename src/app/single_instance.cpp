#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTimer>

#ifdef _WIN32
#include <QLocalServer>
#include <QLocalSocket>

#include <windows.h>

#include <vector>
#else
#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <functional>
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

const QString kNotOursText =
    QStringLiteral("다른 프로그램이 이 이름으로 답했어 (우리 프로그램의 답이 아님)");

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

#ifdef _WIN32

QString instance_address(const QString& name) { return name; }

namespace {

// Serialises the claim between starts of one user at the same moment. Windows lets a second
// pipe server take a name that is already served, so two starts that both found nobody would
// both run. The system releases the mutex when its process ends, so a crash never leaves it
// held; one not had in time is gone without, which at worst is as if there were none.
class ClaimLock {
public:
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
    Q_DISABLE_COPY_MOVE(ClaimLock)

private:
    HANDLE mutex_ = nullptr;
    bool owned_ = false;
};

// Whether the pipe's server runs as this user. Pipe names are one namespace for the whole
// machine: another account may have made ours first, and its server could answer as ours.
bool served_by_this_user(const QLocalSocket& socket) {
    const auto pipe = reinterpret_cast<HANDLE>(socket.socketDescriptor());
    ULONG server_pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server_pid)) return false;
    const auto user_of = [](HANDLE process, std::vector<unsigned char>& buffer) -> PSID {
        HANDLE token = nullptr;
        if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return nullptr;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        buffer.resize(size);
        const bool read = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
        CloseHandle(token);
        return read ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
    };
    // A process of another account usually cannot be opened at all: not ours either.
    HANDLE server = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid);
    if (!server) return false;
    std::vector<unsigned char> theirs, ours;
    const PSID their_user = user_of(server, theirs);
    CloseHandle(server);
    const PSID our_user = user_of(GetCurrentProcess(), ours);
    return their_user && our_user && EqualSid(their_user, our_user);
}

}  // namespace

// Windows: a named pipe through QLocalServer, open to this user alone.
class SingleInstance::Listener {
public:
    explicit Listener(SingleInstance* owner) : owner_(owner) {
        // The pipe's access list names this user only: another account can neither answer
        // in our place nor send us requests.
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        QObject::connect(&server_, &QLocalServer::newConnection, owner, [this] { on_connection(); });
    }
    bool listen(const QString& name) { return server_.listen(name); }
    bool name_in_use() const { return server_.serverError() == QAbstractSocket::AddressInUseError; }
    QString error_text() const { return server_.errorString(); }
    void close() { server_.close(); }

private:
    void on_connection() {
        while (QLocalSocket* client = server_.nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            // A child of the connection: it goes with it.
            auto* silence = new QTimer(client);
            silence->setSingleShot(true);
            QObject::connect(silence, &QTimer::timeout, client, &QLocalSocket::abort);
            silence->start(kSilentClientMs);
            QObject::connect(client, &QLocalSocket::readyRead, owner_, [this, client] {
                if (!client->canReadLine()) {
                    if (client->bytesAvailable() >= kMaxLineBytes) client->abort();
                    return;
                }
                if (owner_->answer_request(client->readLine(kMaxLineBytes + 1))) client->write(kShownAnswer);
                // Sends what is written first.
                client->disconnectFromServer();
            });
        }
    }

    SingleInstance* owner_;
    QLocalServer server_;
};

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)), listener_(std::make_unique<Listener>(this)) {}

SingleInstance::~SingleInstance() = default;

SingleInstance::Claim SingleInstance::claim() {
    QLocalSocket running;
    bool connected = false;
    {
        const ClaimLock lock(name_);
        running.connectToServer(name_);
        connected = running.waitForConnected(kConnectWaitMs);
        if (!connected) {
            if (listener_->listen(name_)) return Claim::First;
            failure_ = listener_->error_text();
            return Claim::Unguarded;
        }
    }
    if (!served_by_this_user(running)) {
        failure_ = kNotOursText;
        return Claim::NotOurs;
    }
    // Windows lets only the foreground process give the foreground away; this start is it
    // (the streamer just launched it), the running copy is not.
    AllowSetForegroundWindow(ASFW_ANY);
    running.write(kRaiseRequest);
    const QDeadlineTimer deadline(kAnswerWaitMs);
    QByteArray answer;
    bool ended = false;
    while (!answer.contains('\n') && answer.size() < kMaxLineBytes) {
        if (running.bytesAvailable() == 0 && !running.waitForReadyRead(int(deadline.remainingTime()))) {
            ended = running.state() != QLocalSocket::ConnectedState;
            break;
        }
        answer += running.read(kMaxLineBytes);
    }
    return judge_answer(answer, ended);
}

void SingleInstance::close() { listener_->close(); }

#else  // Linux

namespace {

QString folder_of(const QString& name) { return QDir::tempPath() + u'/' + name; }

QString system_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// A descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool socket_address(const QString& path, sockaddr_un* address) {
    const QByteArray bytes = QFile::encodeName(path);
    *address = {};
    address->sun_family = AF_UNIX;
    if (bytes.size() >= static_cast<qsizetype>(sizeof(address->sun_path))) return false;
    std::memcpy(address->sun_path, bytes.constData(), static_cast<size_t>(bytes.size()));
    return true;
}

// The user's own folder for the socket: made with mode 0700, or found so. A folder of that name
// that belongs to another user was put there by them: nothing of it is used.
enum class Folder { ours, not_ours, failed };
Folder prepare_folder(const QString& path, QString* failure) {
    const QByteArray bytes = QFile::encodeName(path);
    if (::mkdir(bytes.constData(), 0700) != 0 && errno != EEXIST) {
        *failure = system_text(errno);
        return Folder::failed;
    }
    struct stat info {};
    if (::lstat(bytes.constData(), &info) != 0) {
        *failure = system_text(errno);
        return Folder::failed;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        *failure = QStringLiteral("다른 사용자의 폴더: ") + path;
        return Folder::not_ours;
    }
    // Ours, but open to others (made by hand, say): closed before a socket goes in.
    if ((info.st_mode & 077) != 0 && ::chmod(bytes.constData(), 0700) != 0) {
        *failure = system_text(errno);
        return Folder::failed;
    }
    return Folder::ours;
}

// Serialises the claim between starts of one user at the same moment: two starts that both
// found a crashed copy's socket must not both take it over. The system releases the lock
// when its process ends, so a crash never leaves it held; a lock not had in time is gone
// without, which at worst is as if there were none.
class ClaimLock {
public:
    explicit ClaimLock(const QString& folder) {
        lock_ = Descriptor(::open(QFile::encodeName(folder + QStringLiteral("/claim")).constData(),
                                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock_) return;
        const QDeadlineTimer deadline(kClaimWaitMs);
        while (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK && !deadline.hasExpired())
            QThread::msleep(5);
    }
    // Closing the descriptor releases the lock.
    Q_DISABLE_COPY_MOVE(ClaimLock)

private:
    Descriptor lock_;
};

// A connection to the copy serving `path`; an empty descriptor when nobody answers there.
Descriptor connect_to_running(const QString& path) {
    sockaddr_un address;
    if (!socket_address(path, &address)) return Descriptor();
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return socket;
    // A full backlog makes connect wait; not beyond this.
    const timeval wait{kConnectWaitMs / 1000, (kConnectWaitMs % 1000) * 1000};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return Descriptor();
    }
    return socket;
}

// One later start's connection, until it is answered or dropped.
class Caller final : public QObject {
public:
    Caller(Descriptor socket, std::function<bool(const QByteArray&)> answer, QObject* parent)
        : QObject(parent), socket_(std::move(socket)), answer_(std::move(answer)),
          notifier_(socket_.get(), QSocketNotifier::Read) {
        connect(&notifier_, &QSocketNotifier::activated, this, &Caller::on_readable);
        silence_.setSingleShot(true);
        connect(&silence_, &QTimer::timeout, this, &Caller::drop);
        silence_.start(kSilentClientMs);
    }

private:
    void on_readable() {
        char buffer[kMaxLineBytes + 1];
        const ssize_t got = ::recv(socket_.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (got <= 0) return drop();
        line_.append(buffer, got);
        const qsizetype end = line_.indexOf('\n');
        if (end < 0) {
            if (line_.size() >= kMaxLineBytes) drop();
            return;
        }
        if (answer_(line_.left(end + 1))) {
            ::send(socket_.get(), kShownAnswer, sizeof(kShownAnswer) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        drop();
    }

    void drop() {
        notifier_.setEnabled(false);
        silence_.stop();
        socket_.reset();
        deleteLater();
    }

    Descriptor socket_;
    std::function<bool(const QByteArray&)> answer_;
    QSocketNotifier notifier_;
    QTimer silence_;
    QByteArray line_;
};

}  // namespace

QString instance_address(const QString& name) { return folder_of(name) + QStringLiteral("/socket"); }

// Linux: a Unix-domain socket in the user's own folder.
class SingleInstance::Listener {
public:
    explicit Listener(SingleInstance* owner) : owner_(owner) {}
    ~Listener() { close(); }
    Q_DISABLE_COPY_MOVE(Listener)

    // 0, or the system's error number.
    int listen(const QString& path) {
        sockaddr_un address;
        if (!socket_address(path, &address)) return ENAMETOOLONG;
        Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket) return errno;
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return errno;
        if (::listen(socket.get(), 16) != 0) {
            const int error = errno;
            ::unlink(address.sun_path);
            return error;
        }
        path_ = path;
        socket_ = std::move(socket);
        notifier_ = std::make_unique<QSocketNotifier>(socket_.get(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, owner_, [this] { on_connection(); });
        return 0;
    }

    void close() {
        if (!socket_) return;
        notifier_.reset();
        socket_.reset();
        ::unlink(QFile::encodeName(path_).constData());
    }

private:
    void on_connection() {
        for (;;) {
            Descriptor caller(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!caller) return;
            new Caller(std::move(caller), [this](const QByteArray& line) { return owner_->answer_request(line); },
                       owner_);
        }
    }

    SingleInstance* owner_;
    QString path_;
    Descriptor socket_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)), listener_(std::make_unique<Listener>(this)) {}

SingleInstance::~SingleInstance() = default;

SingleInstance::Claim SingleInstance::claim() {
    const QString folder = folder_of(name_);
    switch (prepare_folder(folder, &failure_)) {
    case Folder::ours:
        break;
    case Folder::not_ours:
        return Claim::NotOurs;
    case Folder::failed:
        return Claim::Unguarded;
    }
    const QString path = instance_address(name_);
    Descriptor running;
    {
        const ClaimLock lock(folder);
        for (int round = 0; round < 2; ++round) {
            running = connect_to_running(path);
            if (running) break;
            const int error = listener_->listen(path);
            if (error == 0) return Claim::First;
            failure_ = system_text(error);
            if (error != EADDRINUSE) return Claim::Unguarded;
            // The name is in use and nobody answers on it: a socket file left by a copy that
            // ended without closing it (a crash). Taken over; with the lock held, no other
            // start comes between the check above and this.
            ::unlink(QFile::encodeName(path).constData());
        }
    }
    if (!running) return Claim::Unguarded;

    // Only this user reaches into the folder; a socket bound there by anyone else (root) is not
    // ours all the same.
    ucred peer{};
    socklen_t peer_size = sizeof(peer);
    if (::getsockopt(running.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::geteuid()) {
        failure_ = kNotOursText;
        return Claim::NotOurs;
    }
    ::send(running.get(), kRaiseRequest, sizeof(kRaiseRequest) - 1, MSG_NOSIGNAL);
    const QDeadlineTimer deadline(kAnswerWaitMs);
    QByteArray answer;
    bool ended = false;
    while (!answer.contains('\n') && answer.size() < kMaxLineBytes) {
        pollfd entry{running.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[kMaxLineBytes];
        const ssize_t got = ::recv(running.get(), buffer, sizeof(buffer), 0);
        if (got <= 0) {
            ended = true;
            break;
        }
        answer.append(buffer, got);
    }
    return judge_answer(answer, ended);
}

void SingleInstance::close() { listener_->close(); }

#endif

}  // namespace vantrel
