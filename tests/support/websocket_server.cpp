// SPDX-License-Identifier: Apache-2.0
#include "websocket_server.h"

#include <QHostAddress>

namespace vantrel::test {

namespace {

// Plays the server side of WebSocket connections over Qt sockets, driven by signals on one event
// loop. WebSocketServer wraps each accepted socket in a WebSocketPeer and announces it once its
// opening handshake has been answered. The peer gathers bytes until the HTTP head is complete,
// then hands the rest to a FrameReader and turns its messages into signals or direct replies. The
// send methods work only between the handshake and the start of closing, and drop() is where the
// peer lets go of its socket.
constexpr qsizetype kMaxClientMessageBytes = 1024 * 1024;

}  // namespace

WebSocketPeer::WebSocketPeer(QTcpSocket* socket, qsizetype max_message_bytes, QObject* parent)
    : QObject(parent), socket_(socket), reader_(/*from_client=*/true, max_message_bytes) {
    // As a child, the socket is deleted together with the peer.
    socket_->setParent(this);
    connect(socket_, &QTcpSocket::readyRead, this, &WebSocketPeer::on_ready_read);
    connect(socket_, &QTcpSocket::disconnected, this, &WebSocketPeer::drop);
    connect(socket_, &QTcpSocket::errorOccurred, this, &WebSocketPeer::drop);
}

void WebSocketPeer::send_text(const QString& text) {
    if (open_ && !closing_) socket_->write(websocket::encode_frame(websocket::Opcode::text, text.toUtf8(), false));
}

void WebSocketPeer::send_binary(const QByteArray& bytes) {
    if (open_ && !closing_) socket_->write(websocket::encode_frame(websocket::Opcode::binary, bytes, false));
}

void WebSocketPeer::send_raw(const QByteArray& bytes) {
    if (open_ && !closing_) socket_->write(bytes);
}

void WebSocketPeer::close(quint16 code, const QString& reason) {
    if (!open_ || closing_) return;
    closing_ = true;
    socket_->write(websocket::encode_frame(websocket::Opcode::close, websocket::close_payload(code, reason), false));
    // Qt closes the socket only after pending writes are out, so the close frame still leaves. The
    // client's own close frame is not waited for.
    socket_->disconnectFromHost();
}

void WebSocketPeer::hang_up() {
    if (!open_ || closing_) return;
    closing_ = true;
    socket_->disconnectFromHost();
}

void WebSocketPeer::on_ready_read() {
    if (!open_) {
        // The head may arrive in several pieces, so it is collected across calls. No length ends
        // the connection; a length of 0 waits for more bytes.
        head_.append(socket_->readAll());
        const std::optional<qsizetype> length = websocket::head_length(head_);
        if (!length) return drop();
        if (*length == 0) return;
        const auto head = websocket::parse_head(QByteArrayView(head_).first(*length));
        const auto key = head ? head->field("Sec-WebSocket-Key") : std::nullopt;
        if (!head || !head->start_line.startsWith("GET ") || !key) {
            socket_->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            socket_->disconnectFromHost();
            return;
        }
        socket_->write(websocket::server_handshake(*key));
        // Bytes behind the head may already be the client's first frames. They are fed before
        // head_ is cleared, since the view points into it.
        reader_.feed(QByteArrayView(head_).sliced(*length));
        head_.clear();
        // Set before the signal, so that a slot of opened() can send at once, behind the handshake
        // reply.
        open_ = true;
        emit opened();
    } else {
        reader_.feed(socket_->readAll());
    }
    // Both flags are checked again after each message because a slot may have closed or lost the
    // connection meanwhile.
    while (open_ && !closing_) {
        const auto message = reader_.next();
        if (!message) {
            // No message and no fault means the frame is incomplete; a fault is itself the close
            // code to send.
            if (reader_.fault() != 0) close(reader_.fault());
            return;
        }
        switch (message->opcode) {
        case websocket::Opcode::text:
            emit text_received(QString::fromUtf8(message->payload));
            break;
        case websocket::Opcode::ping:
            socket_->write(websocket::encode_frame(websocket::Opcode::pong, message->payload, false));
            break;
        case websocket::Opcode::pong:
            emit pong_received(message->payload);
            break;
        case websocket::Opcode::close:
            emit close_received(websocket::close_code(message->payload).value_or(0));
            // A slot of close_received() may have led to drop(), which clears socket_.
            if (!socket_) return;
            closing_ = true;
            // The first two payload bytes are the status code: it is echoed without the reason
            // text, and an empty payload gets an empty reply.
            socket_->write(websocket::encode_frame(websocket::Opcode::close, message->payload.left(2), false));
            socket_->disconnectFromHost();
            return;
        default:
            break;
        }
    }
}

void WebSocketPeer::drop() {
    // Several socket signals lead here, so a second call does nothing. Our connections are cut
    // before abort(), which would otherwise emit disconnected and re-enter. Deletion is deferred
    // because the caller may still be inside a method of this peer or a signal of its socket.
    if (!socket_) return;
    socket_->disconnect(this);
    socket_->abort();
    socket_ = nullptr;
    open_ = false;
    emit gone();
    deleteLater();
}

WebSocketServer::WebSocketServer(QObject* parent) : QObject(parent) {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal can stand for several waiting sockets, so the queue is emptied
        // each time.
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            auto* peer = new WebSocketPeer(socket, kMaxClientMessageBytes, this);
            connect(peer, &WebSocketPeer::opened, this, [this, peer] { emit new_peer(peer); });
        }
    });
}

bool WebSocketServer::listen() {
    // Port 0 lets the system choose a free one, which port() then reports.
    return server_.listen(QHostAddress::LocalHost, 0);
}

}  // namespace vantrel::test
