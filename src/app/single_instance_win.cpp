// SPDX-License-Identifier: Apache-2.0
// The one-copy check's Windows half: a named pipe. What both platforms share is in
// single_instance.cpp.
#include "app/single_instance.h"
#include "app/single_instance_p.h"

#include <QDeadlineTimer>
#include <QTimer>
#include <QWinEventNotifier>

#include <windows.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vantrel {

QString instance_user(const QString& user_name) {
    // The same user on the console and in a remote desktop session runs one copy in each.
    DWORD session = 0;
    if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
        return user_name + QStringLiteral("\nsession %1").arg(session);
    }
    return user_name;
}

QString instance_address(const QString& name) { return QStringLiteral("\\\\.\\pipe\\") + name; }

namespace {

// The system's readable text for an error number of GetLastError().
QString system_text(DWORD error) { return qt_error_string(int(error)); }

// A handle closed when it goes; the failure value of either kind of function is held as none.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
};

Handle new_event() { return Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// The account a process runs as; `buffer` holds it.
PSID user_of(HANDLE process, std::vector<unsigned char>& buffer) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    const bool read = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    return read ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

// The pipe's security: its access list names this user alone, so another account can neither
// answer in our place nor send us requests. Full access, as making further instances of the
// pipe needs it.
class UserOnly {
public:
    UserOnly() {
        const PSID user = user_of(GetCurrentProcess(), user_);
        if (!user) {
            fail();
            return;
        }
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user));
        const auto acl = reinterpret_cast<PACL>(acl_.data());
        if (!InitializeAcl(acl, DWORD(acl_.size()), ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorOwner(&descriptor_, user, FALSE)) {
            fail();
            return;
        }
        attributes_ = {sizeof(attributes_), &descriptor_, FALSE};
    }
    Q_DISABLE_COPY_MOVE(UserOnly)

    // Null when it could not be made (error()): the system's default would let others read.
    SECURITY_ATTRIBUTES* attributes() { return error_ ? nullptr : &attributes_; }
    DWORD error() const { return error_; }

private:
    void fail() {
        const DWORD error = GetLastError();
        error_ = error ? error : DWORD(ERROR_INVALID_SECURITY_DESCR);
    }

    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    DWORD error_ = 0;
};

// Serialises the claim between starts of one user at the same moment: two starts that both
// found nobody must not both try to make the pipe (the later one would find it taken and run
// all the same). The system releases the mutex when its process ends, so a crash never
// leaves it held; one not had in time is gone without, which at worst is as if there were
// none.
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

// What a later start finds at the pipe's name.
enum class Found {
    answering,  // a free instance: connected
    nobody,     // no such pipe
    busy,       // every instance stayed taken for kConnectWaitMs
    refused,    // its access list leaves us out: another account's
    failed,     // anything else (a name the system refuses, say)
};

Found connect_to_running(const std::wstring& path, Handle* pipe, DWORD* error) {
    const QDeadlineTimer deadline(kConnectWaitMs);
    for (;;) {
        // Identification only: a server that is not ours cannot act as this user with it.
        *pipe = Handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (*pipe) return Found::answering;
        *error = GetLastError();
        switch (*error) {
        case ERROR_PIPE_BUSY:
            break;
        case ERROR_FILE_NOT_FOUND:
            return Found::nobody;
        case ERROR_ACCESS_DENIED:
            return Found::refused;
        default:
            return Found::failed;
        }
        const qint64 left = deadline.remainingTime();
        if (left <= 0) return Found::busy;
        // Back when an instance is free or the pipe has gone: either way the next round says.
        if (!WaitNamedPipeW(path.c_str(), DWORD(left)) && GetLastError() == ERROR_SEM_TIMEOUT) return Found::busy;
    }
}

