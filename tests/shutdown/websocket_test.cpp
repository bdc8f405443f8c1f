// SPDX-License-Identifier: Apache-2.0
#include "shutdown/websocket_client.h"
#include "shutdown/websocket_frames.h"

#include "raw_server.h"
#include "raw_socket.h"
#include "test_util.h"
#include "websocket_server.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QUrl>

#include <optional>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using websocket::Ending;
using websocket::FrameReader;
using websocket::Message;
using websocket::Opcode;

// The largest message, in bytes, that the readers and clients here accept: 262144. The sizes that
// must pass stay below it (200000 at most), and the two cases that end in 1009 are built to exceed
// it.
constexpr qsizetype kMax = 256 * 1024;

// Builds raw frame bytes from ints, so that values above 127 such as 0x81 need no cast where they
// are listed. Appending one char at a time also keeps zero bytes, which would end a string literal
// taken as a C string.
QByteArray frame_bytes(std::initializer_list<int> bytes) {
    QByteArray out;
    for (const int b : bytes) out.append(static_cast<char>(b));
    return out;
}

// Everything the reader yields for `bytes`, fed at once or one byte at a time.
std::vector<Message> read_all(FrameReader& reader, const QByteArray& bytes, bool bytewise) {
    std::vector<Message> out;
    // Runs after each feed, because one feed may complete no message, one or several. The reader
    // belongs to the caller, who can still ask it for fault() or feed it more afterwards.
    const auto drain = [&] {
        while (auto message = reader.next()) out.push_back(std::move(*message));
    };
    if (bytewise) {
        for (const char c : bytes) {
            // The view points at the loop variable, which is gone after this round, so this also
            // requires the reader to keep its own copy of a half-received frame.
            reader.feed(QByteArrayView(&c, 1));
            drain();
        }
    } else {
        reader.feed(bytes);
        drain();
    }
    return out;
}

