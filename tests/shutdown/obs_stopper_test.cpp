// SPDX-License-Identifier: Apache-2.0
#include "shutdown/obs_stopper.h"

#include "fake_obs.h"
#include "raw_server.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vantrel {

// Runs stop_obs_outputs against a scripted fake OBS and against plain TCP servers, and checks the
// report, the time taken and the notice line built from that report. The call blocks its caller
// for at most a given bound plus some slack while a connection thread does the talking. That
// thread may outlive the call, so the tests wait for obs_workers_in_flight to reach zero before
// they go on. Small builders assemble the fake's script, and tables hold the expected results. The
// last two tests check the authentication string and the notice text from fixed input, without a
// server.
static void PrintTo(ObsOutcome outcome, std::ostream* out) {
    switch (outcome) {
    case ObsOutcome::off: *out << "off"; return;
    case ObsOutcome::stopped: *out << "stopped"; return;
    case ObsOutcome::nothing_running: *out << "nothing_running"; return;
    case ObsOutcome::not_running: *out << "not_running"; return;
    case ObsOutcome::unreachable: *out << "unreachable"; return;
    case ObsOutcome::refused: *out << "refused"; return;
    case ObsOutcome::no_answer: *out << "no_answer"; return;
    case ObsOutcome::not_all_stopped: *out << "not_all_stopped"; return;
    }
}

// GoogleTest finds this through the argument's namespace, so it has to stay outside the unnamed
// namespace below. It also names the elements when two vectors of outputs differ.
static void PrintTo(ObsOutput output, std::ostream* out) {
    switch (output) {
    case ObsOutput::stream: *out << "stream"; return;
    case ObsOutput::recording: *out << "recording"; return;
    case ObsOutput::virtual_camera: *out << "virtual_camera"; return;
    }
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::FakeObs;
using Greeting = FakeObs::Greeting;

// Short enough to keep the rows that run into it quick, long enough for a loaded machine to
// finish the others well inside it.
constexpr milliseconds kBound{1500};
// What a call may take beyond its bound: ending the connection thread and waking the caller.
constexpr milliseconds kSlack{1000};

// Has to stay above kRecordingPath, which is built from it: globals in one file are initialised in
// the order they are written. At 23 characters it is short enough for the notice to show it uncut.
const QString kFileName = QStringLiteral("2024-05-01 20-00-00.mp4");
const QString kRecordingPath = QStringLiteral("C:/Users/민지/Videos/") + kFileName;

std::string utf8(const QString& text) { return text.toStdString(); }
// Converts a list item by item, so that request sequences compare in order and a mismatch prints
// readable names.
std::vector<std::string> utf8(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& item : list) out.push_back(utf8(item));
    return out;
}

// Builds the settings by hand, so these tests depend neither on variables nor on OBS's files.
// nullopt as the password means the client has none to offer, which differs from an empty one.
ObsSettings settings_for(const QUrl& url, const std::optional<QString>& password) {
    ObsSettings settings;
    settings.enabled = true;
    settings.url = url;
    settings.password = password;
    settings.source = ObsSettingsSource::environment;
    return settings;
}

// By default the output reports its stop at once. A longer delay makes the caller wait for the
// stopped event, and nullopt means that event never comes.
FakeObs::Output running(std::optional<milliseconds> stops_after = milliseconds(0)) {
    FakeObs::Output output;
    output.active = true;
    output.stops_after = stops_after;
    return output;
}

// Starts from an active output, since an idle one would get no stop request to refuse. The code is
// the status the fake answers with.
FakeObs::Output refusing_to_stop(int code) {
    FakeObs::Output output = running();
    output.stop_fails_with = code;
    return output;
}

// Refuses the stop request, then reports the output stopped all the same.
FakeObs::Output refusing_then_stopped(int code) {
    FakeObs::Output output = refusing_to_stop(code);
    output.stops_after_refusal = true;
    return output;
}

