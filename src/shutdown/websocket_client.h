#pragma once

#include "shutdown/websocket_frames.h"

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QUrl>

#include <optional>

namespace vantrel::websocket {

// How a connection ended, once it has.
struct Ending {
    enum class Kind {
        not_listening,      // nothing accepted the TCP connection
        handshake_refused,  // the server answered, but not with a WebSocket
        closed,             // a close frame came, or this side closed over a fault in what came
        network,            // the TCP connection failed or broke without a close frame
    };
    Kind kind = Kind::network;
    quint16 close_code = 0;  // closed: the peer's code, or the one this side closed with
    bool closed_by_us = false;
    QAbstractSocket::SocketError socket_error = QAbstractSocket::UnknownSocketError;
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
    void on_ready_read();
    void on_socket_error(QAbstractSocket::SocketError error);
    void on_disconnected();
    void read_handshake();
    void read_frames();
    void end(Ending ending);
    void end_with_close(quint16 code, Ending ending);

    QTcpSocket socket_;
    FrameReader reader_;
    State state_ = State::idle;
    QUrl url_;
    QByteArray key_;
    QByteArray head_;
    bool handshake_sent_ = false;
};

}  // namespace vantrel::websocket
