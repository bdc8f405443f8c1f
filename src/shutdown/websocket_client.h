// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "shutdown/tcp_connection.h"
#include "shutdown/websocket_frames.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

namespace vantrel::websocket {

// How a connection ended, once it has. Made by the named constructor of its kind.
struct Ending {
    enum class Kind {
        not_listening,      // nothing accepted the TCP connection
        handshake_refused,  // the server answered, but not with a WebSocket
        closed,             // a close frame came, or this side closed over a fault in what came
        network,            // the TCP connection failed or broke without a close frame
    };
    using Fault = TcpConnection::Fault;

    static Ending not_listening(QString detail) {
        return {Kind::not_listening, 0, false, Fault::refused, std::move(detail)};
    }
    static Ending handshake_refused(QString why) {
        return {Kind::handshake_refused, 0, false, Fault::other, std::move(why)};
    }
    // The peer's close frame, answered with the same code.
    static Ending closed_by_peer(quint16 code) { return {Kind::closed, code, false, Fault::other, {}}; }
    // This side's close over what came.
    static Ending closed_by_this_side(quint16 code) { return {Kind::closed, code, true, Fault::other, {}}; }
    static Ending network(Fault fault, QString detail) {
        return {Kind::network, 0, false, fault, std::move(detail)};
    }

    Kind kind = Kind::network;
    quint16 close_code = 0;  // closed: the peer's code, or the one this side closed with
    bool closed_by_us = false;
    Fault socket_error = Fault::other;
    QString detail;  // the socket's or the handshake's words for it
};

// A WebSocket client (ws:// only) on the thread it was made on. It emits `ended` exactly once,
// and nothing after it; close() ends it without a signal.
class Client final : public QObject {
    Q_OBJECT
public:
    explicit Client(qsizetype max_message_bytes, QObject* parent = nullptr);

    void open(const QUrl& url);
    void send_text(const QString& text);
    // A close frame with `code` if the connection is open, then the connection is let go;
    // one still being made is given up.
    void close(quint16 code = kCloseNormal);

    // Whether the opening request reached the socket (a TCP connection was made).
    bool handshake_sent() const { return handshake_sent_; }
    bool is_open() const { return state_ == State::open; }

signals:
    void opened();
    void text_received(const QString& text);
    void binary_received();
    void ended(const vantrel::websocket::Ending& ending);

private:
    enum class State { idle, connecting, handshaking, open, done };

    void on_connected();
    void on_received();
    void on_failed();
    void read_handshake(const QByteArray& bytes);
    void read_frames(const QByteArray& bytes);
    // Closes (answering a close with its code) and tells the owner, once.
    void end(Ending ending);

    TcpConnection socket_;
    FrameReader reader_;
    State state_ = State::idle;
    QUrl url_;
    QByteArray key_;
    QByteArray head_;
    bool handshake_sent_ = false;
};

}  // namespace vantrel::websocket
