// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace vantrel::test {

// A stand-in for OBS's WebSocket server (protocol 5) on 127.0.0.1, on a thread of its own so
// that a call which blocks the test's thread still gets its answers. It speaks the subset the
// client uses: Hello with or without an authentication challenge (a wrong answer closes the
// connection with 4009, as OBS does), Identify with event subscriptions (output events go only
// to a client subscribed to Outputs), the status and stop requests of the stream, the
// recording and the virtual camera, and their state events (STOPPING at once, STOPPED when
// the output's script says). A request before Identify closes the connection with 4007.
class FakeObs final {
public:
    using Clock = std::chrono::steady_clock;

    struct Output {
        bool active = false;
        // From the stop request to the stopped event; nullopt: the output never stops.
        std::optional<std::chrono::milliseconds> stops_after = std::chrono::milliseconds(0);
        // Non-zero: the stop request fails with this request status code, nothing stops.
        int stop_fails_with = 0;
        // With stop_fails_with: a stopped event follows all the same (stops_after later), as
        // from an output stopped by other means.
        bool stops_after_refusal = false;
    };

    // What the server does once a client has connected.
    enum class Greeting {
        hello,          // the protocol
        silent,         // accepts the WebSocket and never says a word
        not_json,       // a text message that is not JSON
        binary,         // a binary message
        huge,           // a text message far beyond what a client should take
        deep,           // JSON nested deeper than any message of the protocol
        unknown_op,     // well-formed messages of op codes the protocol does not have, only
        close_at_once,  // closes the connection ("going away") instead of greeting
        masked,         // greets in a frame masked as only a client's may be
        bad_answers,    // greets and identifies, then answers requests with a malformed message
    };

    struct Script {
        std::optional<QString> password;  // authentication required when set
        Output stream;
        Output recording;
        Output virtual_camera;
        QString recording_path = QStringLiteral("C:/Users/민지/Videos/2024-05-01 20-00-00.mp4");
        Greeting greeting = Greeting::hello;
    };

    explicit FakeObs(Script script);
    ~FakeObs();
    FakeObs(const FakeObs&) = delete;
    FakeObs& operator=(const FakeObs&) = delete;

    QUrl url() const;

    // The request types received from identified clients, in order.
    QStringList requests() const;
    // Whether a client identified itself successfully, and with which subscriptions.
    bool identified() const;
    std::optional<long long> event_subscriptions() const;
    // When the last stopped event went out (monotonic clock), if one did.
    std::optional<Clock::time_point> last_stopped_at() const;
    // Connections accepted so far.
    int connections() const;
    // The close codes clients sent, in order (0: a close frame without one).
    std::vector<int> close_codes() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vantrel::test
