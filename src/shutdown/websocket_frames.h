// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

// The WebSocket protocol (RFC 6455) as far as a loopback conversation with OBS needs it: the
// opening handshake and the framing, for either end. No extensions, no subprotocols, no TLS.
namespace vantrel::websocket {

enum class Opcode : quint8 { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// Close codes (RFC 6455, section 7.4.1).
inline constexpr quint16 kCloseNormal = 1000;
inline constexpr quint16 kCloseGoingAway = 1001;
inline constexpr quint16 kCloseProtocolError = 1002;
inline constexpr quint16 kCloseUnsupportedData = 1003;
inline constexpr quint16 kCloseInvalidPayload = 1007;
inline constexpr quint16 kCloseTooBig = 1009;

// An HTTP request or response head larger than this is not a handshake of ours.
inline constexpr qsizetype kMaxHandshakeBytes = 8 * 1024;

// A fresh Sec-WebSocket-Key: 16 random bytes, base64.
QByteArray new_handshake_key();
// The Sec-WebSocket-Accept that answers `key`.
QByteArray accept_for_key(QByteArrayView key);
// The client's opening request for `url` (ws://host:port/path?query).
QByteArray client_handshake(const QUrl& url, const QByteArray& key);
// The server's answer that accepts a client's key.
QByteArray server_handshake(const QByteArray& key);

// An HTTP head: the start line and the header fields, in order.
struct HttpHead {
    QByteArray start_line;
    QList<QPair<QByteArray, QByteArray>> fields;  // name as sent, value trimmed

    // The first field of that name (case-blind), if any.
    std::optional<QByteArray> field(QByteArrayView name) const;
    // Whether any field of that name lists `token` among its comma-separated values (case-blind).
    bool field_has_token(QByteArrayView name, QByteArrayView token) const;
};

// Where the head in `buffer` ends (just past its blank line); 0 while it is incomplete.
// nullopt: no head ends within kMaxHandshakeBytes.
std::optional<qsizetype> head_length(const QByteArray& buffer);
// The head's lines; nullopt when a line is not a header field.
std::optional<HttpHead> parse_head(QByteArrayView head);

// Why a server's answer does not open the connection; nullopt when it does.
std::optional<QString> handshake_refusal(const HttpHead& answer, const QByteArray& key);

// One frame with the whole payload. A client masks what it sends; a server does not.
QByteArray encode_frame(Opcode opcode, QByteArrayView payload, bool masked);
// A close frame's payload: the code, then a reason of at most 123 bytes.
QByteArray close_payload(quint16 code, const QString& reason = {});
// The code of a close frame's payload; nullopt when it carries none.
std::optional<quint16> close_code(QByteArrayView payload);

// A complete message (text or binary, fragments joined) or a control frame.
struct Message {
    Opcode opcode = Opcode::text;
    QByteArray payload;
};

// Reads frames from a byte stream as it arrives. After a fault it reads nothing more, and
// fault() is the close code to answer with.
class FrameReader {
public:
    // `from_client`: frames must be masked (what a server reads), else must not be.
    FrameReader(bool from_client, qsizetype max_message_bytes);

    void feed(QByteArrayView bytes);
    // The next message or control frame, once all of it has arrived.
    std::optional<Message> next();
    quint16 fault() const { return fault_; }

private:
    std::optional<Message> fail(quint16 code);

    bool from_client_;
    qsizetype max_message_bytes_;
    QByteArray buffer_;
    qsizetype read_ = 0;                // bytes of buffer_ already taken
    std::optional<Message> fragments_;  // a data message begun and not yet finished
    quint16 fault_ = 0;
};

}  // namespace vantrel::websocket
