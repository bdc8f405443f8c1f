// SPDX-License-Identifier: Apache-2.0
#include "shutdown/tcp_connection.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstring>
#include <utility>
#include <vector>

namespace vantrel {

namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr Native kNoSocket = INVALID_SOCKET;
int last_error() { return WSAGetLastError(); }
bool would_block(int error) { return error == WSAEWOULDBLOCK; }
bool in_progress(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }
void close_native(Native socket) { closesocket(socket); }
#else
using Native = int;
constexpr Native kNoSocket = -1;
int last_error() { return errno; }
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool in_progress(int error) { return error == EINPROGRESS; }
void close_native(Native socket) { ::close(socket); }
#endif

// Kept one size for both platforms: the handle is a SOCKET (an unsigned pointer-sized value)
// on Windows, an int elsewhere.
Native native(qintptr socket) { return static_cast<Native>(socket); }

TcpConnection::Fault fault_of(int error) {
#ifdef _WIN32
    switch (error) {
    case WSAECONNREFUSED:
        return TcpConnection::Fault::refused;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
        return TcpConnection::Fault::remote_closed;
    default:
        return TcpConnection::Fault::other;
    }
#else
    switch (error) {
    case ECONNREFUSED:
        return TcpConnection::Fault::refused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
        return TcpConnection::Fault::remote_closed;
    default:
        return TcpConnection::Fault::other;
    }
#endif
}

QString describe(int error) { return qt_error_string(error); }

// 0 once the platform's sockets are started; else the error WSAStartup returned, which it does
// not leave for WSAGetLastError.
int sockets_start_error() {
#ifdef _WIN32
    // Counted by the system; never undone, as other parts (libcurl) start it too.
    static const int error = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return error;
#else
    return 0;
#endif
}

// The reader takes at most this many helpings of this size before the event loop runs again;
// the close reads no more than that in all.
constexpr int kReadHelpings = 16;
constexpr int kHelpingBytes = 16 * 1024;
// And the close reads for no longer than this.
constexpr int kCloseReadMs = 50;

// Why a name whose addresses are all elsewhere is not connected to; the first of them follows.
const QString kNotThisComputer = QStringLiteral("이 컴퓨터 밖의 주소라서 연결하지 않았어: ");

// Waits for the socket to take more bytes; false when the time ran out or it failed.
bool wait_writable(Native socket, int timeout_ms) {
#ifdef _WIN32
    WSAPOLLFD entry{socket, POLLWRNORM, 0};
    return WSAPoll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLWRNORM) != 0;
#else
    pollfd entry{socket, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready == 1 && (entry.revents & POLLOUT) != 0;
#endif
}

#ifdef _WIN32
// A refused connection to a port of this computer otherwise takes about 2 s on Windows, whose
// TCP retries the SYN after an RST from loopback; the peer here is always on this computer.
// Windows 10 1709 and later; an older system refuses the request and keeps its retries.
void fail_fast_on_loopback(Native socket) {
    TCP_INITIAL_RTO_PARAMETERS parameters{};
    parameters.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    parameters.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    WSAIoctl(socket, SIO_TCP_INITIAL_RTO, &parameters, sizeof(parameters), nullptr, 0, &returned, nullptr,
             nullptr);
}
#endif

Native open_socket(int family) {
#ifdef _WIN32
    const Native socket = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == kNoSocket) return socket;
    u_long non_blocking = 1;
    ioctlsocket(socket, FIONBIO, &non_blocking);
#else
    const Native socket = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket == kNoSocket) return socket;
#endif
    // Small request and answer messages, each waited for: no coalescing delay.
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    // An IPv4 loopback address in IPv6 form (::ffff:127.0.0.1) is reached, on Windows too,
    // whose IPv6 sockets take IPv6 alone unless told otherwise.
    if (family == AF_INET6) {
        const int off = 0;
        setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off));
    }
    return socket;
}

int send_some(Native socket, const char* data, qsizetype size) {
    const int chunk = static_cast<int>(std::min<qsizetype>(size, 1 << 20));
#ifdef _WIN32
    return ::send(socket, data, chunk, 0);
#else
    // A peer that has gone gives an error, not SIGPIPE.
    return static_cast<int>(::send(socket, data, static_cast<size_t>(chunk), MSG_NOSIGNAL));
#endif
}

bool is_loopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
        static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return std::memcmp(bytes, kLoopback, 16) == 0 ||
               (std::memcmp(bytes, kMappedPrefix, 12) == 0 && bytes[12] == 127);
    }
    return false;
}