// A default-made Output is idle, so the virtual camera is off unless a caller passes one. The
// password is what the fake demands, and nullopt means that it asks for none.
FakeObs::Script script(FakeObs::Output stream, FakeObs::Output recording, FakeObs::Output virtual_camera = {},
                       std::optional<QString> password = std::nullopt, Greeting greeting = Greeting::hello) {
    FakeObs::Script s;
    s.stream = stream;
    s.recording = recording;
    s.virtual_camera = virtual_camera;
    s.password = std::move(password);
    s.greeting = greeting;
    // Set even when the recording is idle, so the rows without a recording also prove that no path
    // gets into the report by mistake.
    s.recording_path = kRecordingPath;
    return s;
}

// Stream and recording are both running, so a client that got past a broken greeting would have
// something to stop and its requests would show up.
FakeObs::Script greeting(Greeting greeting) { return script(running(), running(), {}, std::nullopt, greeting); }

// How each call must relate to its bound.
enum class Ends {
    early,     // before the bound: nothing made it wait for it
    at_bound,  // by the bound plus the slack
};

// The order matters, because the lists are compared as sequences: stream, recording, then virtual
// camera.
const QStringList kAllStatus = {"GetStreamStatus", "GetRecordStatus", "GetVirtualCamStatus"};
// A stop request follows its own status answer before the next output is asked about. The virtual
// camera is idle in the rows that use this list, so its status is read but no StopVirtualCam
// follows.
const QStringList kStopBoth = {"GetStreamStatus", "StopStream", "GetRecordStatus", "StopRecord",
                               "GetVirtualCamStatus"};

// Rows are filled by position, so a new or moved field means changing each row. The script holds
// what the fake demands and does; client_password is what the client knows, and the refused rows
// come from a mismatch between the two.
struct Row {
    const char* name;
    FakeObs::Script script;
    std::optional<QString> client_password;
    ObsOutcome outcome;
    std::vector<ObsOutput> stopped;
    std::vector<ObsOutput> not_stopped;
    // Set once the recording has really stopped. With a recording that never finishes it stays
    // nullopt, although the answer to StopRecord already named the file.
    std::optional<QString> recording_path;
    // What the fake received, in order. It is empty where the talk ends before identification is
    // complete, as with a wrong password.
    QStringList requests;
    // Compared whole, Korean particles included: 방송 ends in a consonant and takes 을, 과 and 은,
    // while 녹화 ends in a vowel and takes 를, 와 and 는.
    QString line;
    Ends ends;
};

// Runs one call against a fake of its own and checks it from three sides: the report, the requests
// the fake saw and the clock. Most checks are EXPECTs, so a bad row shows all its differences at
// once.
void check_row(const Row& row) {
    SCOPED_TRACE(row.name);
    FakeObs fake(row.script);
    const Clock::time_point called_at = Clock::now();
    const ObsStopReport report = stop_obs_outputs(settings_for(fake.url(), row.client_password), kBound);
    const Clock::time_point returned_at = Clock::now();
    // Read right after the call, before the checks, so that it reflects what the fake had reported
    // by then and not a stop that came later.
    const auto stopped_at = fake.last_stopped_at();

    EXPECT_EQ(report.outcome, row.outcome);
    EXPECT_EQ(report.stopped, row.stopped);
    EXPECT_EQ(report.not_stopped, row.not_stopped);
    EXPECT_EQ(report.recording_path, row.recording_path);
    EXPECT_EQ(utf8(fake.requests()), utf8(row.requests));

    const QString line = obs_notice_line(report);
    EXPECT_EQ(utf8(line), utf8(row.line));
    if (row.client_password) {
        // Both the line shown to the user and the raw reason are searched, because the reason can
        // hold text that the line leaves out.
        EXPECT_FALSE(line.contains(*row.client_password)) << "the notice shows the password";
        EXPECT_FALSE(report.reason.contains(*row.client_password)) << "the reason shows the password";
    }

    // Every output reported stopped before the call returned: a caller starting the shutdown
    // after it cannot cut a recording short.
    if (!report.stopped.empty()) {
        // Guards the dereference below. A failure returns from check_row alone, so the table's
        // loop goes on with the next row.
        ASSERT_TRUE(stopped_at.has_value()) << "returned before any output was reported stopped";
        EXPECT_LE(*stopped_at, returned_at);
    }

    const auto took = std::chrono::duration_cast<milliseconds>(returned_at - called_at);
    // 1500 ms plus 1000 ms: even the rows that run into the bound must return within 2.5 seconds.
    EXPECT_LE(took, kBound + kSlack);
    // The report measures its time inside the call, so it cannot exceed the time measured around
    // it.
    EXPECT_LE(report.elapsed, took);
    // Catches a call that gets the right result but sleeps until the bound: a recording that stops
    // after 300 ms has to bring the call back before 1500 ms. Rows marked at_bound have just the
    // upper limit to meet.
    if (row.ends == Ends::early) {
        EXPECT_LT(took, kBound) << "waited for the bound";
    }

    // The connection thread does not outlive its call for long.
    EXPECT_TRUE(test::wait_until([] { return obs_workers_in_flight() == 0; }, std::chrono::seconds(2)));
}

