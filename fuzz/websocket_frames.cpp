// SPDX-License-Identifier: Apache-2.0
// Frames from a WebSocket peer, read whole and read in pieces: the same messages either way,
// each within the limits, text always UTF-8, nothing read after a fault; an HTTP head of any
// shape is parsed or refused, never trusted.
#include "fuzz_check.h"
#include "service/utf8.h"
#include "shutdown/websocket_frames.h"

#include <string_view>
#include <vector>

namespace {

using vantrel::websocket::FrameReader;
using vantrel::websocket::Message;
using vantrel::websocket::Opcode;

constexpr qsizetype kMax = 1024;

struct Outcome {
    std::vector<Message> messages;
    quint16 fault = 0;
};

Outcome read(QByteArrayView bytes, size_t piece) {
    FrameReader reader(/*from_client=*/false, kMax);
    Outcome out;
    for (qsizetype at = 0; at < bytes.size(); at += static_cast<qsizetype>(piece)) {
        reader.feed(bytes.sliced(at, std::min<qsizetype>(static_cast<qsizetype>(piece), bytes.size() - at)));
        while (auto message = reader.next()) out.messages.push_back(std::move(*message));
    }
    out.fault = reader.fault();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 16;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));

    const Outcome whole = read(bytes, bytes.size() + 1);
    const Outcome pieces = read(bytes, piece);
    FUZZ_CHECK(whole.fault == pieces.fault);
    FUZZ_CHECK(whole.messages.size() == pieces.messages.size());
    for (size_t i = 0; i < whole.messages.size(); ++i) {
        const Message& message = whole.messages[i];
        FUZZ_CHECK(message.opcode == pieces.messages[i].opcode);
        FUZZ_CHECK(message.payload == pieces.messages[i].payload);
        FUZZ_CHECK(message.opcode != Opcode::continuation);
        FUZZ_CHECK(message.payload.size() <= kMax);
        const bool control = message.opcode == Opcode::close || message.opcode == Opcode::ping ||
                             message.opcode == Opcode::pong;
        FUZZ_CHECK(!control || message.payload.size() <= 125);
        if (message.opcode == Opcode::text) {
            const std::string_view text(message.payload.constData(), static_cast<size_t>(message.payload.size()));
            FUZZ_CHECK(vantrel::invalid_utf8_at(text) == std::string_view::npos);
        }
    }

    // The same bytes as a server's answer to a handshake.
    const QByteArray buffer = bytes.toByteArray();
    const std::optional<qsizetype> length = vantrel::websocket::head_length(buffer);
    if (length && *length > 0) {
        FUZZ_CHECK(*length <= vantrel::websocket::kMaxHandshakeBytes && *length <= buffer.size());
        if (const auto head = vantrel::websocket::parse_head(QByteArrayView(buffer).first(*length))) {
            const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
            const auto refusal = vantrel::websocket::handshake_refusal(*head, key);
            // Accepted only with the key's own accept value.
            FUZZ_CHECK(refusal || head->field("Sec-WebSocket-Accept") == vantrel::websocket::accept_for_key(key));
        }
    }
    return 0;
}
