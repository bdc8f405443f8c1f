// SPDX-License-Identifier: Apache-2.0
#include "shutdown/websocket_frames.h"

#include "service/utf8.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <array>
#include <string_view>

namespace vantrel::websocket {

namespace {

// Builds and reads the bytes of a WebSocket connection for either end, without touching a socket.
// On the client side, client_handshake makes the request, head_length finds where the answer ends,
// parse_head splits it and handshake_refusal checks it against the same key. After that,
// encode_frame makes outgoing frames, while FrameReader takes bytes through feed and gives back
// messages through next. The caller repeats next until it returns nothing, then looks at fault to
// tell a need for more bytes from a broken stream.
constexpr QByteArrayView kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr qsizetype kMaxControlPayload = 125;
constexpr qsizetype kMaxCloseReasonBytes = kMaxControlPayload - 2;

// Changes A to Z only and leaves other bytes as they are, so the result does not depend on a
// locale.
char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_no_case(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

bool is_valid_utf8(const QByteArray& bytes) {
    return invalid_utf8_at(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))) ==
           std::string_view::npos;
}

bool is_data(Opcode opcode) {
    return opcode == Opcode::continuation || opcode == Opcode::text || opcode == Opcode::binary;
}

// The enum has a fixed underlying type, so casting an undefined value such as 0x3 is allowed; it
// matches no case and gives false.
bool is_known(quint8 opcode) {
    switch (static_cast<Opcode>(opcode)) {
    case Opcode::continuation:
    case Opcode::text:
    case Opcode::binary:
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
        return true;
    }
    return false;
}

// Codes a close frame may carry (RFC 6455, section 7.4): those the protocol defines for the
// wire (with IANA's 1012-1014) and the ranges for libraries and applications. 1005, 1006 and
// 1015 stand for "no code", "no close frame" and "TLS failed" inside an endpoint and are never
// sent; the rest of 1000-2999 is reserved, below 1000 unused.
bool may_be_sent(quint16 code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

// Four 32-bit values give the 16 bytes, which become 24 base64 characters. The caller must keep
// the key, since handshake_refusal needs it to check the answer.
QByteArray new_handshake_key() {
    std::array<quint32, 4> random{};
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    return QByteArray(reinterpret_cast<const char*>(random.data()), 16).toBase64();
}

// The key is hashed as its base64 text, not decoded first. The 20-byte digest becomes 28
// characters.
QByteArray accept_for_key(QByteArrayView key) {
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    sha1.addData(key);
    sha1.addData(kAcceptGuid);
    return sha1.result().toBase64();
}

QByteArray client_handshake(const QUrl& url, const QByteArray& key) {
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) host = '[' + host + ']';  // an IPv6 literal
    // A port is named only when the URL has one; port() gives -1 otherwise.
    if (url.port() != -1) host += ':' + QByteArray::number(url.port());
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

QByteArray server_handshake(const QByteArray& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept_for_key(key) + "\r\n\r\n";
}

std::optional<QByteArray> HttpHead::field(QByteArrayView name) const {
    for (const auto& [field_name, value] : fields) {
        if (equal_no_case(field_name, name)) return value;
    }
    return std::nullopt;
}

// Goes through every field of the name, not just the first, because a list may be spread over
// repeated fields. "Connection: keep-alive, Upgrade" has the token "upgrade".
bool HttpHead::field_has_token(QByteArrayView name, QByteArrayView token) const {
    for (const auto& [field_name, value] : fields) {
        if (!equal_no_case(field_name, name)) continue;
        for (const QByteArray& item : value.split(',')) {
            if (equal_no_case(item.trimmed(), token)) return true;
        }
    }
    return false;
}

std::optional<qsizetype> head_length(const QByteArray& buffer) {
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    // The limit includes the blank line: one starting at byte 8188 ends the head at 8192 and
    // passes, one starting at 8189 does not.
    if (end >= 0 && end + 4 <= kMaxHandshakeBytes) return end + 4;
    if (end >= 0 || buffer.size() >= kMaxHandshakeBytes) return std::nullopt;
    return 0;
}

std::optional<HttpHead> parse_head(QByteArrayView head) {
    QList<QByteArray> lines = head.toByteArray().split('\n');
    HttpHead parsed;
    bool first = true;
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) line.chop(1);
        if (first) {
            parsed.start_line = line;
            first = false;
            continue;
        }
        // The head ends in a blank line, so the split leaves empty pieces at the end; they are not
        // malformed fields.
        if (line.isEmpty()) continue;
        const qsizetype colon = line.indexOf(':');
        // Refuses both a line without a colon (-1) and one with an empty name (0). Only the first
        // colon splits, so "Host: localhost:4455" keeps its port in the value.
        if (colon <= 0) return std::nullopt;
        parsed.fields.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return parsed;
}

std::optional<QString> handshake_refusal(const HttpHead& answer, const QByteArray& key) {
    const QList<QByteArray> start = answer.start_line.split(' ');
    if (start.size() < 2 || !start[0].startsWith("HTTP/1.")) return QStringLiteral("HTTP가 아닌 응답");
    if (start[1] != "101") return QStringLiteral("HTTP ") + QString::fromLatin1(start[1].left(3));
    if (!answer.field_has_token("Upgrade", "websocket") || !answer.field_has_token("Connection", "upgrade")) {
        return QStringLiteral("WebSocket으로 바꾸지 않음");
    }
    // A missing field is an empty optional, which differs from any key, so it is refused here too.
    if (answer.field("Sec-WebSocket-Accept") != accept_for_key(key)) return QStringLiteral("잘못된 수락 키");
    // We ask for no extension or subprotocol; a server that picks one speaks something else.
    if (answer.field("Sec-WebSocket-Extensions") || answer.field("Sec-WebSocket-Protocol")) {
        return QStringLiteral("요청하지 않은 확장");
    }
    return std::nullopt;
}

QByteArray encode_frame(Opcode opcode, QByteArrayView payload, bool masked) {
    QByteArray frame;
    // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    frame.append(static_cast<char>(0x80 | static_cast<quint8>(opcode)));
    const char mask_bit = masked ? char(0x80) : char(0);
    const auto size = static_cast<quint64>(payload.size());
    // Uses the shortest length form that fits, as FrameReader refuses a longer one. A payload of
    // 300 bytes is written as 126, 0x01, 0x2C.
    if (size <= 125) {
        frame.append(static_cast<char>(mask_bit | static_cast<char>(size)));
    } else if (size <= 0xFFFF) {
        frame.append(static_cast<char>(mask_bit | 126));
        frame.append(static_cast<char>(size >> 8));
        frame.append(static_cast<char>(size & 0xFF));
    } else {
        frame.append(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.append(static_cast<char>((size >> shift) & 0xFF));
    }
    if (!masked) {
        frame.append(payload);
        return frame;
    }
    std::array<char, 4> mask{};
    const quint32 random = QRandomGenerator::global()->generate();
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<char>((random >> (8 * i)) & 0xFF);
    frame.append(mask.data(), 4);
    // Masking starts after the header and the mask itself, which the receiver must be able to read
    // as they are.
    const qsizetype start = frame.size();
    frame.append(payload);
    for (qsizetype i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
    return frame;
}

QByteArray close_payload(quint16 code, const QString& reason) {
    QByteArray payload;
    payload.append(static_cast<char>(code >> 8));
    payload.append(static_cast<char>(code & 0xFF));
    QByteArray text = reason.toUtf8();
    // text[cut] is the first byte dropped. With 62 two-byte characters (124 bytes), byte 123 is
    // the second half of the last one, so the cut moves to 122 and 61 characters remain.
    if (text.size() > kMaxCloseReasonBytes) {
        // Cut at a character's start, so that the reason stays UTF-8.
        qsizetype cut = kMaxCloseReasonBytes;
        while (cut > 0 && (static_cast<quint8>(text[cut]) & 0xC0) == 0x80) --cut;
        text.truncate(cut);
    }
    payload.append(text);
    return payload;
}

std::optional<quint16> close_code(QByteArrayView payload) {
    if (payload.size() < 2) return std::nullopt;
    return static_cast<quint16>((static_cast<quint8>(payload[0]) << 8) | static_cast<quint8>(payload[1]));
}

FrameReader::FrameReader(bool from_client, qsizetype max_message_bytes)
    : from_client_(from_client), max_message_bytes_(max_message_bytes) {}

void FrameReader::feed(QByteArrayView bytes) {
    if (fault_ != 0) return;
    // Taken bytes are removed here, once per feed, so next can read many frames without shifting
    // the buffer each time.
    if (read_ > 0) {
        buffer_.remove(0, read_);
        read_ = 0;
    }
    buffer_.append(bytes);
}

// The fault stays for good: feed and next both do nothing once it is set. The result looks the
// same as "not enough yet", hence the caller's check of fault().
std::optional<Message> FrameReader::fail(quint16 code) {
    fault_ = code;
    buffer_.clear();
    read_ = 0;
    fragments_.reset();
    return std::nullopt;
}

// read_ moves only once a whole frame is there, so an incomplete frame is parsed again from its
// first byte on the next call. The header is checked before the payload arrives, which lets an
// oversized frame be refused without buffering it.
std::optional<Message> FrameReader::next() {
    while (fault_ == 0) {
        const auto* data = reinterpret_cast<const quint8*>(buffer_.constData()) + read_;
        const qsizetype available = buffer_.size() - read_;
        if (available < 2) return std::nullopt;
        const bool fin = (data[0] & 0x80) != 0;
        if ((data[0] & 0x70) != 0) return fail(kCloseProtocolError);  // no extension was agreed
        if (!is_known(data[0] & 0x0F)) return fail(kCloseProtocolError);
        const auto opcode = static_cast<Opcode>(data[0] & 0x0F);
        const bool masked = (data[1] & 0x80) != 0;
        if (masked != from_client_) return fail(kCloseProtocolError);

        qsizetype header = 2;
        quint64 length = data[1] & 0x7F;
        if (length == 126) {
            if (available < 4) return std::nullopt;
            length = (quint64{data[2]} << 8) | data[3];
            if (length < 126) return fail(kCloseProtocolError);  // not the shortest form
            header = 4;
        } else if (length == 127) {
            if (available < 10) return std::nullopt;
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | data[i];
            // The 8-byte form is only for lengths above 65535, and its top bit must be clear.
            if (length <= 0xFFFF || (length >> 63) != 0) return fail(kCloseProtocolError);
            header = 10;
        }
        if (!is_data(opcode) && (!fin || length > kMaxControlPayload)) return fail(kCloseProtocolError);
        const qsizetype so_far = fragments_ ? fragments_->payload.size() : 0;
        // The limit covers the joined message: with a maximum of 1000 and 700 bytes held, a
        // fragment of 400 exceeds the 300 left. Each fragment passed this check, so the
        // subtraction does not go below zero.
        if (is_data(opcode) && length > static_cast<quint64>(max_message_bytes_ - so_far)) return fail(kCloseTooBig);

        const qsizetype mask_at = header;
        if (masked) header += 4;
        if (available < header + static_cast<qsizetype>(length)) return std::nullopt;

        QByteArray payload(reinterpret_cast<const char*>(data + header), static_cast<qsizetype>(length));
        if (masked) {
            for (qsizetype i = 0; i < payload.size(); ++i) {
                payload[i] = static_cast<char>(payload[i] ^ static_cast<char>(data[mask_at + i % 4]));
            }
        }
        read_ += header + static_cast<qsizetype>(length);

        // Control frames are returned at once, even between the fragments of a message; fragments_
        // is left alone, so the message goes on afterwards.
        if (!is_data(opcode)) {
            if (opcode == Opcode::close) {
                if (payload.size() == 1) return fail(kCloseProtocolError);
                // An empty payload is a valid close without a code; a single byte, half a code,
                // was refused above.
                if (const auto code = close_code(payload); code && !may_be_sent(*code)) {
                    return fail(kCloseProtocolError);
                }
                if (!is_valid_utf8(payload.mid(2))) return fail(kCloseInvalidPayload);
            }
            return Message{opcode, std::move(payload)};
        }
        if (opcode == Opcode::continuation) {
            if (!fragments_) return fail(kCloseProtocolError);
            // Joined under the first frame's opcode, which is what tells text from binary at the
            // end.
            fragments_->payload.append(payload);
        } else {
            if (fragments_) return fail(kCloseProtocolError);  // a new message inside another
            fragments_ = Message{opcode, std::move(payload)};
        }
        if (!fin) continue;
        Message message = std::move(*fragments_);
        // Moving from the optional leaves it engaged; without the reset, the next message would be
        // refused as one inside another.
        fragments_.reset();
        // Checked on the joined text, since a fragment may end in the middle of a character.
        if (message.opcode == Opcode::text && !is_valid_utf8(message.payload)) return fail(kCloseInvalidPayload);
        return message;
    }
    return std::nullopt;
}

}  // namespace vantrel::websocket