// The rows separate outcomes that look alike. Silence and unknown op codes give no_answer at the
// bound, while unreadable data or a closed connection give unreachable early. A refused stop is a
// final answer, so the call ends early with not_all_stopped; a stop that was accepted but never
// reported holds the call until the bound.
TEST(ObsStop, AgainstAFakeObsEachCaseEndsWithItsReportAndNoticeLine) {
    // The space and the Hangul take the password's encoding through the whole handshake, not just
    // through the hash function.
    const QString password = QStringLiteral("correct horse 배터리");
    const FakeObs::Output idle;
    const Row rows[] = {
        {"no password, nothing running", script(idle, idle), std::nullopt, ObsOutcome::nothing_running, {}, {},
         std::nullopt, kAllStatus, "OBS에서 실행 중인 방송·녹화가 없었어", Ends::early},
        {"password, stream and recording stop at once", script(running(), running(), idle, password), password,
         ObsOutcome::stopped, {ObsOutput::stream, ObsOutput::recording}, {}, kRecordingPath, kStopBoth,
         "OBS 방송과 녹화를 멈췄어 (파일: " + kFileName + ")", Ends::early},
        {"a recording that takes 300 ms to stop", script(idle, running(milliseconds(300))), std::nullopt,
         ObsOutcome::stopped, {ObsOutput::recording}, {}, kRecordingPath,
         {"GetStreamStatus", "GetRecordStatus", "StopRecord", "GetVirtualCamStatus"},
         "OBS 녹화를 멈췄어 (파일: " + kFileName + ")", Ends::early},
        {"stream, recording and virtual camera",
         script(running(milliseconds(200)), running(milliseconds(100)), running()), std::nullopt,
         ObsOutcome::stopped, {ObsOutput::stream, ObsOutput::recording, ObsOutput::virtual_camera}, {},
         kRecordingPath,
         {"GetStreamStatus", "StopStream", "GetRecordStatus", "StopRecord", "GetVirtualCamStatus", "StopVirtualCam"},
         "OBS 방송, 녹화와 가상 카메라를 멈췄어 (파일: " + kFileName + ")", Ends::early},
        {"the virtual camera alone", script(idle, idle, running()), std::nullopt, ObsOutcome::stopped,
         {ObsOutput::virtual_camera}, {}, std::nullopt,
         {"GetStreamStatus", "GetRecordStatus", "GetVirtualCamStatus", "StopVirtualCam"},
         "OBS 가상 카메라를 멈췄어", Ends::early},
        {"a password OBS does not ask for", script(idle, idle), password, ObsOutcome::nothing_running, {}, {},
         std::nullopt, kAllStatus, "OBS에서 실행 중인 방송·녹화가 없었어", Ends::early},
        {"a wrong password", script(running(), running(), idle, QStringLiteral("the right one")), password,
         ObsOutcome::refused, {}, {}, std::nullopt, {}, "OBS에 연결하지 못했어: 비밀번호가 맞지 않아", Ends::early},
        {"a password asked and none set", script(running(), running(), idle, password), std::nullopt,
         ObsOutcome::refused, {}, {}, std::nullopt, {}, "OBS에 연결하지 못했어: 비밀번호가 설정되지 않았어",
         Ends::early},
        // The StopRecord answer names the file at once; the recording is not complete until its
        // stopped event, which never comes here.
        {"a recording that never finishes stopping", script(running(), running(std::nullopt)), std::nullopt,
         ObsOutcome::not_all_stopped, {ObsOutput::stream}, {ObsOutput::recording}, std::nullopt, kStopBoth,
         "OBS 방송은 멈췄지만 녹화는 멈추지 못했어", Ends::at_bound},
        {"OBS refuses to stop the stream", script(refusing_to_stop(702), running()), std::nullopt,
         ObsOutcome::not_all_stopped, {ObsOutput::recording}, {ObsOutput::stream}, kRecordingPath, kStopBoth,
         "OBS 녹화는 멈췄지만 방송은 멈추지 못했어 (파일: " + kFileName + ")", Ends::early},
        // What OBS answered to our request stands: a refused stop is not turned into a stop.
        {"OBS refuses to stop the stream, then reports it stopped", script(refusing_then_stopped(702), running()),
         std::nullopt, ObsOutcome::not_all_stopped, {ObsOutput::recording}, {ObsOutput::stream}, kRecordingPath,
         kStopBoth, "OBS 녹화는 멈췄지만 방송은 멈추지 못했어 (파일: " + kFileName + ")", Ends::early},
        {"accepts the WebSocket and never greets", greeting(Greeting::silent), std::nullopt, ObsOutcome::no_answer,
         {}, {}, std::nullopt, {}, "OBS가 제때 응답하지 않았어", Ends::at_bound},
        {"greets with text that is not JSON", greeting(Greeting::not_json), std::nullopt, ObsOutcome::unreachable,
         {}, {}, std::nullopt, {}, "OBS에 연결하지 못했어: OBS가 알 수 없는 응답을 보냈어", Ends::early},
        {"greets with a binary frame", greeting(Greeting::binary), std::nullopt, ObsOutcome::unreachable, {}, {},
         std::nullopt, {}, "OBS에 연결하지 못했어: OBS가 알 수 없는 응답을 보냈어", Ends::early},
        {"greets with 4 MiB", greeting(Greeting::huge), std::nullopt, ObsOutcome::unreachable, {}, {},
         std::nullopt, {}, "OBS에 연결하지 못했어: OBS가 너무 큰 메시지를 보냈어", Ends::early},
        {"greets with JSON nested 100000 deep", greeting(Greeting::deep), std::nullopt, ObsOutcome::unreachable,
         {}, {}, std::nullopt, {}, "OBS에 연결하지 못했어: OBS가 알 수 없는 응답을 보냈어", Ends::early},
        {"sends only op codes the protocol does not have", greeting(Greeting::unknown_op), std::nullopt,
         ObsOutcome::no_answer, {}, {}, std::nullopt, {}, "OBS가 제때 응답하지 않았어", Ends::at_bound},
        {"closes the connection instead of greeting", greeting(Greeting::close_at_once), std::nullopt,
         ObsOutcome::unreachable, {}, {}, std::nullopt, {}, "OBS에 연결하지 못했어: OBS가 연결을 끊었어",
         Ends::early},
        {"answers a request with a malformed message", greeting(Greeting::bad_answers), std::nullopt,
         ObsOutcome::unreachable, {}, {}, std::nullopt, {"GetStreamStatus"},
         "OBS에 연결하지 못했어: OBS가 알 수 없는 응답을 보냈어", Ends::early},
    };
    for (const Row& row : rows) check_row(row);
}

