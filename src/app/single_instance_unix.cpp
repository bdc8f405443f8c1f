// SPDX-License-Identifier: Apache-2.0
// The one-copy check's Linux half: a Unix-domain socket. What both platforms share is in
// single_instance.cpp.
#include "app/single_instance.h"
#include "app/single_instance_p.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

namespace vantrel {

// On Linux the user name alone: one copy per user, across sign-in sessions.
QString instance_user(const QString& user_name) { return user_name; }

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

// A call to the copy serving `path`: the connection, or the system's reason there is none.
struct Call {
    Descriptor socket;
    int error = 0;
};

Call call_running(const QString& path) {
    sockaddr_un address;
    if (!socket_address(path, &address)) return {Descriptor(), ENAMETOOLONG};
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return {Descriptor(), errno};
    // A full backlog makes connect wait; not beyond this, signals that cut it short included.
    const QDeadlineTimer deadline(kConnectWaitMs);
    for (;;) {
        const qint64 left_ms = std::max<qint64>(1, deadline.remainingTime());
        const timeval wait{static_cast<time_t>(left_ms / 1000), static_cast<suseconds_t>((left_ms % 1000) * 1000)};
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return {std::move(socket), 0};
        }
        const int error = errno;
        if (error != EINTR || deadline.hasExpired()) return {Descriptor(), error};
    }
}

// Whether a failed call means that nobody holds the name: no socket file, or one that nobody
// listens on (left by a copy that crashed). Anything else (a full backlog, a wait cut short, no
// right to it) may well be a running copy, and the name is not taken from it.
bool nobody_there(int error) { return error == ENOENT || error == ECONNREFUSED; }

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
        // Which file is ours: the name may be taken from under this copy and given to another.
        struct stat info {};
        if (::lstat(address.sun_path, &info) != 0) {
            const int error = errno;
            ::unlink(address.sun_path);
            return error;
        }
        file_ = {info.st_dev, info.st_ino};
        path_ = path;
        socket_ = std::move(socket);
        notifier_ = std::make_unique<QSocketNotifier>(socket_.get(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, owner_, [this] { on_connection(); });
        return 0;
    }

    void close() {
        if (!socket_) return;
        notifier_.reset();
        // Only the file this copy made: one that a later copy has put in its place is that
        // copy's. Compared while this socket still holds its file, whose inode number cannot
        // have gone to another file meanwhile.
        const QByteArray path = QFile::encodeName(path_);
        struct stat info {};
        if (::lstat(path.constData(), &info) == 0 && info.st_dev == file_.first && info.st_ino == file_.second) {
            ::unlink(path.constData());
        }
        socket_.reset();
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
    std::pair<dev_t, ino_t> file_{};  // the socket file's device and inode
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
            Call call = call_running(path);
            if (call.socket) {
                running = std::move(call.socket);
                break;
            }
            if (call.error == EAGAIN || call.error == EINTR) {
                // A copy holds the name and has not taken the call in time: busy, as while a
                // shutdown is carried out, with its backlog full. It stays the running copy.
                return Claim::RunningElsewhere;
            }
            if (!nobody_there(call.error)) {
                failure_ = system_text(call.error);
                return Claim::Unguarded;
            }
            const int error = listener_->listen(path);
            if (error == 0) return Claim::First;
            failure_ = system_text(error);
            if (error != EADDRINUSE) return Claim::Unguarded;
            // The socket file is there and nobody listens on it: left by a copy that ended
            // without closing it (a crash). Taken over; with the lock held, no other start
            // comes between the check above and this. (A file that appeared since the call
            // found none is called again first.)
            if (call.error == ECONNREFUSED) ::unlink(QFile::encodeName(path).constData());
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

}  // namespace vantrel