QString numeric_text(const sockaddr* address, int length) {
    char text[NI_MAXHOST] = {};
    if (getnameinfo(address, length, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return QString::fromLatin1(text);
}

}  // namespace

bool is_loopback_host(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
    if (sockets_start_error() != 0) return false;
    const QByteArray text = host.toLatin1();
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.constData(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return is_loopback(reinterpret_cast<const sockaddr*>(&v4));
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, text.constData(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return is_loopback(reinterpret_cast<const sockaddr*>(&v6));
    }
    return false;
}

struct TcpConnection::Addresses {
    std::vector<sockaddr_storage> list;
    std::vector<int> lengths;
    size_t next = 0;
    int last_error = 0;
};

TcpConnection::TcpConnection(QObject* parent) : QObject(parent) {}

TcpConnection::~TcpConnection() { drop_socket(); }

void TcpConnection::connect_to(const QString& host, quint16 port) {
    if (state_ != State::idle) return;
    state_ = State::connecting;
    addresses_ = std::make_unique<Addresses>();
    if (const int error = sockets_start_error(); error != 0) {
        addresses_->last_error = error;
        QMetaObject::invokeMethod(this, &TcpConnection::try_next_address, Qt::QueuedConnection);
        return;
    }
    const QStringList names = resolver_ ? resolver_(host) : QStringList{host};
    const QByteArray service = QByteArray::number(port);
    bool resolved = false;
    QString elsewhere;  // the first address found that is not this computer's
    for (const QString& name : names) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_NUMERICSERV | (resolver_ ? AI_NUMERICHOST : 0);
        addrinfo* found = nullptr;
        if (getaddrinfo(name.toUtf8().constData(), service.constData(), &hints, &found) != 0) continue;
        resolved = true;
        for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
            if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
            if (!is_loopback(entry->ai_addr)) {
                if (elsewhere.isEmpty()) elsewhere = numeric_text(entry->ai_addr, static_cast<int>(entry->ai_addrlen));
                continue;
            }
            sockaddr_storage address{};
            std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
            addresses_->list.push_back(address);
            addresses_->lengths.push_back(static_cast<int>(entry->ai_addrlen));
        }
        freeaddrinfo(found);
    }
    // Reported from the event loop, as every other outcome.
    if (!resolved) return fail_later(Fault::host_not_found, QStringLiteral("Host not found"));
    if (addresses_->list.empty()) return fail_later(Fault::other, kNotThisComputer + elsewhere);
    QMetaObject::invokeMethod(this, &TcpConnection::try_next_address, Qt::QueuedConnection);
}

void TcpConnection::fail_later(Fault fault, QString detail) {
    QMetaObject::invokeMethod(
        this, [this, fault, detail = std::move(detail)] { fail(fault, detail); }, Qt::QueuedConnection);
}

void TcpConnection::try_next_address() {
    if (state_ != State::connecting) return;
    Addresses& addresses = *addresses_;
    while (addresses.next < addresses.list.size()) {
        const size_t index = addresses.next++;
        const auto* address = reinterpret_cast<const sockaddr*>(&addresses.list[index]);
        const Native socket = open_socket(address->sa_family);
        if (socket == kNoSocket) {
            addresses.last_error = last_error();
            continue;
        }
#ifdef _WIN32
        if (is_loopback(address)) fail_fast_on_loopback(socket);
#endif
        if (::connect(socket, address, addresses.lengths[index]) != 0) {
            const int error = last_error();
            if (!in_progress(error)) {
                close_native(socket);
                addresses.last_error = error;
                continue;
            }
        }
        // Writable once the connection is made or has failed (also at once when it was made
        // on the spot).
        socket_ = static_cast<qintptr>(socket);
        write_notifier_ = new QSocketNotifier(socket_, QSocketNotifier::Write, this);
        connect(write_notifier_, &QSocketNotifier::activated, this, &TcpConnection::on_writable);
#ifdef _WIN32
        // Windows reports a failed connection as an exception, not as writable, and one refused
        // before the notifier was set up may not be signalled at all (wine posts nothing):
        // select() is asked as well, every 20 ms, until the outcome is known.
        connect_poll_ = new QTimer(this);
        connect_poll_->setInterval(20);
        connect(connect_poll_, &QTimer::timeout, this, [this] {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(native(socket_), &writable);
            FD_SET(native(socket_), &failed);
            timeval now{0, 0};
            if (::select(0, nullptr, &writable, &failed, &now) > 0) on_writable();
        });
        connect_poll_->start();
#endif
        return;
    }
    const int error = addresses.last_error;
    fail(error == 0 ? Fault::host_not_found : fault_of(error),
         error == 0 ? QStringLiteral("Host not found") : describe(error));
}