// Whether the pipe's server runs as this user. Pipe names are one namespace for the whole
// machine: another account may have made ours first, and its server could answer as ours.
bool served_by_this_user(HANDLE pipe) {
    ULONG server_pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server_pid)) return false;
    // A process of another account usually cannot be opened at all: not ours either.
    HANDLE server = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid);
    if (!server) return false;
    std::vector<unsigned char> theirs, ours;
    const PSID their_user = user_of(server, theirs);
    CloseHandle(server);
    const PSID our_user = user_of(GetCurrentProcess(), ours);
    return their_user && our_user && EqualSid(their_user, our_user);
}

// One read or write on an overlapped handle, waited for until `deadline`.
enum class Transfer { done, ended, late };
Transfer transfer(HANDLE pipe, HANDLE event, bool write, void* data, DWORD size, const QDeadlineTimer& deadline,
                  DWORD* moved) {
    OVERLAPPED io{};
    io.hEvent = event;
    *moved = 0;
    const BOOL started = write ? WriteFile(pipe, data, size, nullptr, &io) : ReadFile(pipe, data, size, nullptr, &io);
    if (!started && GetLastError() != ERROR_IO_PENDING) return Transfer::ended;
    if (WaitForSingleObject(event, DWORD(std::max<qint64>(deadline.remainingTime(), 0))) == WAIT_OBJECT_0) {
        return GetOverlappedResult(pipe, &io, moved, FALSE) ? Transfer::done : Transfer::ended;
    }
    // Over before `io` goes; it may have finished meanwhile.
    CancelIoEx(pipe, &io);
    return GetOverlappedResult(pipe, &io, moved, TRUE) ? Transfer::done : Transfer::late;
}

// The pipe's buffers: a request and its answer are a few bytes.
constexpr DWORD kPipeBufferBytes = 512;
// Instances of the pipe that wait for callers at once. This copy's thread may be held for a
// while (a shutdown being carried out): later starts meanwhile each find one and wait there
// for the answer, where finding the pipe busy would have them run as a copy of their own.
constexpr size_t kWaitingInstances = 8;

// One later start's connection, until it is answered or dropped: read and written
// overlapped, the event watched by the event loop.
class Caller final : public QObject {
public:
    Caller(Handle pipe, std::function<bool(const QByteArray&)> answer, QObject* parent)
        : QObject(parent), pipe_(std::move(pipe)), answer_(std::move(answer)), event_(new_event()) {
        silence_.setSingleShot(true);
        connect(&silence_, &QTimer::timeout, this, &Caller::drop);
        silence_.start(kSilentClientMs);
        if (!event_) {
            drop();
            return;
        }
        notifier_ = std::make_unique<QWinEventNotifier>(event_.get());
        connect(notifier_.get(), &QWinEventNotifier::activated, this, &Caller::on_done);
        read();
    }
    ~Caller() override {
        notifier_.reset();
        end();
    }
    Q_DISABLE_COPY_MOVE(Caller)

private:
    void read() {
        start_io();
        if (!ReadFile(pipe_.get(), buffer_, sizeof(buffer_), nullptr, &io_) && GetLastError() != ERROR_IO_PENDING) {
            pending_ = false;
            drop();
        }
    }

    void on_done() {
        DWORD got = 0;
        if (!GetOverlappedResult(pipe_.get(), &io_, &got, FALSE)) {
            if (GetLastError() == ERROR_IO_INCOMPLETE) return;
            pending_ = false;
            return drop();
        }
        pending_ = false;
        // The answer went out: closed, not disconnected, so that the caller still reads it
        // (disconnecting discards what it has not read, and a flush would wait on the caller).
        if (answered_) return drop();
        line_.append(buffer_, got);
        const qsizetype end = line_.indexOf('\n');
        if (end < 0) {
            if (line_.size() >= kMaxLineBytes) return drop();
            return read();
        }
        silence_.stop();
        if (!answer_(line_.left(end + 1))) return drop();
        answered_ = true;
        start_io();
        if (!WriteFile(pipe_.get(), kShownAnswer, sizeof(kShownAnswer) - 1, nullptr, &io_) &&
            GetLastError() != ERROR_IO_PENDING) {
            pending_ = false;
            drop();
        }
    }

