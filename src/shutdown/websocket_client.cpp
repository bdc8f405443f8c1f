// SPDX-License-Identifier: Apache-2.0
#include "shutdown/websocket_client.h"

#include <utility>

namespace vantrel::websocket {

Client::Client(qsizetype max_message_bytes, QObject* parent)
    : QObject(parent), reader_(/*from_client=*/false, max_message_bytes) {
    connect(&socket_, &TcpConnection::connected, this, &Client::on_connected);
    connect(&socket_, &TcpConnection::received, this, &Client::on_received);
    connect(&socket_, &TcpConnection::failed, this, &Client::on_failed);
}

void Client::open(const QUrl& url) {
    if (state_ != State::idle) return;
    url_ = url;
    state_ = State::connecting;
    socket_.connect_to(url.host(), static_cast<quint16>(url.port(80)));
}

void Client::send_text(const QString& text) {
    if (state_ != State::open) return;
    socket_.write(encode_frame(Opcode::text, text.toUtf8(), /*masked=*/true));
}

void Client::close(quint16 code) {
    // Done before the close frame is written: a write that fails at once reports the failure
    // at once, and it must find this connection ended, or its network fault would be told
    // in place of the reason this close is for.
    const bool was_open = state_ == State::open;
    state_ = State::done;
    // The one place a close frame is written: this side's own close, or its answer to the peer's.
    if (was_open) socket_.write(encode_frame(Opcode::close, close_payload(code), /*masked=*/true));
    socket_.close();
}

void Client::on_connected() {
    if (state_ != State::connecting) return;
    state_ = State::handshaking;
    key_ = new_handshake_key();
    socket_.write(client_handshake(url_, key_));
    handshake_sent_ = true;
}

void Client::on_received() {
    const QByteArray bytes = socket_.take_received();
    if (state_ == State::handshaking) {
        read_handshake(bytes);
        // Frames that came with the handshake's answer.
        if (state_ == State::open) read_frames({});
    } else if (state_ == State::open) {
        read_frames(bytes);
    }
}

void Client::read_handshake(const QByteArray& bytes) {
    head_.append(bytes);
    const std::optional<qsizetype> length = head_length(head_);
    if (!length) return end(Ending::handshake_refused(QStringLiteral("응답 머리가 너무 김")));
    if (*length == 0) return;
    const std::optional<HttpHead> head = parse_head(QByteArrayView(head_).first(*length));
    const std::optional<QString> refusal =
        head ? handshake_refusal(*head, key_) : std::optional<QString>(QStringLiteral("HTTP가 아닌 응답"));
    if (refusal) return end(Ending::handshake_refused(*refusal));
    reader_.feed(QByteArrayView(head_).sliced(*length));
    head_.clear();
    state_ = State::open;
    emit opened();
}

void Client::read_frames(const QByteArray& bytes) {
    reader_.feed(bytes);
    while (state_ == State::open) {
        std::optional<Message> message = reader_.next();
        if (!message) {
            if (reader_.fault() != 0) end(Ending::closed_by_this_side(reader_.fault()));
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
        case Opcode::close:
            // Answered with the same code, as the protocol asks (the reader lets through only
            // codes that may be sent).
            return end(Ending::closed_by_peer(close_code(message->payload).value_or(kCloseNormal)));
        case Opcode::pong:
        case Opcode::continuation:
            break;
        }
    }
}

void Client::on_failed() {
    if (state_ == State::done || state_ == State::idle) return;
    if (state_ == State::connecting && socket_.fault() == TcpConnection::Fault::refused) {
        return end(Ending::not_listening(socket_.detail()));
    }
    end(Ending::network(socket_.fault(), socket_.detail()));
}

void Client::end(Ending ending) {
    if (state_ == State::done) return;
    // Closed first, so that nothing the socket does afterwards reaches the owner (the close
    // frame's own write failing included); a close frame goes out only where the connection
    // is still open.
    close(ending.kind == Ending::Kind::closed ? ending.close_code : kCloseNormal);
    emit ended(ending);
}

}  // namespace vantrel::websocket