void TcpConnection::on_writable() {
    if (state_ == State::connected) return flush_queue();
    if (state_ != State::connecting) return;
    int error = 0;
#ifdef _WIN32
    int length = sizeof(error);
#else
    socklen_t length = sizeof(error);
#endif
    getsockopt(native(socket_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
#ifdef _WIN32
    // Windows may signal the outcome before SO_ERROR holds it: connecting again tells
    // (already connected, still under way, or why it failed).
    if (error == 0) {
        const size_t index = addresses_->next - 1;
        const auto* address = reinterpret_cast<const sockaddr*>(&addresses_->list[index]);
        if (::connect(native(socket_), address, addresses_->lengths[index]) != 0) {
            const int again = last_error();
            if (again != WSAEISCONN && again != WSAEWOULDBLOCK && again != WSAEALREADY && again != WSAEINVAL)
                error = again;
        }
    }
#endif
    if (error != 0) {
        // This address failed; the next one may answer.
        drop_socket();
        addresses_->last_error = error;
        return try_next_address();
    }
    sockaddr_storage peer{};
#ifdef _WIN32
    int peer_length = sizeof(peer);
#else
    socklen_t peer_length = sizeof(peer);
#endif
    if (getpeername(native(socket_), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return;  // not yet
    addresses_.reset();
    state_ = State::connected;
    write_notifier_->setEnabled(false);
    stop_connect_poll();
    read_notifier_ = new QSocketNotifier(socket_, QSocketNotifier::Read, this);
    connect(read_notifier_, &QSocketNotifier::activated, this, &TcpConnection::on_readable);
    emit connected();
}

void TcpConnection::write(QByteArrayView bytes) {
    if (state_ != State::connected) return;
    outgoing_.append(bytes);
    flush_queue();
}

void TcpConnection::flush_queue() {
    while (!outgoing_.isEmpty()) {
        const int sent = send_some(native(socket_), outgoing_.constData(), outgoing_.size());
        if (sent < 0) {
            const int error = last_error();
            if (would_block(error)) break;
            return fail(fault_of(error), describe(error));
        }
        outgoing_.remove(0, sent);
    }
    write_notifier_->setEnabled(!outgoing_.isEmpty());
}

void TcpConnection::on_readable() {
    if (state_ != State::connected) return;
    char buffer[kHelpingBytes];
    bool peer_ended = false;
    int error = 0;
    // A peer that never stops sending is read in bounded helpings: the owner sees each one
    // (and may give up on it), and the event loop keeps running its timers in between.
    for (int helpings = 0; helpings < kReadHelpings; ++helpings) {
        const auto got = ::recv(native(socket_), buffer, static_cast<int>(sizeof(buffer)), 0);
        if (got > 0) {
            incoming_.append(buffer, static_cast<qsizetype>(got));
            continue;
        }
        if (got == 0) {
            peer_ended = true;
        } else {
            error = last_error();
            if (would_block(error)) error = 0;
        }
        break;
    }
    QPointer<TcpConnection> alive(this);
    // What came before the end counts first (a close frame, say).
    if (!incoming_.isEmpty()) emit received();
    if (!alive || state_ != State::connected) return;
    if (peer_ended) return fail(Fault::remote_closed, QStringLiteral("The remote host closed the connection"));
    if (error != 0) fail(fault_of(error), describe(error));
}

QByteArray TcpConnection::take_received() { return std::exchange(incoming_, {}); }

void TcpConnection::close() {
    if (state_ == State::connected && !outgoing_.isEmpty()) {
        // Out to the system now: the owner may go right after. A loopback peer takes a few
        // bytes at once; one that stopped reading is not waited for beyond this.
        const QDeadlineTimer deadline(500);
        while (!outgoing_.isEmpty() && !deadline.hasExpired()) {
            if (!wait_writable(native(socket_), static_cast<int>(deadline.remainingTime()))) break;
            const int sent = send_some(native(socket_), outgoing_.constData(), outgoing_.size());
            if (sent < 0 && !would_block(last_error())) break;
            if (sent > 0) outgoing_.remove(0, sent);
        }
    }
    if (state_ == State::connected) {
        // Unread bytes at the close would make it a reset, which can take the last frame sent
        // with it before the peer reads it. A peer that never stops sending is read no more
        // than the reader takes in one go, nor for long: the reset is then its own doing.
        char buffer[kHelpingBytes];
        const QDeadlineTimer deadline(kCloseReadMs);
        for (int helpings = 0; helpings < kReadHelpings && !deadline.hasExpired(); ++helpings) {
            if (::recv(native(socket_), buffer, static_cast<int>(sizeof(buffer)), 0) <= 0) break;
        }
    }
    state_ = State::closed;
    drop_socket();
}

void TcpConnection::fail(Fault fault, QString detail) {
    if (state_ == State::closed) return;
    state_ = State::closed;
    fault_ = fault;
    detail_ = std::move(detail);
    drop_socket();
    emit failed();
}

void TcpConnection::stop_connect_poll() {
    if (!connect_poll_) return;
    // Later: this may run inside the timer's own timeout.
    connect_poll_->stop();
    connect_poll_->deleteLater();
    connect_poll_ = nullptr;
}

void TcpConnection::drop_socket() {
    // The notifiers first: the system must not be watching a socket that is gone.
    delete read_notifier_;
    read_notifier_ = nullptr;
    delete write_notifier_;
    write_notifier_ = nullptr;
    stop_connect_poll();
    if (socket_ != -1) {
        close_native(native(socket_));
        socket_ = -1;
    }
}

}  // namespace vantrel
