// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "shutdown/websocket_frames.h"

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace vantrel::test {

// The server end of one WebSocket connection, on the thread of its server.
class WebSocketPeer final : public QObject {
    Q_OBJECT
public:
    WebSocketPeer(QTcpSocket* socket, qsizetype max_message_bytes, QObject* parent);

    void send_text(const QString& text);
    void send_binary(const QByteArray& bytes);
    // Bytes as they are, framed or not: what a faulty server would send.
    void send_raw(const QByteArray& bytes);
    // A close frame, then the connection is let go.
    void close(quint16 code, const QString& reason = {});
    // The connection let go without a close frame, once what was sent is out.
    void hang_up();

signals:
    void opened();
    void text_received(const QString& text);
    void pong_received(const QByteArray& payload);
    // The client's close frame: its code, 0 when it had none.
    void close_received(quint16 code);
    // The connection is gone; the peer deletes itself later.
    void gone();

private:
    void on_ready_read();
    void drop();

    QTcpSocket* socket_;
    websocket::FrameReader reader_;
    QByteArray head_;
    bool open_ = false;
    bool closing_ = false;
};

// A WebSocket server on 127.0.0.1 for tests: answers the opening handshake, then hands out
// each connection as a peer. Peers are its children.
class WebSocketServer final : public QObject {
    Q_OBJECT
public:
    explicit WebSocketServer(QObject* parent = nullptr);

    bool listen();
    quint16 port() const { return server_.serverPort(); }

signals:
    void new_peer(vantrel::test::WebSocketPeer* peer);

private:
    QTcpServer server_;
};

}  // namespace vantrel::test
