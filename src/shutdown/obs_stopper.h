// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "shutdown/obs_settings.h"

#include <QString>

#include <chrono>
#include <optional>
#include <vector>

namespace vantrel {

// How long a shutdown may wait for OBS, from the first connection attempt to the last output
// reported stopped. Stopping a stream takes up to one keyframe interval (2 s by OBS's default,
// and platforms ask for no more than 4 s); a recording needs about half a second to write its
// index; connecting and identifying on the same computer take milliseconds. Five seconds
// covers a 4 s keyframe interval with room to spare, while an OBS that hangs holds the
// manager's shutdown back by no more than that.
inline constexpr std::chrono::milliseconds kObsStopBound{5000};

// Incoming WebSocket messages beyond this size end the connection. OBS's answers to our
// requests and its output events are a few hundred bytes (a recording's path at most a few
// kilobytes).
inline constexpr quint64 kMaxObsMessageBytes = 256 * 1024;

enum class ObsOutput { stream, recording, virtual_camera };

enum class ObsOutcome {
    off,              // the feature is off: nothing was tried
    stopped,          // every running output was stopped and reported stopped
    nothing_running,  // OBS answered, and nothing was running
    not_running,      // nothing accepts connections at the address: OBS is not running
    unreachable,      // the connection failed or broke, or what came was not OBS's protocol
    refused,          // OBS refused the password, or asks for one and none is set
    no_answer,        // the bound passed before OBS told what was running
    not_all_stopped,  // a stop was asked and not every output reported stopped in time
};

// What became of OBS before the shutdown.
struct ObsStopReport {
    ObsOutcome outcome = ObsOutcome::off;
    std::vector<ObsOutput> stopped;      // reported stopped, in the order they were asked to stop
    std::vector<ObsOutput> not_stopped;  // asked to stop, never reported stopped
    // The recording's file, from OBS's event that the recording stopped (never from the answer
    // to the stop request: the file is complete only at the event).
    std::optional<QString> recording_path;
    QString reason;  // short Korean words for a failure; empty otherwise
    std::chrono::milliseconds elapsed{0};
};

// Stops OBS's stream, recording and virtual camera where they run, and waits until OBS reports
// each stopped. Returns within `bound` whatever OBS does (or does not) send, and never throws.
//
// Call it from the UI thread: it does not run the caller's event loop (no poll, click or
// timer runs inside it). The connection lives on a thread of its own, made for the call;
// the caller only waits, blocked, until the report or the bound.
ObsStopReport stop_obs_outputs(const ObsSettings& settings, std::chrono::milliseconds bound = kObsStopBound);

// One short Korean line for the notice window; empty when there is nothing to say (the
// feature is off, or OBS is not running).
QString obs_notice_line(const ObsStopReport& report);

// The authentication string of the protocol's Identify message:
// base64(sha256(base64(sha256(password + salt)) + challenge)).
QString obs_authentication(const QString& password, const QString& salt, const QString& challenge);

// Connection threads started and not yet ended (each ends on its own shortly after its call
// returns).
int obs_workers_in_flight();

}  // namespace vantrel