    void start_io() {
        io_ = {};
        io_.hEvent = event_.get();
        pending_ = true;
    }

    void drop() {
        if (dropped_) return;
        dropped_ = true;
        silence_.stop();
        if (notifier_) notifier_->setEnabled(false);
        end();
        deleteLater();
    }

    // What the system still does with our buffer is over before the pipe goes.
    void end() {
        if (pending_) {
            DWORD unused = 0;
            CancelIoEx(pipe_.get(), &io_);
            GetOverlappedResult(pipe_.get(), &io_, &unused, TRUE);
            pending_ = false;
        }
        pipe_.reset();
    }

    Handle pipe_;
    std::function<bool(const QByteArray&)> answer_;
    Handle event_;
    std::unique_ptr<QWinEventNotifier> notifier_;
    QTimer silence_;
    OVERLAPPED io_{};
    bool pending_ = false;
    char buffer_[kMaxLineBytes + 1];
    QByteArray line_;
    bool answered_ = false;
    bool dropped_ = false;
};

}  // namespace

// Windows: a named pipe of the system's own. A few instances of it wait for callers; each
// one that connects goes to a Caller, and a new instance waits in its place.
class SingleInstance::Listener {
public:
    explicit Listener(SingleInstance* owner) : owner_(owner) {}
    ~Listener() { close(); }
    Q_DISABLE_COPY_MOVE(Listener)

    // 0, or the system's error number.
    DWORD listen(const std::wstring& path) {
        if (!security_.attributes()) return security_.error();
        path_ = path;
        for (Waiting& waiting : waiting_) {
            waiting.event = new_event();
            const DWORD error = waiting.event ? await_caller(waiting, &waiting == &waiting_.front()) : GetLastError();
            if (error != 0) {
                close();
                return error;
            }
            waiting.notifier = std::make_unique<QWinEventNotifier>(waiting.event.get());
            QObject::connect(waiting.notifier.get(), &QWinEventNotifier::activated, owner_,
                             [this, &waiting] { on_connected(waiting); });
        }
        return 0;
    }

    // Callers being answered are answered still; nobody new is.
    void close() {
        for (Waiting& waiting : waiting_) {
            waiting.notifier.reset();
            if (waiting.connecting) {
                DWORD unused = 0;
                CancelIoEx(waiting.pipe.get(), &waiting.connect);
                GetOverlappedResult(waiting.pipe.get(), &waiting.connect, &unused, TRUE);
                waiting.connecting = false;
            }
            waiting.pipe.reset();
            waiting.event.reset();
        }
    }

private:
    // An instance of the pipe that waits for a caller, and the event its connect sets.
    struct Waiting {
        Handle pipe;
        Handle event;
        OVERLAPPED connect{};
        bool connecting = false;  // the system still uses `connect`
        bool arrived = false;     // a caller came before the wait began
        std::unique_ptr<QWinEventNotifier> notifier;
    };

    // The first instance only if the name is nobody's: Windows would otherwise add it to
    // whatever serves the name.
    DWORD await_caller(Waiting& waiting, bool first) {
        waiting.pipe = Handle(CreateNamedPipeW(
            path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
            kPipeBufferBytes, kPipeBufferBytes, 0, security_.attributes()));
        if (!waiting.pipe) return GetLastError();
        waiting.connect = {};
        waiting.connect.hEvent = waiting.event.get();
        waiting.connecting = false;
        waiting.arrived = false;
        if (ConnectNamedPipe(waiting.pipe.get(), &waiting.connect)) {
            waiting.arrived = true;
        } else {
            switch (const DWORD error = GetLastError()) {
            case ERROR_IO_PENDING:
                waiting.connecting = true;
                return 0;
            // A caller came between making the instance and waiting on it (and, for
            // ERROR_NO_DATA, went again: its Caller finds that at once).
            case ERROR_PIPE_CONNECTED:
            case ERROR_NO_DATA:
                waiting.arrived = true;
                break;
            default:
                waiting.pipe.reset();
                return error;
            }
        }
        // No completion sets the event for this one.
        SetEvent(waiting.event.get());
        return 0;
    }