// A fault with more of the message still unread (one over the bound) is answered all the same,
// but the close that follows resets the connection, and Windows' TCP may drop the answer
// before the server reads it: only faults with nothing left unread are checked here.
TEST(ObsStop, TheConnectionEndsWithTheProtocolsCloseCode) {
    const struct {
        const char* name;
        FakeObs::Script script;
        // The code the fake gets from the client. In WebSocket terms 1000 is a normal close and
        // 1002 a protocol error. Text that is not JSON still travels in a valid frame, so it
        // closes with 1000; a server must not mask its frames, so the masked greeting gives 1002.
        int code;
    } cases[] = {
        {"a talk that went as it should", FakeObs::Script{}, 1000},
        {"a text that is not OBS's", greeting(Greeting::not_json), 1000},
        {"a frame that breaks the protocol", greeting(Greeting::masked), 1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeObs fake(c.script);
        stop_obs_outputs(settings_for(fake.url(), std::nullopt), kBound);
        // The close can reach the fake after stop_obs_outputs has returned, so it is waited for
        // before being compared.
        EXPECT_TRUE(test::wait_until([&] { return !fake.close_codes().empty(); }, std::chrono::seconds(2)));
        // Comparing the whole list also fails if a second close code was recorded.
        EXPECT_EQ(fake.close_codes(), std::vector<int>{c.code});
    }
}

// Three ways to find no OBS, told apart on purpose: a refused connection means that OBS is not
// running and gives no notice, an upgrade left unanswered gives no_answer at the bound, and an
// HTTP error is reported as unreachable at once.
TEST(ObsStop, WithoutAnObsServerAtTheAddressEndsWithinTheBound) {
    // Reads the upgrade request and never answers it.
    test::RawServer silent_tcp({});
    // A complete HTTP answer followed by a close, so the client can decide from the 404 without
    // waiting for more data.
    test::RawServer not_websocket(
        {{milliseconds(0), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", test::RawServer::Then::close}});
    const auto url_of = [](const test::RawServer& server) { return QUrl(QString::fromStdString(server.url("ws"))); };
    const struct {
        const char* name;
        QUrl url;
        ObsOutcome outcome;
        QString line;
        Ends ends;
    } cases[] = {
        // OBS is not running: the notice says nothing of it, as without the feature.
        {"nothing listens", QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(test::closed_port())),
         ObsOutcome::not_running, QString(), Ends::early},
        {"a TCP server that never answers the upgrade", url_of(silent_tcp), ObsOutcome::no_answer,
         "OBS가 제때 응답하지 않았어", Ends::at_bound},
        {"an HTTP server that refuses the upgrade", url_of(not_websocket), ObsOutcome::unreachable,
         "OBS에 연결하지 못했어: WebSocket 연결을 받아 주지 않았어", Ends::early},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point called_at = Clock::now();
        const ObsStopReport report = stop_obs_outputs(settings_for(c.url, std::nullopt), kBound);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - called_at);
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(utf8(obs_notice_line(report)), utf8(c.line));
        EXPECT_LE(took, kBound + kSlack);
        if (c.ends == Ends::early) {
            EXPECT_LT(took, kBound) << "waited for the bound";
        }
        // The count is shared by the whole process, so a thread left over from this row would
        // otherwise be counted in the next.
        EXPECT_TRUE(test::wait_until([] { return obs_workers_in_flight() == 0; }, std::chrono::seconds(2)));
    }
}

// A bound shorter than a thread takes to start: the call returns without the connection
// thread, which ends on its own afterwards and touches nothing of the call's.
TEST(ObsStop, AThreadStillRunningAtTheBoundIsLeftToEndOnItsOwn) {
    // Declared first and silent, so it outlives all the calls below, and none of them can finish
    // early through an answer.
    FakeObs fake(greeting(Greeting::silent));
    const milliseconds bound(1);
    // Repeats without waiting in between, so threads left by earlier calls may overlap with later
    // ones, and there are more chances to hit different moments of a thread's start.
    for (int i = 0; i < 20; ++i) {
        const Clock::time_point called_at = Clock::now();
        const ObsStopReport report = stop_obs_outputs(settings_for(fake.url(), std::nullopt), bound);
        EXPECT_LE(Clock::now() - called_at, bound + kSlack);
        EXPECT_EQ(report.outcome, ObsOutcome::no_answer);
        EXPECT_EQ(utf8(obs_notice_line(report)), "OBS가 제때 응답하지 않았어");
    }
    // Waits before the fake is destroyed at the end of the scope. The limit is longer than in the
    // other tests because up to twenty threads may still be ending.
    EXPECT_TRUE(test::wait_until([] { return obs_workers_in_flight() == 0; }, std::chrono::seconds(5)));
}

TEST(ObsStop, FeatureOffTriesNothing) {
    // Both outputs are running and the address is valid, so the enabled flag alone can explain why
    // nothing happens.
    FakeObs fake(script(running(), running()));
    ObsSettings settings = settings_for(fake.url(), std::nullopt);
    settings.enabled = false;
    const ObsStopReport report = stop_obs_outputs(settings, kBound);
    EXPECT_EQ(report.outcome, ObsOutcome::off);
    EXPECT_EQ(obs_notice_line(report), QString());
    // An outcome of off could still hide a connection that was opened and dropped; the fake's own
    // count rules that out.
    EXPECT_EQ(fake.connections(), 0);
}

// A poll, a click or a timer of the window must not run while the shutdown waits for OBS.
TEST(ObsStop, TheCallersEventLoopDoesNotRunDuringTheCall) {
    // Stops that take 300 ms force the call to really wait, which gives a nested event loop time
    // to run the pending work if there were one.
    FakeObs fake(script(running(milliseconds(300)), running(milliseconds(300))));
    // Plain bools are enough because both callbacks run on this thread. They capture these locals
    // by reference, so the wait at the end must let them run before the function returns.
    bool timer_ran = false;
    bool posted_call_ran = false;
    // A zero timer and a queued call reach the event loop by different routes, so both are queued
    // before the call to cover timers as well as posted events.
    QTimer::singleShot(0, qApp, [&] { timer_ran = true; });
    QMetaObject::invokeMethod(qApp, [&] { posted_call_ran = true; }, Qt::QueuedConnection);

    const ObsStopReport report = stop_obs_outputs(settings_for(fake.url(), std::nullopt), kBound);

    // Shows that the call waited for the stops, without which the two checks below would prove
    // little.
    EXPECT_EQ(report.outcome, ObsOutcome::stopped);
    EXPECT_FALSE(timer_ran);
    EXPECT_FALSE(posted_call_ran);
    // Both were pending and run as soon as the loop does.
    EXPECT_TRUE(test::wait_until([&] { return timer_ran && posted_call_ran; }));
}

// Salt and challenge are fixed, so the result depends on the password alone and can be compared
// with strings worked out elsewhere. A change in the order of hashing or in the encoding alters
// the whole string.
TEST(ObsAuthentication, MatchesTheProtocolsDefinition) {
    // Computed apart from this code (Python's hashlib and base64) from the protocol
    // document's example salt and challenge.
    const QString salt = QStringLiteral("lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=");
    const QString challenge = QStringLiteral("+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=");
    const struct {
        // The second password has Hangul in it, because an ASCII one gives the same bytes in
        // Latin-1 and UTF-8 and would not show a wrong encoding.
        QString password;
        QString expected;
    } cases[] = {
        {QStringLiteral("supersecretpassword"), QStringLiteral("1Cg894QEH+6ULERZ82Ej/tvhbmqhc8+rD8vB+5bpMn7=")},
        {QStringLiteral("비밀번호 123"), QStringLiteral("V77HpOOL4AR5X3Gu4DvBCB5gwLu0k/6AcTaufVzYoIY=")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8(obs_authentication(c.password, salt, challenge)), utf8(c.expected));
    }
}

// Builds reports by hand, which reaches wordings and file names that the fake's rows do not
// produce.
TEST(ObsNoticeLine, SaysWhatBecameOfObsInOneShortLine) {
    // Fields without a parameter keep their defaults. The reason is empty unless given.
    const auto report = [](ObsOutcome outcome, std::vector<ObsOutput> stopped, std::vector<ObsOutput> not_stopped,
                           std::optional<QString> path, QString reason = {}) {
        ObsStopReport r;
        r.outcome = outcome;
        r.stopped = std::move(stopped);
        r.not_stopped = std::move(not_stopped);
        r.recording_path = std::move(path);
        // Shown after the colon for refused, but left out for no_answer and not_running: those
        // rows pass a reason to prove that the line ignores it.
        r.reason = std::move(reason);
        return r;
    };
    // 64 characters: the line keeps the first 20, an ellipsis and the last 19, which are 15 more 가
    // and ".mkv", for 40 in all.
    const QString long_name = QString(60, u'가') + QStringLiteral(".mkv");
    // U+1F600 straddles where the name is cut.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // Counted in UTF-16 units, the first 20 would be 17 a's, one whole emoji and half of the
    // second. Counted in characters they are 17 a's, both emoji and one b, which is what the row
    // expects.
    const QString emoji_name = QString(17, u'a') + emoji + emoji + QString(30, u'b') + QStringLiteral(".mp4");
    const struct {
        const char* name;
        ObsStopReport report;
        QString line;
    } cases[] = {
        {"stream alone", report(ObsOutcome::stopped, {ObsOutput::stream}, {}, {}), "OBS 방송을 멈췄어"},
        {"Windows path with backslashes",
         report(ObsOutcome::stopped, {ObsOutput::recording}, {}, QStringLiteral("D:\\녹화\\밤 방송.mkv")),
         "OBS 녹화를 멈췄어 (파일: 밤 방송.mkv)"},
        {"a long file name keeps its start and its extension",
         report(ObsOutcome::stopped, {ObsOutput::recording}, {}, QStringLiteral("/home/u/") + long_name),
         "OBS 녹화를 멈췄어 (파일: " + QString(20, u'가') + QStringLiteral("…") + QString(15, u'가') +
             QStringLiteral(".mkv)")},
        {"a character outside the BMP at the cut stays whole",
         report(ObsOutcome::stopped, {ObsOutput::recording}, {}, emoji_name),
         "OBS 녹화를 멈췄어 (파일: " + QString(17, u'a') + emoji + emoji + QString(1, u'b') + QStringLiteral("…") +
             QString(15, u'b') + QStringLiteral(".mp4)")},
        {"a line break in the name stays on one line",
         report(ObsOutcome::stopped, {ObsOutput::recording}, {}, QStringLiteral("/v/a\nb\u202Ec.mp4")),
         "OBS 녹화를 멈췄어 (파일: a\uFFFDb\uFFFDc.mp4)"},
        {"a path ending in a slash names no file",
         report(ObsOutcome::stopped, {ObsOutput::recording}, {}, QStringLiteral("/v/")), "OBS 녹화를 멈췄어"},
        {"not all stopped, none of them",
         report(ObsOutcome::not_all_stopped, {}, {ObsOutput::stream, ObsOutput::recording}, {}),
         "OBS 방송과 녹화를 멈추지 못했어"},
        {"refused", report(ObsOutcome::refused, {}, {}, {}, QStringLiteral("비밀번호가 맞지 않아")),
         "OBS에 연결하지 못했어: 비밀번호가 맞지 않아"},
        {"no answer", report(ObsOutcome::no_answer, {}, {}, {}, QStringLiteral("응답이 없었어")),
         "OBS가 제때 응답하지 않았어"},
        {"off", report(ObsOutcome::off, {}, {}, {}), QString()},
        {"not running", report(ObsOutcome::not_running, {}, {}, {}, QStringLiteral("OBS가 실행 중이 아니야")),
         QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString line = obs_notice_line(c.report);
        EXPECT_EQ(utf8(line), utf8(c.line));
        // Fails on a lone surrogate, so a cut through the middle of a pair is caught even apart
        // from the expected text.
        EXPECT_TRUE(line.isValidUtf16());
        // The notice has to stay on one line whatever the file is called. In the row with a line
        // feed and U+202E, which reverses the direction of text, each of the two becomes U+FFFD.
        EXPECT_FALSE(line.contains(u'\n'));
    }
}

}  // namespace
}  // namespace vantrel
