// SPDX-License-Identifier: Apache-2.0
#include "fake_obs.h"

#include "websocket_server.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <map>
#include <mutex>

namespace vantrel::test {

namespace {

// Plays the OBS side of the obs-websocket protocol on loopback, in a thread of its own. A
// connection goes through accept() and the scripted greet(), then on_text() demands identification
// before answer() serves its requests from the script. The server, its connections and the client
// map belong to that thread, while the records kept for the test are shared under a mutex. The
// constructor returns only after listen() has run, so url() can be used at once, and the
// destructor shuts the server down on its own thread before ending it.
constexpr long long kSubscribeAll = (1 << 11) - 1;  // every category but the high-volume ones
// This is 64, one of the bits in kSubscribeAll (2047), so a client that names no subscriptions
// gets output events as well.
constexpr long long kSubscribeOutputs = 1 << 6;
constexpr int kUnknownRequestType = 204;
constexpr int kOutputNotRunning = 501;

// The 32 bytes are filled as 8 words of 4 bytes. A size that is not a multiple of 4 would leave
// its last bytes zero.
QString random_base64() {
    QByteArray bytes(32, '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toBase64());
}

// Wraps the data in the protocol's envelope, with the message type in "op" and the content in "d".
void send(WebSocketPeer* socket, int op, const QJsonObject& data) {
    socket->send_text(
        QString::fromUtf8(QJsonDocument(QJsonObject{{"op", op}, {"d", data}}).toJson(QJsonDocument::Compact)));
}

}  // namespace

struct FakeObs::State {
    struct Client {
        bool identified = false;
        long long subscriptions = 0;
        QString salt;
        QString challenge;
    };

    // Set before the thread starts and used on that thread from then on. It is also live state: a
    // finished stop clears the output's active flag in here.
    Script script;
    QThread thread;
    QObject* home = nullptr;  // lives on `thread`; parent of the server and the connections
    WebSocketServer* server = nullptr;
    // Written once in listen(), before the constructor returns, which is why url() reads it
    // without the mutex. It stays 0 if listening fails.
    quint16 port = 0;
    std::map<WebSocketPeer*, Client> clients;  // server thread only

    mutable std::mutex mutex;  // guards what follows
    QStringList requests;
    // Empty until a client has identified, which is what identified() tests; a later client
    // overwrites the value.
    std::optional<long long> subscriptions;
    std::optional<Clock::time_point> last_stopped_at;
    int connections = 0;
    std::vector<int> close_codes;

    // Must run on the server thread, since a QObject has to be created in the thread of its
    // parent.
    void listen() {
        server = new WebSocketServer(home);
        if (server->listen()) port = server->port();
        QObject::connect(server, &WebSocketServer::new_peer, home, [this](WebSocketPeer* socket) { accept(socket); });
    }

    // The map goes first because its keys point at connections that are deleted with the server.
    void shut() {
        clients.clear();
        delete server;  // and every connection with it
        server = nullptr;
    }

    // The map entry and the handlers are in place before the greeting goes out, so a quick reply
    // finds its client.
    void accept(WebSocketPeer* socket) {
        clients[socket] = Client{};
        {
            const std::lock_guard lock(mutex);
            ++connections;
        }
        QObject::connect(socket, &WebSocketPeer::text_received, home,
                         [this, socket](const QString& text) { on_text(socket, text); });
        QObject::connect(socket, &WebSocketPeer::gone, home, [this, socket] { clients.erase(socket); });
        QObject::connect(socket, &WebSocketPeer::close_received, home, [this](quint16 code) {
            const std::lock_guard lock(mutex);
            close_codes.push_back(code);
        });
        greet(socket);
    }