    void on_connected(Waiting& waiting) {
        if (waiting.connecting) {
            DWORD unused = 0;
            if (!GetOverlappedResult(waiting.pipe.get(), &waiting.connect, &unused, FALSE) &&
                GetLastError() == ERROR_IO_INCOMPLETE) {
                return;
            }
            // Connected, or the instance failed: either way the wait is over.
            waiting.connecting = false;
        }
        Handle caller = std::move(waiting.pipe);
        // Without a new instance here there are fewer left; the system's reason would go
        // nowhere a streamer sees.
        if (await_caller(waiting, false) != 0) {
            ResetEvent(waiting.event.get());
            waiting.notifier->setEnabled(false);
        }
        new Caller(std::move(caller), [owner = owner_](const QByteArray& line) { return owner->answer_request(line); },
                   owner_);
    }

    SingleInstance* owner_;
    UserOnly security_;
    std::wstring path_;
    std::array<Waiting, kWaitingInstances> waiting_;
};

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)), listener_(std::make_unique<Listener>(this)) {}

SingleInstance::~SingleInstance() = default;

SingleInstance::Claim SingleInstance::claim() {
    const std::wstring path = instance_address(name_).toStdWString();
    Handle running;
    {
        const ClaimLock lock(name_);
        DWORD error = 0;
        switch (connect_to_running(path, &running, &error)) {
        case Found::answering:
            break;
        case Found::refused:
            failure_ = system_text(error);
            return Claim::NotOurs;
        case Found::busy:
            // Served, but by nobody who takes a call: not ours to join.
            failure_ = system_text(error);
            return Claim::Unguarded;
        case Found::nobody:
        case Found::failed:
            error = listener_->listen(path);
            if (error == 0) return Claim::First;
            failure_ = system_text(error);
            // The first instance could not be had: someone made the name meanwhile, which
            // with the lock held is not a start of ours.
            if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) return Claim::NotOurs;
            return Claim::Unguarded;
        }
    }
    if (!served_by_this_user(running.get())) {
        failure_ = kNotOursText;
        return Claim::NotOurs;
    }
    // Windows lets only the foreground process give the foreground away; this start is it
    // (the streamer just launched it), the running copy is not.
    AllowSetForegroundWindow(ASFW_ANY);
    const QDeadlineTimer deadline(kAnswerWaitMs);
    QByteArray answer;
    bool ended = false;
    // Without an event nothing can be waited for: as a copy that does not answer in time.
    const Handle event = new_event();
    if (!event) return judge_answer(answer, ended);
    QByteArray request(kRaiseRequest);
    DWORD moved = 0;
    switch (transfer(running.get(), event.get(), true, request.data(), DWORD(request.size()), deadline, &moved)) {
    case Transfer::done:
        break;
    case Transfer::ended:
        return judge_answer(answer, true);
    case Transfer::late:
        return judge_answer(answer, false);
    }
    while (!answer.contains('\n') && answer.size() < kMaxLineBytes) {
        char buffer[kMaxLineBytes];
        const Transfer got = transfer(running.get(), event.get(), false, buffer, sizeof(buffer), deadline, &moved);
        if (got == Transfer::late) break;
        if (got == Transfer::ended) {
            ended = true;
            break;
        }
        answer.append(buffer, moved);
    }
    return judge_answer(answer, ended);
}

void SingleInstance::close() { listener_->close(); }

}  // namespace vantrel
