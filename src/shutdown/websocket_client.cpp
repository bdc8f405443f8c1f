#include "shutdown/websocket_client.h"

#include <QNetworkProxy>

#include <utility>

namespace vantrel::websocket {

Client::Client(qsizetype max_message_bytes, QObject* parent)
    : QObject(parent), reader_(/*from_client=*/false, max_message_bytes) {
    // OBS is on this computer: a system proxy has no say.
    socket_.setProxy(QNetworkProxy::NoProxy);
    connect(&socket_, &QTcpSocket::connected, this, &Client::on_connected);
    connect(&socket_, &QTcpSocket::readyRead, this, &Client::on_ready_read);
    connect(&socket_, &QTcpSocket::errorOccurred, this, &Client::on_socket_error);
    connect(&socket_, &QTcpSocket::disconnected, this, &Client::on_disconnected);
}

void Client::open(const QUrl& url) {
    if (state_ != State::idle) return;
    url_ = url;
    state_ = State::connecting;
    socket_.connectToHost(url.host(), static_cast<quint16>(url.port(80)));
}

void Client::send_text(const QString& text) {
    if (state_ != State::open) return;
    socket_.write(encode_frame(Opcode::text, text.toUtf8(), /*masked=*/true));
}

void Client::close(quint16 code) {
    if (state_ == State::open) socket_.write(encode_frame(Opcode::close, close_payload(code), /*masked=*/true));
    state_ = State::done;
    // Out to the system now: the owner may destroy this object, and the socket with what it
    // still holds, right after.
    if (socket_.state() == QAbstractSocket::ConnectedState) socket_.flush();
    socket_.disconnectFromHost();
}

void Client::on_connected() {
    if (state_ != State::connecting) return;
    state_ = State::handshaking;
    key_ = new_handshake_key();
    socket_.write(client_handshake(url_, key_));
    handshake_sent_ = true;
}

void Client::on_ready_read() {
    if (state_ == State::handshaking) read_handshake();
    if (state_ == State::open) read_frames();
    if (state_ == State::done && socket_.isOpen()) socket_.skip(socket_.bytesAvailable());  // nothing more is read
}

void Client::read_handshake() {
    head_.append(socket_.readAll());
    const std::optional<qsizetype> length = head_length(head_);
    if (!length) {
        return end({Ending::Kind::handshake_refused, 0, false, QAbstractSocket::UnknownSocketError,
                    QStringLiteral("응답 머리가 너무 김")});
    }
    if (*length == 0) return;
    const std::optional<HttpHead> head = parse_head(QByteArrayView(head_).first(*length));
    const std::optional<QString> refusal =
        head ? handshake_refusal(*head, key_) : std::optional<QString>(QStringLiteral("HTTP가 아닌 응답"));
    if (refusal) {
        return end({Ending::Kind::handshake_refused, 0, false, QAbstractSocket::UnknownSocketError, *refusal});
    }
    reader_.feed(QByteArrayView(head_).sliced(*length));
    head_.clear();
    state_ = State::open;
    emit opened();
}

void Client::read_frames() {
    reader_.feed(socket_.readAll());
    while (state_ == State::open) {
        std::optional<Message> message = reader_.next();
        if (!message) {
            const quint16 fault = reader_.fault();
            if (fault != 0) end_with_close(fault, {Ending::Kind::closed, fault, true, QAbstractSocket::UnknownSocketError, {}});
            return;
        }
        switch (message->opcode) {
        case Opcode::text:
            emit text_received(QString::fromUtf8(message->payload));
            break;
        case Opcode::binary:
            emit binary_received();
            break;
        case Opcode::ping:
            socket_.write(encode_frame(Opcode::pong, message->payload, /*masked=*/true));
            break;
        case Opcode::close: {
            const quint16 code = close_code(message->payload).value_or(kCloseNormal);
            // Answer with the same code, as the protocol asks, and let the connection go.
            return end_with_close(code, {Ending::Kind::closed, code, false, QAbstractSocket::UnknownSocketError, {}});
        }
        case Opcode::pong:
        case Opcode::continuation:
            break;
        }
    }
}

void Client::end_with_close(quint16 code, Ending ending) {
    socket_.write(encode_frame(Opcode::close, close_payload(code), /*masked=*/true));
    // Ended before the socket is let go: letting go of a socket whose peer has gone already
    // reports the disconnection at once, which would read as a broken connection.
    end(std::move(ending));
    close();
}

void Client::on_socket_error(QAbstractSocket::SocketError error) {
    // What arrived before the connection broke (a close frame, say) counts first.
    if (socket_.bytesAvailable() > 0) on_ready_read();
    if (state_ == State::done || state_ == State::idle) return;
    const bool never_connected = state_ == State::connecting;
    Ending ending{never_connected && error == QAbstractSocket::ConnectionRefusedError ? Ending::Kind::not_listening
                                                                                       : Ending::Kind::network,
                  0, false, error, socket_.errorString()};
    end(std::move(ending));
}

void Client::on_disconnected() {
    if (socket_.bytesAvailable() > 0) on_ready_read();
    if (state_ == State::done || state_ == State::idle) return;
    end({Ending::Kind::network, 0, false, QAbstractSocket::RemoteHostClosedError, socket_.errorString()});
}

void Client::end(Ending ending) {
    if (state_ == State::done) return;
    state_ = State::done;
    if (ending.kind == Ending::Kind::handshake_refused) socket_.abort();
    emit ended(ending);
}

}  // namespace vantrel::websocket