TEST(WebSocketFrames, PayloadsOfEveryLengthFormSurviveEncodingAndReading) {
    // Each side of the 7-bit, 16-bit and 64-bit length forms, masked (client to server) and not.
    for (const qsizetype size : {0, 1, 125, 126, 65535, 65536, 200000}) {
        // The reader is told that it reads from a client exactly when the frame is masked, so the
        // direction rule holds here and a fault can only come from the lengths or the payload.
        for (const bool masked : {false, true}) {
            for (const bool bytewise : {false, true}) {
                // Leaves out 200000 alone. 65536, the smallest size that needs the 64-bit length,
                // still goes through byte by byte, so a header cut at any point is covered for
                // each length form.
                if (bytewise && size > 70000) continue;
                SCOPED_TRACE(testing::Message() << size << " bytes, masked " << masked << ", bytewise " << bytewise);
                QByteArray payload(size, '\0');
                // The letters change with position, so a lost, doubled or shifted byte shows in
                // the comparison. They are also valid UTF-8, which a text message must be to get
                // through the reader.
                for (qsizetype i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
                FrameReader reader(/*from_client=*/masked, kMax);
                const auto messages =
                    read_all(reader, websocket::encode_frame(Opcode::text, payload, masked), bytewise);
                // Asserted before messages[0] is touched: after a fault the list may be empty.
                ASSERT_EQ(reader.fault(), 0);
                ASSERT_EQ(messages.size(), 1U);
                EXPECT_EQ(messages[0].opcode, Opcode::text);
                EXPECT_EQ(messages[0].payload, payload);
            }
        }
    }
}

TEST(WebSocketFrames, AFragmentedMessageIsJoinedAroundAPing) {
    // The first byte holds the final bit (0x80) and the opcode: 0x01 is text with more to come,
    // 0x89 a complete ping, 0x00 a continuation with more to come, 0x80 the last one. The second
    // byte is the payload length.
    QByteArray bytes = frame_bytes({0x01, 3}) + "{\"o";       // text, not final
    bytes += frame_bytes({0x89, 2}) + "hi";                   // ping between the fragments
    bytes += frame_bytes({0x00, 3}) + "p\":";                 // continuation
    bytes += frame_bytes({0x80, 2}) + "0}";                   // final continuation
    FrameReader reader(false, kMax);
    const auto messages = read_all(reader, bytes, true);
    ASSERT_EQ(reader.fault(), 0);
    ASSERT_EQ(messages.size(), 2U);
    // The ping comes out first although the text began before it: it is complete at its own last
    // byte, while the text waits for its final fragment. The pieces of 3, 3 and 2 bytes then make
    // the 8 bytes of the joined message, with nothing of the ping in it.
    EXPECT_EQ(messages[0].opcode, Opcode::ping);
    EXPECT_EQ(messages[0].payload, "hi");
    EXPECT_EQ(messages[1].opcode, Opcode::text);
    EXPECT_EQ(messages[1].payload, "{\"op\":0}");
}

TEST(WebSocketFrames, WhatBreaksTheProtocolEndsTheReadingWithItsCloseCode) {
    struct Case {
        const char* what;
        QByteArray bytes;
        quint16 code;
    };
    // A second byte of 127 announces an eight-byte length, here 0x400000 or 4194304, sixteen times
    // kMax. No payload follows, so the reader has to refuse on the header alone instead of waiting
    // for the rest.
    const QByteArray big_header = frame_bytes({0x81, 127, 0, 0, 0, 0, 0, 0x40, 0, 0});  // 4 MiB declared
    // Each entry is read as coming from a server, and is meant to break one rule. In the fragments
    // case the lengths are 0x20000 and 0x20001, so 131072 + 131073 = 262145, one byte over kMax;
    // the second payload is left out because its header is enough. The close codes are big-endian:
    // 0x03 0xED is 1005.
    const std::vector<Case> cases{
        {"a masked frame from the server", websocket::encode_frame(Opcode::text, "x", true), 1002},
        {"a reserved bit set", frame_bytes({0xC1, 1}) + "x", 1002},
        {"an opcode the protocol does not have", frame_bytes({0x83, 0}), 1002},
        {"a fragmented control frame", frame_bytes({0x09, 0}), 1002},
        {"a control frame over 125 bytes", frame_bytes({0x89, 126, 0, 126}) + QByteArray(126, 'p'), 1002},
        {"a continuation with nothing begun", frame_bytes({0x80, 1}) + "x", 1002},
        {"a new message inside a fragmented one", frame_bytes({0x01, 1}) + "x" + frame_bytes({0x81, 1}) + "y",
         1002},
        {"a length not in its shortest form", frame_bytes({0x81, 126, 0, 5}) + "hello", 1002},
        {"a 64-bit length with its top bit set", frame_bytes({0x81, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), 1002},
        {"a close frame of one byte", frame_bytes({0x88, 1, 3}), 1002},
        {"a message declared too big, before its payload", big_header, 1009},
        {"fragments adding up to too much",
         frame_bytes({0x01, 127, 0, 0, 0, 0, 0, 2, 0, 0}) + QByteArray(kMax / 2, 'a') +
             frame_bytes({0x00, 127, 0, 0, 0, 0, 0, 2, 0, 1}),
         1009},
        {"text that is not UTF-8", frame_bytes({0x81, 2, 0xC3, 0x28}), 1007},
        {"a close reason that is not UTF-8", frame_bytes({0x88, 3, 0x03, 0xE8, 0xFF}), 1007},
        // Codes that stand for something inside an endpoint and may never be sent, and the
        // unused and reserved ones.
        {"close code 1005 (no code)", frame_bytes({0x88, 2, 0x03, 0xED}), 1002},
        {"close code 1006 (no close frame)", frame_bytes({0x88, 2, 0x03, 0xEE}), 1002},
        {"close code 1015 (TLS failed)", frame_bytes({0x88, 2, 0x03, 0xF7}), 1002},
        {"close code 999", frame_bytes({0x88, 2, 0x03, 0xE7}), 1002},
        {"close code 1004 (reserved)", frame_bytes({0x88, 2, 0x03, 0xEC}), 1002},
        {"close code 2999 (reserved)", frame_bytes({0x88, 2, 0x0B, 0xB7}), 1002},
        {"close code 5000", frame_bytes({0x88, 2, 0x13, 0x88}), 1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameReader reader(false, kMax);
        const auto messages = read_all(reader, c.bytes, false);
        // The reader must hand out nothing, not even the part that was fine, such as the first
        // fragment in the case of a message begun inside another.
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(reader.fault(), c.code);
        // Nothing is read after a fault.
        reader.feed(websocket::encode_frame(Opcode::text, "after", false));
        // The frame just fed is a valid one from a server, so getting nothing here is due to the
        // earlier fault and not to the frame itself.
        EXPECT_FALSE(reader.next().has_value());
    }
}

TEST(WebSocketFrames, CloseCodesThatMayBeSentAreRead) {
    // Several of these sit right beside a refused code in the test above: 1014 next to 1015, 3000
    // next to 2999 and 4999 next to 5000. Moving a range boundary by one breaks one test or the
    // other.
    for (const quint16 code : {1000, 1001, 1003, 1007, 1011, 1014, 3000, 4009, 4999}) {
        SCOPED_TRACE(code);
        FrameReader reader(false, kMax);
        const auto messages =
            read_all(reader, websocket::encode_frame(Opcode::close, websocket::close_payload(code), false), false);
        ASSERT_EQ(reader.fault(), 0);
        ASSERT_EQ(messages.size(), 1U);
        // The message's payload still begins with the two code bytes; close_code() takes the
        // number back out of them.
        EXPECT_EQ(websocket::close_code(messages[0].payload), code);
    }
}

TEST(WebSocketHandshake, TheAcceptKeyAndTheServersAnswerAreChecked) {
    // The example of RFC 6455, section 1.3.
    EXPECT_EQ(websocket::accept_for_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    const QByteArray key = websocket::new_handshake_key();
    // The protocol asks for a nonce of 16 bytes, sent as base64. A second call must give another
    // one, since a fixed key would let a stale answer pass as an answer to this request.
    EXPECT_EQ(QByteArray::fromBase64(key).size(), 16);
    EXPECT_NE(key, websocket::new_handshake_key());
    const QByteArray accept = websocket::accept_for_key(key);
    // Takes an answer through the three steps in order: find where the head ends, parse just that
    // part, then check it against the key. std::nullopt means accepted. The two texts made here
    // only turn a failure in an earlier step into a refusal too.
    const auto refusal = [&](const QByteArray& answer) {
        const auto length = websocket::head_length(answer);
        if (!length || *length == 0) return std::optional<QString>(QStringLiteral("incomplete"));
        const auto head = websocket::parse_head(QByteArrayView(answer).first(*length));
        if (!head) return std::optional<QString>(QStringLiteral("malformed"));
        return websocket::handshake_refusal(*head, key);
    };
    EXPECT_EQ(refusal(websocket::server_handshake(key)), std::nullopt);
    // Accepted because field names and the upgrade tokens are compared without regard to case,
    // Connection may list several values, and the words after the status code do not matter.
    EXPECT_EQ(refusal("HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, Upgrade\r\n"
                      "sec-websocket-accept: " + accept + "\r\n\r\n"),
              std::nullopt);
    struct Case {
        const char* what;
        QByteArray answer;
    };
    // The answers end in a blank line, so they are refused for what they say and not for being
    // incomplete. In the extension case chopped(2) takes off the CRLF of that blank line, so that
    // one more field can follow before the head is ended again.
    const std::vector<Case> refused{
        {"a web page", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
        {"no upgrade", "HTTP/1.1 101 Switching\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n"},
        {"another key's accept", "HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"},
        {"an extension not asked for", websocket::server_handshake(key).chopped(2) +
                                            "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n"},
        {"a line that is not a field", "HTTP/1.1 101 Switching\r\nUpgrade websocket\r\n\r\n"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(refusal(c.answer), std::nullopt);
    }
    // Zero means that the head has not ended yet and more should be read. No value, as in the next
    // check, means that it has grown past the limit without ending, so that reading on is
    // pointless.
    EXPECT_EQ(websocket::head_length("HTTP/1.1 101 Switching\r\nUpgrade: web"), 0);
    EXPECT_EQ(websocket::head_length("HTTP/1.1 101 " + QByteArray(websocket::kMaxHandshakeBytes, 'x')), std::nullopt);
}

// A client on the test's thread against a server on the same thread.
struct ClientRun {
    websocket::Client client{kMax};
    std::optional<Ending> ending;
    QStringList texts;
    bool opened = false;

    // The handlers are connected before open(), so no signal can be missed. They write through
    // `this`, so the object has to stay where it was built.
    explicit ClientRun(const QUrl& url) {
        QObject::connect(&client, &websocket::Client::opened, [this] { opened = true; });
        QObject::connect(&client, &websocket::Client::text_received, [this](const QString& t) { texts << t; });
        QObject::connect(&client, &websocket::Client::ended, [this](const Ending& e) {
            // Checked in the handler, because a second ending would overwrite the first and go
            // unnoticed in a test that only looks at the last one.
            EXPECT_FALSE(ending.has_value()) << "ended twice";
            ending = e;
        });
        client.open(url);
    }
};

QUrl url_of(quint16 port) {
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port));
}

TEST(WebSocketClient, TalksAnswersPingsAndTellsWhoClosed) {
    test::WebSocketServer server;
    ASSERT_TRUE(server.listen());
    test::WebSocketPeer* peer = nullptr;
    QObject::connect(&server, &test::WebSocketServer::new_peer, [&](test::WebSocketPeer* p) { peer = p; });
    ClientRun run(url_of(server.port()));
    // The two sides finish the handshake at different moments, and `peer` stays null until the
    // server reports it. Both are needed before anything is sent.
    ASSERT_TRUE(test::wait_until([&] { return run.opened && peer; }));
    EXPECT_TRUE(run.client.handshake_sent());

    QStringList heard;
    QByteArrayList pongs;
    std::optional<quint16> client_close;
    QObject::connect(peer, &test::WebSocketPeer::text_received, [&](const QString& t) { heard << t; });
    QObject::connect(peer, &test::WebSocketPeer::pong_received, [&](const QByteArray& p) { pongs << p; });
    QObject::connect(peer, &test::WebSocketPeer::close_received, [&](quint16 code) { client_close = code; });

    run.client.send_text(QStringLiteral("안녕 OBS"));
    // A ping (0x89) with a payload of 4 bytes. The pong must carry the same bytes back, which is
    // checked below.
    peer->send_raw(frame_bytes({0x89, 4}) + "ping");
    // Two fragments of 2 bytes each, the first not final. The client must report them as one text,
    // not as two.
    peer->send_raw(frame_bytes({0x01, 2}) + "{\"" + frame_bytes({0x80, 2}) + "}\"");
    // Text, pong and joined message travel in different directions with no fixed order between
    // them, so the wait is for all three.
    ASSERT_TRUE(test::wait_until([&] { return !heard.isEmpty() && !pongs.isEmpty() && !run.texts.isEmpty(); }));
    EXPECT_EQ(heard, QStringList{QStringLiteral("안녕 OBS")});
    EXPECT_EQ(pongs, QByteArrayList{"ping"});
    EXPECT_EQ(run.texts, QStringList{QStringLiteral("{\"}\"")});

    peer->close(4009, QStringLiteral("Authentication failed."));
    ASSERT_TRUE(test::wait_until([&] { return run.ending.has_value(); }));
    EXPECT_EQ(run.ending->kind, Ending::Kind::closed);
    EXPECT_EQ(run.ending->close_code, 4009);
    // The peer's close frame came first, so the client's own close frame is a reply and does not
    // make this an ending by us.
    EXPECT_FALSE(run.ending->closed_by_us);
    EXPECT_FALSE(run.client.is_open());
}

// A server whose first frame is `frame`: the client closes with 1002 (protocol error) and
// hands nothing of it on.
void expect_answered_as_protocol_error(const QByteArray& frame) {
    test::WebSocketServer server;
    ASSERT_TRUE(server.listen());
    std::optional<quint16> client_close;
    QObject::connect(&server, &test::WebSocketServer::new_peer, [&](test::WebSocketPeer* p) {
        // Connected before the frame is sent, so that the client's close frame cannot arrive
        // unheard.
        QObject::connect(p, &test::WebSocketPeer::close_received, [&](quint16 code) { client_close = code; });
        p->send_raw(frame);
    });
    ClientRun run(url_of(server.port()));
    // The client can report its ending before the server has read the close frame, so waiting for
    // `ending` alone could find client_close still empty.
    ASSERT_TRUE(test::wait_until([&] { return run.ending.has_value() && client_close.has_value(); }));
    // A fault in the protocol still ends as `closed`, with the code the client chose itself;
    // `network` is for a connection lost without a close frame.
    EXPECT_EQ(run.ending->kind, Ending::Kind::closed);
    EXPECT_EQ(run.ending->close_code, 1002);
    EXPECT_TRUE(run.ending->closed_by_us);
    EXPECT_EQ(*client_close, 1002);
    EXPECT_TRUE(run.texts.isEmpty());
}

TEST(WebSocketClient, AFaultInWhatComesIsAnsweredWithItsCloseCode) {
    expect_answered_as_protocol_error(websocket::encode_frame(Opcode::text, "masked", /*masked=*/true));
}

// RFC 6455 forbids 1005, 1006 and 1015 on the wire: one that comes is not echoed but answered
// as a protocol error.
TEST(WebSocketClient, ACloseCodeThatMayNotBeSentIsAnsweredAsAProtocolError) {
    for (const quint16 code : {1005, 1006, 1015}) {
        SCOPED_TRACE(code);
        // The peer sends a close frame first here too, yet the ending must say closed by us with
        // 1002. The forbidden code makes the frame a fault, so it does not count as the peer's
        // close.
        expect_answered_as_protocol_error(
            websocket::encode_frame(Opcode::close, websocket::close_payload(code), /*masked=*/false));
    }
}

TEST(WebSocketClient, EachWayAConnectionFailsEndsOnceWithItsKind) {
    // Nothing listening.
    {
        ClientRun run(url_of(static_cast<quint16>(test::closed_port())));
        ASSERT_TRUE(test::wait_until([&] { return run.ending.has_value(); }));
        EXPECT_EQ(run.ending->kind, Ending::Kind::not_listening);
        // The TCP connection never came about, so no request was written. This separates the case
        // from the next one, where the request went out and was refused.
        EXPECT_FALSE(run.client.handshake_sent());
    }
    // A web server, not a WebSocket.
    {
        test::RawServer web({{std::chrono::milliseconds(0), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                              test::RawServer::Then::close}});
        ClientRun run(QUrl(QString::fromStdString(web.url("ws"))));
        ASSERT_TRUE(test::wait_until([&] { return run.ending.has_value(); }));
        EXPECT_EQ(run.ending->kind, Ending::Kind::handshake_refused);
        // The status from the answer reaches the owner, so a web server on that port can be told
        // from one that does not answer.
        EXPECT_EQ(run.ending->detail, QStringLiteral("HTTP 404"));
        EXPECT_TRUE(run.client.handshake_sent());
    }
    // A server that goes away without a close frame.
    {
        test::WebSocketServer server;
        ASSERT_TRUE(server.listen());
        // The text goes out just before the connection is dropped. It must still be delivered, and
        // the missing close frame then makes the ending a network one.
        QObject::connect(&server, &test::WebSocketServer::new_peer, [](test::WebSocketPeer* p) {
            p->send_text(QStringLiteral("{}"));
            p->hang_up();
        });
        ClientRun run(url_of(server.port()));
        ASSERT_TRUE(test::wait_until([&] { return run.ending.has_value(); }));
        EXPECT_EQ(run.texts, QStringList{QStringLiteral("{}")});
        EXPECT_EQ(run.ending->kind, Ending::Kind::network);
        EXPECT_EQ(run.ending->socket_error, Ending::Fault::remote_closed);
    }
}

#ifndef _WIN32
// OBS turns a wrong password away with close code 4009 and drops the connection at once. When
// the reset is there before the client has read the close frame, the client's answering close
// frame cannot be written: the owner still hears of the 4009, and of nothing else. (Windows
// discards what was unread when a reset arrives, so there the close frame itself is lost.)
TEST(WebSocketClient, APeersCloseCodeIsToldOnceEvenWhenTheAnswerCannotBeWritten) {
    // Plain blocking sockets, so that the peer's side can be played in full without running the
    // event loop, which would let the client read too early.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The port was left at 0, so the system picked a free one at bind(); it is read back here for
    // the URL.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    ClientRun run(url_of(ntohs(address.sin_port)));
    // The request has to be out before the event loop stops, or the blocking reads below would
    // wait for bytes that the client has no chance to send.
    ASSERT_TRUE(test::wait_until([&] { return run.client.handshake_sent(); }));
    // The event loop stands still from here until the peer has answered and reset, so that the
    // client finds the close frame and the reset together.
    const int peer = ::accept(listener, nullptr, nullptr);
    close_socket(listener);
    ASSERT_GE(peer, 0);
    QByteArray request;
    const QDeadlineTimer deadline(5000);
    // Goes on while the head is incomplete (0). A positive length ends the loop, and so does no
    // value, which becomes -1. A timeout, an error or an end of stream leaves by `break`, and the
    // assertion after the loop then shows what had arrived.
    while (websocket::head_length(request).value_or(-1) == 0 && !deadline.hasExpired()) {
        pollfd entry{peer, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(deadline.remainingTime())) != 1) break;
        char buffer[4096];
        const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, got);
    }
    const auto head_end = websocket::head_length(request);
    ASSERT_TRUE(head_end && *head_end > 0) << request.toStdString();
    const auto head = websocket::parse_head(QByteArrayView(request).first(*head_end));
    ASSERT_TRUE(head && head->field("Sec-WebSocket-Key"));
    // The handshake answer and the close frame go out in a single send, so the client can find the
    // close frame directly behind the head it is still waiting for.
    const QByteArray answer = websocket::server_handshake(*head->field("Sec-WebSocket-Key")) +
                              websocket::encode_frame(Opcode::close, websocket::close_payload(4009), false);
    ASSERT_EQ(::send(peer, answer.constData(), answer.size(), MSG_NOSIGNAL), answer.size());
    // Lingering switched on with a time of 0 makes close_socket() reset the connection instead of
    // ending it in the normal way.
    const linger abort_on_close{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close_socket(peer);

    // ClientRun fails the test if `ended` comes twice.
    ASSERT_TRUE(test::wait_until([&] { return run.ending.has_value(); }));
    // The reset would count as a network failure on its own. The close frame read before it
    // decides the ending, so the owner learns the reason, 4009.
    EXPECT_EQ(run.ending->kind, Ending::Kind::closed);
    EXPECT_EQ(run.ending->close_code, 4009);
    EXPECT_FALSE(run.ending->closed_by_us);
    EXPECT_FALSE(run.client.is_open());
}
#endif

}  // namespace
}  // namespace vantrel