    void greet(WebSocketPeer* socket) {
        Client& client = clients[socket];
        switch (script.greeting) {
        case Greeting::hello:
        // Greets like a normal server so that the client gets as far as sending requests;
        // on_text() then spoils the answers.
        case Greeting::bad_answers: {
            QJsonObject hello{{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
            if (script.password) {
                // Made anew for each connection and stored, because on_text() needs both to check
                // the client's answer.
                client.salt = random_base64();
                client.challenge = random_base64();
                hello.insert("authentication", QJsonObject{{"challenge", client.challenge}, {"salt", client.salt}});
            }
            send(socket, 0, hello);
            break;
        }
        case Greeting::silent:
            break;
        case Greeting::not_json:
            socket->send_text(QStringLiteral("<html><body>It works!</body></html>"));
            break;
        case Greeting::binary:
            // The length is given because the second byte is zero, where a plain C string would
            // end.
            socket->send_binary(QByteArray("\x93\x00\x01\x02", 4));
            break;
        case Greeting::huge:
            // Well-formed JSON with 4194304 characters of padding, so only its size is out of the
            // ordinary.
            socket->send_text(QStringLiteral(R"({"op":0,"d":{"pad":")") + QString(4 * 1024 * 1024, u'x') +
                                    QStringLiteral(R"("}})"));
            break;
        case Greeting::deep:
            // Every bracket is closed, so the text is valid JSON and only its nesting, 100000
            // levels, is extreme.
            socket->send_text(QString(100000, u'[') + QString(100000, u']'));
            break;
        case Greeting::unknown_op:
            // The usual hello content arrives under a different op, and no op 0 follows, so the
            // client never gets a hello.
            send(socket, 42, QJsonObject{{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}});
            send(socket, 9, QJsonObject{});
            break;
        case Greeting::masked:
            // The payload is a proper hello. Only the frame is wrong, since WebSocket servers must
            // not mask what they send.
            socket->send_raw(websocket::encode_frame(
                websocket::Opcode::text, R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1}})", true));
            break;
        case Greeting::close_at_once:
            socket->close(websocket::kCloseGoingAway, QStringLiteral("bye"));
            break;
        }
    }

    // The protocol's authentication string, computed here as the protocol documents it.
    static QString expected_authentication(const QString& password, const Client& client) {
        // The second hash takes the base64 text of the first, not its raw bytes.
        const QByteArray secret =
            QCryptographicHash::hash((password + client.salt).toUtf8(), QCryptographicHash::Sha256).toBase64();
        return QString::fromLatin1(
            QCryptographicHash::hash(secret + client.challenge.toUtf8(), QCryptographicHash::Sha256).toBase64());
    }

    void on_text(WebSocketPeer* socket, const QString& text) {
        const auto found = clients.find(socket);
        // Text from a connection that has already left the map is dropped.
        if (found == clients.end()) return;
        Client& client = found->second;
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        // Text that is not a JSON object, or has no numeric op, ends up as -1. Before
        // identification that closes the connection with 4007; afterwards it is ignored.
        const int op = message.value("op").toInt(-1);
        const QJsonObject data = message.value("d").toObject();
        if (!client.identified) {
            if (op != 1) return socket->close(4007, QStringLiteral("Not identified"));
            if (data.value("rpcVersion").toInt() != 1) {
                return socket->close(4010, QStringLiteral("Unsupported rpc version"));
            }
            // Checked only if the script sets a password; otherwise whatever the client sends as
            // authentication is ignored.
            if (script.password &&
                data.value("authentication").toString() != expected_authentication(*script.password, client)) {
                return socket->close(4009, QStringLiteral("Authentication failed."));
            }
            client.identified = true;
            client.subscriptions = data.contains("eventSubscriptions")
                                       ? static_cast<long long>(data.value("eventSubscriptions").toDouble())
                                       : kSubscribeAll;
            {
                const std::lock_guard lock(mutex);
                subscriptions = client.subscriptions;
            }
            return send(socket, 2, QJsonObject{{"negotiatedRpcVersion", 1}});
        }
        if (op != 6) return;
        const QString type = data.value("requestType").toString();
        {
            // Recorded before the answer is sent, so a test that has seen the answer also finds
            // the request in requests().
            const std::lock_guard lock(mutex);
            requests << type;
        }
        if (script.greeting == Greeting::bad_answers) {
            socket->send_text(QStringLiteral(R"({"op":7,"d":"no"})"));
            return;
        }
        answer(socket, client, type, data.value("requestId").toString());
    }

    // Code 100 means success. Another code, say 501, gives a false result with a comment, and an
    // empty response leaves out responseData.
    void respond(WebSocketPeer* socket, const QString& type, const QString& id, int code, const QJsonObject& response) {
        QJsonObject status{{"result", code == 100}, {"code", code}};
        if (code != 100) status.insert("comment", QStringLiteral("refused by the fake"));
        QJsonObject data{{"requestType", type}, {"requestId", id}, {"requestStatus", status}};
        if (!response.isEmpty()) data.insert("responseData", response);
        send(socket, 7, data);
    }

    // Ties one output to its two requests and its event. The pointer leads into the script, so a
    // change of state lasts beyond the call.
    struct Named {
        Output* output;
        const char* status_request;
        const char* stop_request;
        const char* event;
        bool recording;
    };

