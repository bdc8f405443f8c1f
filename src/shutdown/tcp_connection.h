// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace vantrel {

// Whether `host` (a URL's host, an IPv6 literal without its brackets) names this computer:
// "localhost" or an address in 127.0.0.0/8 or ::1 (an IPv4-mapped 127.x.y.z included).
bool is_loopback_host(const QString& host);

// A TCP connection on the platform's own sockets, driven by the event loop of the thread it
// was made on. The OBS connection, made at most once a session, is its only user: Qt's
// network module, with the libraries it brings (Kerberos, libproxy, the resolver), would
// otherwise be loaded at every start for it.
//
// No proxy is asked: the peer is on this computer. Only loopback addresses are connected to,
// whatever the name resolves to (a hosts file or a resolver may say otherwise for
// "localhost"): what is sent, the OBS password's challenge answer among it, stays here.
class TcpConnection final : public QObject {
    Q_OBJECT
public:
    enum class Fault {
        refused,         // nothing accepted the connection
        host_not_found,  // the name did not resolve
        remote_closed,   // the peer ended the connection
        other,           // anything else; detail() has the system's words
    };

    explicit TcpConnection(QObject* parent = nullptr);
    ~TcpConnection() override;
    Q_DISABLE_COPY_MOVE(TcpConnection)

    // Turns a host name into numeric addresses (IPv4 or IPv6 text), in place of the system's
    // resolver: what a hosts file or a name server would answer for it.
    using Resolver = std::function<QStringList(const QString& host)>;
    void set_resolver(Resolver resolver) { resolver_ = std::move(resolver); }

    // Starts connecting; `connected` or `failed` follows from the event loop. Each loopback
    // address of the name is tried in turn while the earlier ones refuse; a name with none
    // fails (Fault::other).
    void connect_to(const QString& host, quint16 port);
    // Queued and sent as the socket takes it. Nothing before connected.
    void write(QByteArrayView bytes);
    // What has arrived and not yet been taken.
    QByteArray take_received();
    // Sends what is still queued (briefly waiting for a full socket, on loopback never long),
    // then closes; what the peer still sends is read briefly and to a bound. No signal follows.
    void close();
    bool is_connected() const { return state_ == State::connected; }

    Fault fault() const { return fault_; }
    // The system's description of the last fault.
    QString detail() const { return detail_; }

signals:
    void connected();
    // New bytes for take_received().
    void received();
    // The connection failed or broke (fault(), detail()); nothing follows.
    void failed();

private:
    enum class State { idle, connecting, connected, closed };
    struct Addresses;

    void try_next_address();
    void on_writable();
    void on_readable();
    void flush_queue();
    void fail(Fault fault, QString detail);
    void drop_socket();
    void stop_connect_poll();
    void fail_later(Fault fault, QString detail);

    Resolver resolver_;
    State state_ = State::idle;
    qintptr socket_ = -1;
    std::unique_ptr<Addresses> addresses_;
    QSocketNotifier* read_notifier_ = nullptr;
    QSocketNotifier* write_notifier_ = nullptr;
    QTimer* connect_poll_ = nullptr;  // Windows, while connecting
    QByteArray outgoing_;
    QByteArray incoming_;
    Fault fault_ = Fault::other;
    QString detail_;
};

}  // namespace vantrel