    void answer(WebSocketPeer* socket, const Client& client, const QString& type, const QString& id) {
        const Named outputs[] = {
            {&script.stream, "GetStreamStatus", "StopStream", "StreamStateChanged", false},
            {&script.recording, "GetRecordStatus", "StopRecord", "RecordStateChanged", true},
            {&script.virtual_camera, "GetVirtualCamStatus", "StopVirtualCam", "VirtualcamStateChanged", false},
        };
        for (const Named& named : outputs) {
            Output& output = *named.output;
            if (type == named.status_request) {
                QJsonObject status{{"outputActive", output.active}};
                if (named.recording) status.insert("outputPaused", false);
                return respond(socket, type, id, 100, status);
            }
            if (type != named.stop_request) continue;
            // Stopping an output that is not running is an error and sends no events.
            if (!output.active) return respond(socket, type, id, kOutputNotRunning, {});
            const bool subscribed = (client.subscriptions & kSubscribeOutputs) != 0;
            // A scripted refusal sends no stopping event, but with stops_after_refusal the output
            // still goes down later.
            if (output.stop_fails_with != 0) {
                respond(socket, type, id, output.stop_fails_with, {});
                if (!output.stops_after_refusal) return;
            } else {
                // OBS answers a stop at once (StopRecord even names the file) and tells about
                // the stop with events; the file is complete only at the stopped one.
                QJsonObject response;
                if (named.recording) response.insert("outputPath", script.recording_path);
                respond(socket, type, id, 100, response);
                if (subscribed) send_state(socket, named, "OBS_WEBSOCKET_OUTPUT_STOPPING", QJsonValue::Null);
            }
            // Without a delay in the script the stop never completes: the output stays active and
            // status requests keep saying so.
            if (!output.stops_after) return;
            const QString path = script.recording_path;
            // The socket is the timer's context, so if the connection goes first, the output stays
            // active and no stop time is recorded. The table entry is copied because the table is
            // local to this call.
            QTimer::singleShot(*output.stops_after, socket, [this, socket, named, subscribed, path] {
                named.output->active = false;
                if (subscribed) send_state(socket, named, "OBS_WEBSOCKET_OUTPUT_STOPPED", path);
                const std::lock_guard lock(mutex);
                last_stopped_at = Clock::now();
            });
            return;
        }
        respond(socket, type, id, kUnknownRequestType, {});
    }

    // Both states carry outputActive false, so outputState alone tells stopping from stopped. For
    // a recording the path is null until the stopped event.
    void send_state(WebSocketPeer* socket, const Named& named, const char* state, const QJsonValue& path) {
        QJsonObject event_data{{"outputActive", false}, {"outputState", state}};
        if (named.recording) event_data.insert("outputPath", path);
        send(socket, 5, QJsonObject{{"eventType", named.event}, {"eventIntent", kSubscribeOutputs}, {"eventData", event_data}});
    }
};

FakeObs::FakeObs(Script script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    state_->thread.setObjectName(QStringLiteral("fake-obs"));
    state_->thread.start();
    // Created without a parent, because Qt does not move an object that has one to another thread.
    state_->home = new QObject;
    state_->home->moveToThread(&state_->thread);
    QMetaObject::invokeMethod(state_->home, [state = state_.get()] { state->listen(); }, Qt::BlockingQueuedConnection);
}

FakeObs::~FakeObs() {
    // The call blocks until shut() is done, which needs the thread's event loop still running; so
    // quit() comes after it, and home is deleted once the thread has ended.
    QMetaObject::invokeMethod(state_->home, [state = state_.get()] { state->shut(); }, Qt::BlockingQueuedConnection);
    state_->thread.quit();
    state_->thread.wait();
    delete state_->home;
}

QUrl FakeObs::url() const {
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(state_->port);
    return url;
}

QStringList FakeObs::requests() const {
    const std::lock_guard lock(state_->mutex);
    return state_->requests;
}

bool FakeObs::identified() const {
    const std::lock_guard lock(state_->mutex);
    return state_->subscriptions.has_value();
}

std::optional<long long> FakeObs::event_subscriptions() const {
    const std::lock_guard lock(state_->mutex);
    return state_->subscriptions;
}

std::optional<FakeObs::Clock::time_point> FakeObs::last_stopped_at() const {
    const std::lock_guard lock(state_->mutex);
    return state_->last_stopped_at;
}

// Counts every connection accepted so far, including those that have since closed.
int FakeObs::connections() const {
    const std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::vector<int> FakeObs::close_codes() const {
    const std::lock_guard lock(state_->mutex);
    return state_->close_codes;
}

}  // namespace vantrel::test
